// needs: windows
// Saving the TOKEN file on Windows, under Windows or Wine: a new file, a
// replaced one, and one that may not be written (the read-only attribute),
// which is left as it was with the permission line. Windows only
// (tests/upload/token_file_test.cpp covers modes and owners elsewhere).
#include <gtest/gtest.h>

#include <windows.h>

#include "core/fs.h"
#include "core/windows_text.h"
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

TEST(WindowsTokenFile, AFolderThatIsNotThereIsAnErrorNotAPermissionProblem) {
    test::TempDir dir;
    test::LogLines logs;
    EXPECT_FALSE(save_token(dir / "missing/TOKEN", "token"));
    EXPECT_EQ(lines_with(logs.lines(), "Error saving token: "), 1u);
    EXPECT_EQ(lines_with(logs.lines(), "Permission denied"), 0u);
}

}  // namespace
}  // namespace qv::upload
