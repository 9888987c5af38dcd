#pragma once
// The texts of the errors the Windows files of net/ meet.
#include <string>

namespace qv::net::detail {

// A readable text of a Win32, Winsock or WinHTTP error code, in UTF-8, one
// line (core's win32_error_text, and WinHTTP's own messages for its codes).
std::string net_error_text(unsigned long code);

}  // namespace qv::net::detail
