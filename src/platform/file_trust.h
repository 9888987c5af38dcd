#pragma once
// Whether a file the agent takes orders from can be written only by the
// system's administrators and the agent's own account.
#include <optional>
#include <string>

namespace qv::platform {

// Why `path` cannot be trusted ("writable by group 1001", "owned by uid
// 1000", "not a regular file"); nullopt when only root (the administrators)
// and the agent's account can write it. The caller has read the file.
std::optional<std::string> untrusted_writers(const std::string& path);

}  // namespace qv::platform
