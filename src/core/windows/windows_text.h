// Text at the boundary of the Win32 API: the agent keeps UTF-8 everywhere,
// Win32's wide ("W") calls take and give UTF-16. These two functions are the
// only place where the two meet; they exist in the Windows build only.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// UTF-8 to UTF-16. An invalid byte sequence becomes U+FFFD; never throws.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD; never throws.
std::string narrow(std::wstring_view utf16);

}  // namespace qv
