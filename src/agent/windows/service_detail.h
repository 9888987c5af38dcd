#pragma once
// Windows only: the pieces of the Windows service that tests reach directly.
#include <string>

namespace qv::detail {

// The access the configuration directory keeps (TOKEN lives there): full
// control for LocalSystem (the service's account) and Administrators, for
// the directory and, by inheritance, every file and folder in it; nothing
// inherited from ProgramData, so no other account has any access.
inline constexpr const wchar_t* CONFIG_DIR_SDDL = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Creates `dir` when missing and gives it the access above (replacing its
// DACL, for existing files in it too). Returns "" on success, else what
// failed.
std::string restrict_config_dir(const std::string& dir);

}  // namespace qv::detail
