/*
 * Reads the policy file up to a size limit, checks who can write to it, parses it and puts the
 * result in force. Each outcome handled here ends in set_local_policy, with either the new policy
 * or null, so a failed reload also drops the policy loaded before.
 */
#include "agent/policy_file.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/env.h"
#include "core/fs.h"
#include "platform/file_trust.h"

namespace qv {

namespace {

std::shared_ptr<const LocalPolicy> refuse(const std::string& path, const std::string& reason) {
    log(fmt::format("Local policy {} refused: {}; running without a local policy", path, log_safe(reason, 300)),
        LogLevel::error);
    set_local_policy(nullptr);
    return nullptr;
}

}  // namespace

std::shared_ptr<const LocalPolicy> load_local_policy(const std::string& config_dir) {
    const std::string path = config_dir + PATH_SEPARATOR + POLICY_FILE_NAME;
    int err = 0;
    std::string error;
    auto text = read_regular_file(path, MAX_POLICY_FILE_SIZE, &err, &error);
    if (!text) {
        if (err == ENOENT) {
            // Must be asked before the policy is cleared: the removal is logged once, and later
            // loads with the file still absent stay silent.
            if (local_policy()) log(fmt::format("Local policy {} removed", path), LogLevel::info);
            set_local_policy(nullptr);
            return nullptr;
        }
        return refuse(path, err == EFBIG ? fmt::format("larger than {} bytes", MAX_POLICY_FILE_SIZE) : error);
    }
    if (auto why = platform::untrusted_writers(path)) return refuse(path, *why);
    try {
        // The policy is fully built before it is installed, so an exception here never puts a
        // partial one in force.
        auto policy = std::make_shared<const LocalPolicy>(LocalPolicy::from_json(parse_json(*text)));
        set_local_policy(policy);
        log(fmt::format("Local policy loaded from {}", path), LogLevel::info);
        return policy;
    } catch (const PolicyError& e) {
        return refuse(path, e.what());
    } catch (const std::exception& e) {
        return refuse(path, fmt::format("not valid JSON ({})", e.what()));
    }
}

}  // namespace qv
