#pragma once
// The Windows parts of core/file.h that other Windows files share.
#include <windows.h>

#include <cstddef>
#include <string>

namespace qv::detail {

// Writes all `n` bytes at the handle's position; false with the error in
// GetLastError() when a write fails.
bool write_all(HANDLE h, const char* buf, std::size_t n);

// The SID of the account the agent runs as ("S-1-5-21-..."); empty when the
// process's token cannot be read.
std::wstring account_sid();

}  // namespace qv::detail
