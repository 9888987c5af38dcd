/*
 * Converts text between UTF-8 and UTF-16 with a pair of Win32 calls each way: the first measures
 * the result, the second fills a string of that size. Both functions return an empty string for
 * empty input, for input longer than INT_MAX units and when the system call fails, so a caller
 * cannot tell these apart.
 */
#include "core/windows/windows_text.h"

#include <windows.h>

#include <climits>

namespace qv {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > static_cast<size_t>(INT_MAX)) {
    return {};
  }
  // The length is passed explicitly, so embedded null characters are converted too and the
  // measured size includes no terminator.
  const int in = static_cast<int>(utf8.size());
  // Without MB_ERR_INVALID_CHARS an invalid sequence becomes U+FFFD.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
  if (n <= 0) {
    return {};
  }
  std::wstring out(static_cast<size_t>(n), L'\0');
  const int written = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > static_cast<size_t>(INT_MAX)) {
    return {};
  }
  const int in = static_cast<int>(utf16.size());
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    return {};
  }
  // The size is in bytes and can exceed the number of UTF-16 units: a lone euro sign is 1 unit and
  // becomes 3 bytes.
  std::string out(static_cast<size_t>(n), '\0');
  const int written =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in, out.data(), n, nullptr, nullptr);
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

}  // namespace qv
