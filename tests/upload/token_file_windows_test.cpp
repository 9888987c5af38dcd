// needs: windows
// Saving the TOKEN file on Windows, under Windows or Wine: a new file, a
// replaced one that keeps its access list, and one that may not be written
// (the read-only attribute), which is left as it was with the permission
// line. Windows only
// (tests/upload/token_file_test.cpp covers modes and owners elsewhere).
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "core/fs.h"
#include "core/windows/file.h"
#include "core/windows/windows_text.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "upload/token_file.h"

namespace qv::upload {
namespace {

std::size_t lines_with(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

TEST(WindowsTokenFile, NewAndExistingFilesGetTheTokenAReadOnlyOneIsLeftAlone) {
    test::TempDir dir;
    const std::string path = dir / "TOKEN";
    test::LogLines logs;

    ASSERT_TRUE(save_token(path, "first-token"));
    EXPECT_EQ(read_file(path), "first-token");
    ASSERT_TRUE(save_token(path, "host-token"));
    EXPECT_EQ(read_file(path), "host-token");
    EXPECT_TRUE(logs.lines().empty());

    const std::wstring wide = widen(path);
    ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(save_token(path, "third-token"));
    ::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(read_file(path), "host-token");
    EXPECT_EQ(lines_with(logs.lines(), "Permission denied writing to " + path + ". Proceeding with in-memory token."),
              1u);
}

// The access list of `path` as SDDL text ("D:P(A;;FA;;;SY)..."), or "".
std::string access_list(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return "";
    wchar_t* text = nullptr;
    std::string out;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                               &text, nullptr)) {
        out = narrow(text);
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return out;
}

// Creates `path` holding `content` with the access list `sddl`.
bool create_with_access_list(const std::string& path, const std::string& content, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    ::LocalFree(descriptor);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const bool written = ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &put, nullptr) &&
                         put == content.size();
    ::CloseHandle(h);
    return written;
}

// An operator who narrowed the TOKEN file to the service's account, or gave
// one more account read access, finds the file so after the agent saved a
// per-host token: the replacement takes the replaced file's access list, not
// the folder's.
TEST(WindowsTokenFile, AReplacedTokenKeepsItsAccessList) {
    const std::wstring me = detail::account_sid();
    ASSERT_FALSE(me.empty());
    const std::wstring lists[] = {
        L"D:P(A;;FA;;;" + me + L")(A;;FA;;;SY)",              // only the account and the system
        L"D:P(A;;FA;;;" + me + L")(A;;FA;;;SY)(A;;FR;;;BU)",  // and the users may read it
        L"D:(A;;FA;;;" + me + L")(A;;FR;;;BU)",               // entries of its own besides the folder's
    };
    for (const auto& list : lists) {
        test::TempDir dir;
        const std::string path = dir / "TOKEN";
        ASSERT_TRUE(create_with_access_list(path, "installation-token", list)) << narrow(list);
        const std::string before = access_list(path);
        ASSERT_FALSE(before.empty());
        ASSERT_NE(before, access_list(dir.write("fresh", "x"))) << "the test needs a list the folder does not give";

        test::LogLines logs;
        ASSERT_TRUE(save_token(path, "host-token"));
        EXPECT_EQ(read_file(path), "host-token");
        EXPECT_EQ(access_list(path), before) << narrow(list);
        EXPECT_TRUE(logs.lines().empty());
    }
}

TEST(WindowsTokenFile, AFolderThatIsNotThereIsAnErrorNotAPermissionProblem) {
    test::TempDir dir;
    test::LogLines logs;
    EXPECT_FALSE(save_token(dir / "missing/TOKEN", "token"));
    EXPECT_EQ(lines_with(logs.lines(), "Error saving token: "), 1u);
    EXPECT_EQ(lines_with(logs.lines(), "Permission denied"), 0u);
}

}  // namespace
}  // namespace qv::upload
