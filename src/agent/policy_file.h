#pragma once
// The operator's policy file in the configuration directory.
#include <memory>
#include <string>

#include "core/policy.h"

namespace qv {

inline constexpr const char* POLICY_FILE_NAME = "policy.json";

// Reads `policy.json` from `config_dir` and puts it in force; without the
// file no policy is in force. A file that is malformed, larger than
// MAX_POLICY_FILE_SIZE or writable by an account other than root and the
// agent's is refused with one error line, and the agent runs without a
// policy. Returns the policy now in force (null: none).
std::shared_ptr<const LocalPolicy> load_local_policy(const std::string& config_dir);

}  // namespace qv
