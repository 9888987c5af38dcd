// Reading files that come from the operator's hands: only regular files,
// bounded, never blocking; and replacing files through their links.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/atomic_file.h"
#include "core/fs.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

#ifndef _WIN32
// Each path goes through read_regular_file with a limit of 1024 bytes, and the outcome is compared
// with the expected errno and message. The time is looked at after the call returns, so a read
// that waited for ever would hang the test here instead of failing the one-second check.
TEST(ReadRegularFile, RefusesWhatIsNotABoundedRegularFileWithoutBlocking) {
    test::TempDir dir;
    dir.write("small", "abc\n");
    // One byte over the 1024 given in the loop, and exactly the limit given in the last check, so
    // this one file tests both sides of the bound.
    dir.write("big", std::string(1025, 'x'));
    // Nobody opens the other end, so a plain blocking open for reading would wait for a writer.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.file("small"), dir.file("link"));
    // This device never reports an end of file. It is reached through a link, just as "small" is
    // through "link", so the kind of file that counts is that of the link's target.
    std::filesystem::create_symlink("/dev/zero", dir.file("zero"));
    dir.mkdir("sub");

    struct Case {
        const char* name;
        int err;             // 0: read
        const char* error;   // part of the readable text
    };
    const Case cases[] = {
        {"small", 0, ""},
        {"link", 0, ""},
        {"big", EFBIG, "larger than 1024 bytes"},
        {"fifo", EINVAL, "not a regular file (a named pipe)"},
        {"zero", EINVAL, "not a regular file (a character device)"},
        {"sub", EISDIR, "EISDIR"},
        {"missing", ENOENT, "ENOENT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set back to 0 for each case, so a refusal that leaves err alone does not match the
        // expected code by way of an earlier round.
        int err = 0;
        std::string error;
        auto start = std::chrono::steady_clock::now();
        auto text = read_regular_file(dir.file(c.name), 1024, &err, &error);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
        if (c.err == 0) {
            // This must be an ASSERT: the next line dereferences text, which holds nothing after a
            // failure.
            ASSERT_TRUE(text) << error;
            EXPECT_EQ(*text, "abc\n");
        } else {
            EXPECT_FALSE(text);
            EXPECT_EQ(err, c.err);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    // Exactly at the limit is still read.
    EXPECT_EQ(read_regular_file(dir.file("big"), 1025)->size(), 1025u);
}

// The path written to is MACHINE_ID, which leads to hop and from there to data/MACHINE_ID. The
// write has to follow both links and replace the file at the end of the chain.
TEST(WriteFileAtomic, ReplacesTheFileALinkLeadsToAndKeepsTheLink) {
    test::TempDir dir;
    std::string target = dir.write("data/MACHINE_ID", "old");
    // A chain of links, one relative, one absolute.
    std::filesystem::create_symlink(target, dir.file("hop"));
    // A relative link is resolved from the directory it lies in, not from the working directory of
    // the process, so the writer must join "hop" to the directory of MACHINE_ID.
    std::filesystem::create_symlink("hop", dir.file("MACHINE_ID"));
    std::string error;
    ASSERT_TRUE(write_file_atomic(dir.file("MACHINE_ID"), "new", 0600, error)) << error;
    // Renaming a new file onto the given path would turn the link itself into a regular file;
    // these two checks would catch that.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("MACHINE_ID")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("hop")));
    EXPECT_EQ(*read_regular_file(target, 100), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits, so an extra special bit would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A link to a file that does not exist yet creates that file.
    std::filesystem::create_symlink("data/TOKEN", dir.file("TOKEN"));
    ASSERT_TRUE(write_file_atomic(dir.file("TOKEN"), "t", 0600, error)) << error;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("TOKEN")));
    EXPECT_EQ(*read_regular_file(dir.file("data/TOKEN"), 100), "t");
    // The temporary files are gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("data")), {}), 2);

    // What a link leads to is replaced only when it is a regular file.
    ASSERT_EQ(::mkfifo(dir.file("data/fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("data/fifo", dir.file("to-fifo"));
    std::filesystem::create_symlink("data", dir.file("to-dir"));
    // "data/fifo" is named directly, so the refusal must depend on the kind of the final file and
    // not on a link having been followed.
    for (const char* name : {"to-fifo", "data/fifo", "to-dir"}) {
        SCOPED_TRACE(name);
        // The string is shared by all rounds; without this, the text of an earlier refusal would
        // satisfy the check that this one gave a reason.
        error.clear();
        EXPECT_FALSE(write_file_atomic(dir.file(name), "x", 0600, error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("data/fifo")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("data")));
    // MACHINE_ID, TOKEN and fifo: the refused writes added nothing to the directory, not even a
    // temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("data")), {}), 3);
}

#else
TEST(ReadRegularFile, RefusesWhatIsNotABoundedRegularFileWithoutBlocking) {
    test::TempDir dir;
    dir.write("small", "abc\n");
    dir.write("big", std::string(1025, 'x'));
    dir.mkdir("sub");
    // A named pipe with a server that never writes: refused, not waited for.
    const std::string pipe = "\\\\.\\pipe\\qv-fs-test-" + std::to_string(::GetCurrentProcessId());
    // The pipe name exists only while a handle to it is open, so the server handle has to stay
    // open until the loop is done.
    HANDLE server = ::CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096,
                                       0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);

    // Full paths here, because the pipe and NUL do not lie in the temporary directory.
    struct Case {
        std::string path;
        int err;            // 0: read
        const char* error;  // part of the readable text
    };
    // Windows reports a missing file and a missing parent directory with different error codes;
    // "missing" and "missing\below" must both come out as ENOENT.
    const Case cases[] = {
        {dir.file("small"), 0, ""},
        {dir.file("big"), EFBIG, "larger than 1024 bytes"},
        {pipe, EINVAL, "not a regular file (a named pipe)"},
        {"NUL", EINVAL, "not a regular file (a character device)"},
        {dir.file("sub"), EISDIR, "EISDIR"},
        {dir.file("missing"), ENOENT, "ENOENT"},
        {dir.file("missing\\below"), ENOENT, "ENOENT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int err = 0;
        std::string error;
        auto start = std::chrono::steady_clock::now();
        auto text = read_regular_file(c.path, 1024, &err, &error);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
        if (c.err == 0) {
            ASSERT_TRUE(text) << error;
            EXPECT_EQ(*text, "abc\n");
        } else {
            EXPECT_FALSE(text);
            EXPECT_EQ(err, c.err);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    ::CloseHandle(server);
    // Exactly at the limit is still read.
    EXPECT_EQ(read_regular_file(dir.file("big"), 1025)->size(), 1025u);
}

TEST(ReadFile, ReadsWholeFilesAndGivesTheErrnoOfAFailure) {
    test::TempDir dir;
    // No limit is passed to read_file, so a file far larger than the bounds used above must come
    // back whole.
    std::string big(100000, 'y');
    dir.write("big", big);
    EXPECT_EQ(read_file(dir.file("big")), big);
    int err = 0;
    EXPECT_FALSE(read_file(dir.file("missing"), &err));
    EXPECT_EQ(err, ENOENT);
    dir.mkdir("sub");
    // err still holds ENOENT from the call before, so finding EISDIR shows that each failure sets
    // it anew.
    EXPECT_FALSE(read_file(dir.file("sub"), &err));
    EXPECT_EQ(err, EISDIR);
}

TEST(ListDir, NamesInUtf8WithoutDotEntries) {
    test::TempDir dir;
    // A name outside the ANSI code page survives the round trip.
    const std::string name = "gr\xc3\xbc\xc3\x9f-\xe2\x82\xac";
    dir.write("plain", "");
    std::string error;
    ASSERT_TRUE(save_file(dir.path() + "\\" + name, "x", 0600, error)) << error;
    dir.mkdir("sub");
    auto names = list_dir(dir.path());
    ASSERT_TRUE(names);
    // The system promises no order for directory entries, so the names are sorted before they are
    // compared.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"gr\xc3\xbc\xc3\x9f-\xe2\x82\xac", "plain", "sub"}));
    EXPECT_EQ(read_regular_file(dir.path() + "\\" + name, 10), "x");
    // An empty directory gives a list without names, which differs from the empty result of a
    // failure.
    EXPECT_EQ(list_dir(dir.file("sub"))->size(), 0u);
    int err = 0;
    EXPECT_FALSE(list_dir(dir.file("missing"), &err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(list_dir(dir.file("plain"), &err));
    EXPECT_EQ(err, ENOTDIR);
}

TEST(ErrnoText, NamesAndTextsAsTheLinuxBuildPrintsThem) {
    EXPECT_EQ(errno_text(ENOENT), "ENOENT: No such file or directory");
    EXPECT_EQ(errno_text(EACCES), "EACCES: Permission denied");
    // A number without a known name is printed as E and the number itself, so the code is not
    // lost.
    EXPECT_EQ(errno_text(9999), "E9999: Unknown error");
}
#endif

}  // namespace
}  // namespace qv
