// needs: fork root
// Saving a small file (TOKEN, MACHINE_ID): a complete copy renamed over the
// old one where the directory allows it, the file rewritten in place where
// only the file is ours to write.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include "core/windows/file_handle.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "core/atomic_file.h"
#include "core/fs.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/unprivileged.h"
#endif

using namespace qv;

namespace {

std::string content_of(const std::string& path) { return read_regular_file(path, 1 << 20).value_or("<unreadable>"); }

std::size_t entries(const std::string& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

}  // namespace

#ifndef _WIN32
// Modes, owners and other accounts: the POSIX side.
namespace {

struct FileState {
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t uid = 0;
};

FileState state_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_ino, static_cast<mode_t>(st.st_mode & 07777), st.st_uid};
}

}  // namespace

TEST(SaveFile, AWritableDirectoryGetsTheAtomicReplacement) {
    test::TempDir dir;
    auto path = dir.write("TOKEN", "old");
    // A second name for the old file: an atomic replacement leaves it alone.
    ASSERT_EQ(::link(path.c_str(), dir.file("old").c_str()), 0);
    std::string error;
    ASSERT_TRUE(save_file(path, "new", 0640, error)) << error;
    EXPECT_EQ(content_of(path), "new");
    EXPECT_EQ(content_of(dir.file("old")), "old");
    EXPECT_EQ(state_of(path).mode, 0640u);
    EXPECT_EQ(entries(dir.path()), 2u) << "no temporary file left";
}

TEST(SaveFile, ADirectoryClosedToUsFallsBackToTheFileItself) {
    // The configuration directory belongs to root; the agent runs as an
    // account that owns only some of the files in it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        uid_t owner;
        mode_t mode;
        bool saved;
        const char* error;  // start of the error when not saved
    };
    const Case cases[] = {
        {"our file, longer content before", "a much longer old content", test::NOBODY, 0640, true, ""},
        {"our file, empty before", "", test::NOBODY, 0600, true, ""},
        {"our file, read-only to us", "old", test::NOBODY, 0400, false, "EACCES"},
        {"root's file", "old", 0, 0644, false, "EACCES"},
        {"no file", nullptr, 0, 0, false, "EACCES"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        std::string path = dir.file("TOKEN");
        FileState before;
        if (c.before) {
            dir.write("TOKEN", c.before);
            ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
            before = state_of(path);
        }
        auto out = test::run_as_nobody([&] {
            std::string error;
            bool ok = save_file(path, "new-content", 0600, error);
            return std::string(ok ? "saved" : "failed") + "|" + error;
        });
        if (!out) GTEST_SKIP() << "needs root to run as another user";
        if (c.saved) {
            EXPECT_EQ(*out, "saved|");
            EXPECT_EQ(content_of(path), "new-content");
            auto after = state_of(path);
            EXPECT_EQ(after.inode, before.inode) << "rewritten in place";
            EXPECT_EQ(after.uid, c.owner);
            EXPECT_EQ(after.mode, 0600u);
        } else {
            EXPECT_EQ(out->rfind(std::string("failed|") + c.error, 0), 0u) << *out;
            if (c.before) {
                EXPECT_EQ(content_of(path), c.before);
                EXPECT_EQ(state_of(path).mode, c.mode);
            }
        }
        EXPECT_EQ(entries(dir.path()), c.before ? 1u : 0u);
    }
}

TEST(SaveFile, ANamedPipeIsNeverWrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    test::TempDir dir;
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string path = dir.file("TOKEN");
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    ASSERT_EQ(::chown(path.c_str(), test::NOBODY, test::NOBODY), 0);
    auto out = test::run_as_nobody([&] {
        std::string error;
        return std::string(save_file(path, "x", 0600, error) ? "saved" : "failed") + "|" + error;
    });
    if (!out) GTEST_SKIP() << "needs root to run as another user";
    EXPECT_EQ(out->rfind("failed|EINVAL", 0), 0u) << *out;
    EXPECT_TRUE(std::filesystem::is_fifo(path));
}
#else
// Windows: no modes (a file's access list comes from its folder); a file
// that another program holds open without FILE_SHARE_DELETE cannot be
// renamed over, only rewritten.
namespace {

using Handle = FileHandle;

}  // namespace

TEST(SaveFile, AWritableDirectoryGetsTheAtomicReplacement) {
    test::TempDir dir;
    auto path = dir.write("TOKEN", "old");
    // A second name for the old file: an atomic replacement leaves it alone.
    std::filesystem::create_hard_link(path, dir.file("old"));
    std::string error;
    ASSERT_TRUE(save_file(path, "new", 0640, error)) << error;
    EXPECT_EQ(content_of(path), "new");
    EXPECT_EQ(content_of(dir.file("old")), "old");
    EXPECT_EQ(entries(dir.path()), 2u) << "no temporary file left";
    // A file that does not exist yet is created.
    ASSERT_TRUE(save_file(dir.file("MACHINE_ID"), "id", 0600, error)) << error;
    EXPECT_EQ(content_of(dir.file("MACHINE_ID")), "id");
}

TEST(SaveFile, AFileHeldOpenByAnotherProgramIsRewrittenInPlace) {
    test::TempDir dir;
    auto path = dir.write("TOKEN", "a much longer old content");
    // Open as an editor or a virus scanner would: reading, sharing reads
    // and writes, not deletion.
    Handle held(::CreateFileW(std::filesystem::path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
    std::string error;
    EXPECT_FALSE(write_file_atomic(path, "new-content", 0600, error));
    EXPECT_EQ(error.rfind("EACCES", 0), 0u) << error;
    EXPECT_EQ(content_of(path), "a much longer old content");
    error.clear();
    ASSERT_TRUE(save_file(path, "new-content", 0600, error)) << error;
    EXPECT_EQ(content_of(path), "new-content");
    EXPECT_EQ(entries(dir.path()), 1u) << "no temporary file left";
}

TEST(SaveFile, WhatIsNotARegularFileIsNotReplaced) {
    test::TempDir dir;
    dir.mkdir("sub");
    std::string error;
    EXPECT_FALSE(save_file(dir.file("sub"), "x", 0600, error));
    EXPECT_EQ(error.rfind("EISDIR", 0), 0u) << error;
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("sub")));
    error.clear();
    EXPECT_FALSE(save_file(dir.file("missing\\TOKEN"), "x", 0600, error));
    EXPECT_EQ(error.rfind("ENOENT", 0), 0u) << error;
}
#endif
