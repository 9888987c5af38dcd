// The files of core/file.h: a private folder and file that only the agent's
// account may open, and a file appended to, cut back and read at offsets
// while it may be removed.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "core/windows/file.h"
#include "core/windows/windows_text.h"
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/file.h"
#include "core/fs.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Who may open `path`: the mode ("0700") on POSIX; on Windows the SIDs its
// access list allows, in order (whether the list is protected from the
// folder's is not kept by Wine, which keeps file access as POSIX modes).
std::string access_of(const std::string& path) {
#ifdef _WIN32
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return "unreadable";
    std::vector<std::string> sids;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            sids.push_back("other-ace");
            continue;
        }
        wchar_t* sid = nullptr;
        if (::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid)) {
            sids.push_back(narrow(sid));
            ::LocalFree(sid);
        }
    }
    ::LocalFree(descriptor);
    std::sort(sids.begin(), sids.end());
    std::string out;
    for (const auto& sid : sids) out += (out.empty() ? "" : " ") + sid;
    return out;
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "unreadable";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return mode;
#endif
}

// What access_of() gives for a private folder (`dir`) or file.
std::string private_access(bool dir) {
#ifdef _WIN32
    (void)dir;
    std::vector<std::string> sids = {narrow(detail::account_sid()), "S-1-5-18"};  // and SYSTEM
    std::sort(sids.begin(), sids.end());
    return sids[0] + " " + sids[1];
#else
    return dir ? "0700" : "0600";
#endif
}

TEST(PrivateFiles, AFreshFolderAndAFileOnlyTheAccountMayOpen) {
    std::string error;
    auto dir = make_private_temp_directory("qv-file-test.", error);
    ASSERT_TRUE(dir) << error;
    fs::path temp = fs::temp_directory_path();
    if (!temp.has_filename()) temp = temp.parent_path();  // a trailing separator
    EXPECT_EQ(fs::u8path(*dir).parent_path(), temp);
    EXPECT_EQ(fs::u8path(*dir).filename().string().rfind("qv-file-test.", 0), 0u) << *dir;
    EXPECT_EQ(access_of(*dir), private_access(true));
    auto other = make_private_temp_directory("qv-file-test.", error);
    ASSERT_TRUE(other) << error;
    EXPECT_NE(*other, *dir);
    EXPECT_TRUE(remove_directory(*other));

    const std::string file = *dir + PATH_SEPARATOR + "secret.conf";
    const std::string content = "defCommunity \"c\"\n" + std::string(100000, 'x');
    int fd = create_private_file(file);
    ASSERT_GE(fd, 0) << errno_text(errno);
    ASSERT_TRUE(write_all(fd, content.data(), content.size())) << errno_text(errno);
    close_file(fd);
    EXPECT_EQ(read_file(file), content);
    EXPECT_EQ(access_of(file), private_access(false));

    // Never a file that is there already.
    errno = 0;
    EXPECT_LT(create_private_file(file), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(file), content);

    // A folder that still holds a file stays.
    EXPECT_FALSE(remove_directory(*dir));
    EXPECT_TRUE(remove_file(file));
    EXPECT_TRUE(remove_directory(*dir));
    EXPECT_FALSE(fs::exists(fs::u8path(*dir)));
}

TEST(AppendedFiles, GrowAfterACutAreReadAtOffsetsAndMayBeRemovedWhileOpen) {
    test::TempDir tmp;
    const std::string dir = tmp / "spool";
    ASSERT_TRUE(make_private_directory(dir));
    ASSERT_TRUE(make_private_directory(dir)) << "an existing one is no error";
    bool is_dir = false;
    ASSERT_TRUE(stat_directory(dir, is_dir));
    EXPECT_TRUE(is_dir);
    EXPECT_TRUE(can_read_directory(dir));
    EXPECT_TRUE(can_write_directory(dir));
    EXPECT_GT(available_bytes(dir).value_or(0), 0u);

    const std::string path = dir + PATH_SEPARATOR + "1.seg";
    int fd = create_for_appending(path);
    ASSERT_GE(fd, 0) << errno_text(errno);
    EXPECT_LT(create_for_appending(path), 0) << "a segment is never created twice";
    ASSERT_TRUE(write_all(fd, "first|", 6));
    ASSERT_TRUE(write_all(fd, "partial", 7));
    ASSERT_TRUE(truncate_file(fd, 6));
    ASSERT_TRUE(write_all(fd, "second|", 7));
    sync_file_data(fd);
    sync_directory(dir);
    EXPECT_EQ(file_size(fd), 13u);

    int reader = open_for_reading(path);
    ASSERT_GE(reader, 0) << errno_text(errno);
    char buf[7] = {};
    ASSERT_TRUE(pread_all(reader, buf, 7, 6));
    EXPECT_EQ(std::string(buf, 7), "second|");
    // Removed while both are open, as the spool drops its oldest segment.
    EXPECT_TRUE(remove_file(path));
    ASSERT_TRUE(pread_all(reader, buf, 6, 0));
    EXPECT_EQ(std::string(buf, 6), "first|");
    close_file(reader);
    close_file(fd);
    EXPECT_FALSE(fs::exists(fs::u8path(path)));

    errno = 0;
    EXPECT_LT(open_for_reading(path), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(stat_directory(tmp / "missing", is_dir));
}

}  // namespace
}  // namespace qv
