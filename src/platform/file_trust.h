#pragma once
// Whether a file the agent takes orders from can be written only by the
// system's administrators and the agent's own account.
#include <optional>
#include <string>

namespace qv::platform {

// Why `path` cannot be trusted ("writable by group 1001", "owned by uid
// 1000", "not a regular file"); nullopt when only root (the administrators)
// and the agent's account can write it. The caller has read the file.
// On Windows the owner must be the Administrators group, SYSTEM,
// TrustedInstaller or the agent's account, and the file's access list may
// grant write rights to no one else ("owned by DOMAIN\name (S-1-...)",
// "writable by everyone", "writable by BUILTIN\Users (S-1-5-32-545)").
std::optional<std::string> untrusted_writers(const std::string& path);

}  // namespace qv::platform
