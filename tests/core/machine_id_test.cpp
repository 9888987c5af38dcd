// needs: fork root
#include <gtest/gtest.h>
#include <filesystem>
#include <regex>
#include <set>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "core/atomic_file.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/machine_id.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/unprivileged.h"
#endif

using namespace qv;

namespace {
// The form of a newly generated id: lower case, version digit 4 at the start of the third group,
// and a variant digit of 8, 9, a or b at the start of the fourth. Used with regex_match it must
// cover the whole text, so a trailing line break fails.
const std::regex CANONICAL_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The file's permission bits; Windows has none to set (0 there).
unsigned mode_of([[maybe_unused]] const std::string& path) {
#ifdef _WIN32
    return 0;
#else
    // Zeroed first, so the function gives 0 when stat fails, which matches none of the modes
    // expected on POSIX.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
#endif
}

// The mode a file saved with `mode` has on this system.
constexpr unsigned saved_mode(unsigned mode) { return is_windows() ? 0 : mode; }

}  // namespace

// The first call finds an empty directory, generates an id and saves it; the second must take the
// same id from the file. The two log messages tell the paths apart.
TEST(MachineId, GeneratedOnceThenReadBack) {
    test::TempDir dir;
    test::LogLines logs;
    auto first = get_machine_id(dir.path());
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(*first, CANONICAL_V4)) << *first;
    EXPECT_EQ(read_file(dir.file("MACHINE_ID")), *first) << "no line break";
    EXPECT_EQ(mode_of(dir.file("MACHINE_ID")), saved_mode(0600));
    EXPECT_TRUE(logs.contains("machine_id generated and persisted"));
    EXPECT_EQ(get_machine_id(dir.path()), first);
    EXPECT_TRUE(logs.contains("machine_id resolved from persisted file"));
}

// A stored id is kept as it was written, apart from the white space around it: capitals, braces,
// the urn:uuid: prefix and missing dashes all survive. The samples have version digit 1, so a
// stored id need not be of version 4 as a generated one is.
TEST(MachineId, StoredTexts) {
    struct Case {
        std::string content;
        std::optional<std::string> kept;  // nullopt: replaced with a new id
    };
    // The last two texts are near misses, one digit short and one group too long, so the whole
    // text has to fit and not just a part of it.
    const std::vector<Case> cases = {
        {"3f2504e0-4f89-11d3-9a0c-0305e82c3301\n", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {"  3F2504E0-4F89-11D3-9A0C-0305E82C3301  ", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
        {"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"},
        {"urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301", "urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
        {"3f2504e04f8911d39a0c0305e82c3301", "3f2504e04f8911d39a0c0305e82c3301"},
        {"not-a-uuid", std::nullopt},
        {"", std::nullopt},
        {"3f2504e0-4f89-11d3-9a0c-0305e82c330", std::nullopt},
        {"3f2504e0-4f89-11d3-9a0c-0305e82c3301-00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // A new directory for each case, so an id saved in one round cannot be read in the next.
        test::TempDir dir;
        dir.write("MACHINE_ID", c.content);
        test::LogLines logs;
        auto id = get_machine_id(dir.path());
        ASSERT_TRUE(id);
        if (c.kept) {
            EXPECT_EQ(*id, *c.kept);
        } else {
            EXPECT_TRUE(std::regex_match(*id, CANONICAL_V4));
            // This holds for the empty file as well: it counts as an invalid id and is warned
            // about, unlike a file that is missing.
            EXPECT_TRUE(logs.contains("[WARN]") && logs.contains("is invalid, regenerating"));
            EXPECT_EQ(read_file(dir.file("MACHINE_ID")), *id);
        }
    }
}

// An id of version 4 has 122 random bits, so a repeat among 200 is practically impossible and a
// smaller set means the generator is at fault.
TEST(MachineId, RandomAndVersionFour) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = generate_uuid4();
        ASSERT_TRUE(std::regex_match(id, CANONICAL_V4)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
    // Both buffers start as zeros. If random_bytes reported success without filling them, they
    // would still be equal and the last check would fail.
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(detail::random_bytes(a, sizeof a));
    ASSERT_TRUE(detail::random_bytes(b, sizeof b));
    EXPECT_NE(std::string(a, a + sizeof a), std::string(b, b + sizeof b));
}

#ifndef _WIN32
// Other accounts, modes and named pipes in the file system: POSIX only.
TEST(MachineId, ReadOnlyDirectorySendsNull) {
    // With owner root and mode 0755, another account can enter the directory but cannot create a
    // file in it.
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    ::chown(dir.path().c_str(), 0, 0);
    // The closure hands back a single string, so the outcome and the last log line are joined with
    // a bar and taken apart below.
    auto out = test::run_as_nobody([&] {
        test::LogLines logs;
        auto id = get_machine_id(dir.path());
        std::string line = logs.lines().empty() ? "" : logs.lines().back();
        return std::string(id ? "id" : "null") + "|" + line;
    });
    if (!out) GTEST_SKIP() << "needs root to run as another user";
    EXPECT_EQ(out->substr(0, 5), "null|");
    EXPECT_NE(out->find("[WARN]"), std::string::npos);
    EXPECT_NE(out->find("Could not persist machine id to " + dir.file("MACHINE_ID") + ": EACCES: Permission denied. "
                        "Sending no machine_id this run."),
              std::string::npos)
        << *out;
}

// Putting a new file in place of the old one needs write access to the directory, which this
// account lacks. It can still write to the file it owns, so the id has to go into that file.
TEST(MachineId, AFileOfOursInADirectoryOfRootsIsRewrittenInPlace) {
    // Root owns the directory, the agent's account owns MACHINE_ID (left
    // empty by the installation, or holding something that is no id).
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    for (const char* before : {"", "not-an-id\n"}) {
        SCOPED_TRACE(before);
        test::TempDir dir;
        ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        auto path = dir.write("MACHINE_ID", before);
        // 65534 is the number Linux systems commonly give to the account nobody.
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        // Starts wider than 0600, so the mode check below shows that rewriting in place also
        // narrows the permissions.
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        auto out = test::run_as_nobody([&] {
            test::LogLines logs;
            auto id = get_machine_id(dir.path());
            return (id ? *id : std::string("null")) + "|" + (logs.lines().empty() ? "" : logs.lines().back());
        });
        ASSERT_TRUE(out);
        // 32 hex digits and 4 dashes make 36 characters. The text "null" cannot match, so the
        // substr(0, 36) calls below do take an id.
        ASSERT_TRUE(std::regex_search(*out, std::regex("^[0-9a-f-]{36}\\|"))) << *out;
        EXPECT_NE(out->find("machine_id generated and persisted"), std::string::npos) << *out;
        EXPECT_EQ(read_file(path), out->substr(0, 36));
        EXPECT_EQ(mode_of(path), 0600u);
        // Read back at the next start.
        EXPECT_EQ(get_machine_id(dir.path()), out->substr(0, 36));
    }
}

// The file holds a valid id, but mode 0200 lets its owner write and not read. The directory
// belongs to the same account, so a new id can be saved, and the failed read is logged as an
// error.
TEST(MachineId, UnreadableButWritableFileIsReplaced) {
    test::TempDir dir;
    auto path = dir.write("MACHINE_ID", "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    ::chmod(path.c_str(), 0200);
    ::chown(path.c_str(), 65534, 65534);
    ::chown(dir.path().c_str(), 65534, 65534);
    auto out = test::run_as_nobody([&] {
        test::LogLines logs;
        auto id = get_machine_id(dir.path());
        std::string all;
        // The read failure and the new id are logged separately, so all lines are joined and
        // searched, not just the last one.
        for (auto& l : logs.lines()) all += l;
        return (id ? *id : std::string("null")) + "|" + all;
    });
    if (!out) GTEST_SKIP() << "needs root to run as another user";
    EXPECT_TRUE(std::regex_search(*out, std::regex("^[0-9a-f-]{36}\\|"))) << *out;
    EXPECT_NE(out->find("[ERROR]"), std::string::npos);
    EXPECT_NE(out->find("Could not read machine id file " + path + ": EACCES"), std::string::npos) << *out;
    EXPECT_NE(out->find("machine_id generated and persisted"), std::string::npos);
}

TEST(MachineId, AFileThatIsNotRegularIsNeitherReadNorReplaced) {
    // A link to a named pipe: a plain read would wait for a writer for ever,
    // a plain replacement would put a file where the pipe was.
    test::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.file("pipe"), dir.file("MACHINE_ID"));
    test::LogLines logs;
    // Neither step may succeed: the read is refused because of the pipe, and so is saving a new
    // id, which leaves no id to return.
    EXPECT_FALSE(get_machine_id(dir.path()));
    EXPECT_TRUE(logs.contains("Could not read machine id file " + dir.file("MACHINE_ID") +
                              ": not a regular file (a named pipe)"));
    EXPECT_TRUE(logs.contains("Could not persist machine id to " + dir.file("MACHINE_ID")));
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("pipe")));
}
#endif

// One write succeeds and a second one fails because its directory does not exist; afterwards the
// directory is searched for leftovers of either.
TEST(AtomicWrite, FailureLeavesTheTargetUntouched) {
    test::TempDir dir;
    auto path = dir.write("TOKEN", "old");
    std::string error;
    ASSERT_TRUE(write_file_atomic(path, "new", 0640, error)) << error;
    EXPECT_EQ(read_file(path), "new");
    // 0640 differs from the 0600 used elsewhere, so the mode must come from the argument.
    EXPECT_EQ(mode_of(path), saved_mode(0640));
    EXPECT_FALSE(write_file_atomic(dir.file("missing/TOKEN"), "x", 0600, error));
    EXPECT_NE(error.find("ENOENT"), std::string::npos);
    // No temporary files are left behind.
    size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    // Only TOKEN remains, which also shows that the failed write did not create the directory
    // "missing".
    EXPECT_EQ(entries, 1u);
}
