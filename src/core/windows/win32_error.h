#pragma once
// Win32 error codes (GetLastError()) in the terms of the portable interfaces:
// the errno values that core/fs.h and core/atomic_file.h speak, and a text.
#include <string>

namespace qv {

// The errno value closest to a Win32 error code (EIO when none fits).
int errno_from_win32(unsigned long code);

// The system's message for a Win32 error code, on one line:
// "The system cannot find the file specified. (error 2)".
std::string win32_error_text(unsigned long code);

}  // namespace qv
