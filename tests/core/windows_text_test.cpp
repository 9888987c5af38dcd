// needs: windows
// UTF-8 <-> UTF-16 at the Win32 boundary (Windows only; nothing to test
// elsewhere).
#include <gtest/gtest.h>

#include <windows.h>

#include "core/windows/windows_text.h"

namespace qv {
namespace {

TEST(WindowsText, RoundTripsEveryPlane) {
    EXPECT_TRUE(widen("").empty());
    EXPECT_TRUE(narrow(std::wstring_view()).empty());
    const std::pair<std::string, std::wstring> cases[] = {
        {"plain ASCII", L"plain ASCII"},
        {"C:\\ProgramData\\quorvanta_agent", L"C:\\ProgramData\\quorvanta_agent"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", L"gr\u00fc\u00df \u20ac"},
        {"\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"},
        {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},  // outside the BMP: a surrogate pair
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},  // an embedded NUL is kept
    };
    for (const auto& [utf8, utf16] : cases) {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(widen(utf8), utf16);
        EXPECT_EQ(narrow(utf16), utf8);
    }
}

TEST(WindowsText, InvalidInputBecomesReplacementCharacters) {
    // A lone continuation byte, a truncated sequence, an overlong form.
    for (const std::string bad : {"a\x80z", "a\xe2\x82", "\xc0\xaf"}) {
        SCOPED_TRACE(bad);
        std::wstring wide = widen(bad);
        EXPECT_NE(wide.find(L'\xfffd'), std::wstring::npos);
    }
    // An unpaired surrogate.
    EXPECT_EQ(narrow(std::wstring(L"x\xd800y")), "x\xef\xbf\xbdy");
}

TEST(WindowsText, ReachesTheFileSystemUnchanged) {
    // A name outside every ANSI code page, created through the wide API and
    // listed back through it.
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(::GetTempPathW(MAX_PATH + 1, temp), 0u);
    const std::string name = "qv-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80-" + std::to_string(::GetCurrentProcessId());
    const std::wstring path = std::wstring(temp) + widen(name);
    ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr));
    WIN32_FIND_DATAW found{};
    HANDLE find = ::FindFirstFileW(path.c_str(), &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    ::FindClose(find);
    ::RemoveDirectoryW(path.c_str());
    EXPECT_EQ(narrow(found.cFileName), name);
}

}  // namespace
}  // namespace qv
