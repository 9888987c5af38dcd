#pragma once
// The private configuration file the net-snmp tools read the community and
// pass phrases from, so that they never appear among a tool's arguments.
#include <string>

#include "core/subprocess_utils.h"

namespace qv::snmp::detail {

// A private directory (only the agent's account may open it) holding one
// configuration file, snmp.conf; both removed when the object ends.
class PrivateConfig {
public:
    // Empty `content`: nothing is created. Throws std::runtime_error when the
    // directory or the file cannot be made.
    explicit PrivateConfig(const std::string& content);
    ~PrivateConfig();
    PrivateConfig(const PrivateConfig&) = delete;
    PrivateConfig& operator=(const PrivateConfig&) = delete;

    const std::string& dir() const { return dir_; }

private:
    [[noreturn]] void fail(const char* what, int error);
    void remove();
    std::string dir_;
    std::string file_;
};

// The SNMPCONFPATH that lets a tool read the system's configuration first and
// then `private_dir` (whose values win): the environment's SNMPCONFPATH, else
// the tools' default folders, followed by `private_dir`, joined by the
// system's list separator.
std::string snmp_config_path(const Environment& env, const std::string& private_dir);

}  // namespace qv::snmp::detail
