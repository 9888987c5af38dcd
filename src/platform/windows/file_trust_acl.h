#pragma once
// The judgement of platform/file_trust.h on Windows, over an owner and an
// access list as the file's security descriptor gives them.
#include <windows.h>

#include <optional>
#include <string>

namespace qv::platform::detail {

// Why a file with this owner and access list (null: none, which grants
// everyone everything) cannot be trusted; nullopt when only the
// administrators, the system, TrustedInstaller and `self` (the agent's
// account; may be null) can write it.
std::optional<std::string> untrusted_writers_of(PSID owner, PACL dacl, PSID self);

}  // namespace qv::platform::detail
