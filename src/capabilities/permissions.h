#pragma once
// Capability probe: what the agent's account may read and run.
// CONTRACT used by the agent loop (src/core/agent.cpp). The implementation may
// add members, constructors and helpers but must keep these.
#include <string>
#include <vector>

#include "core/json.h"

namespace qv {

class PermissionProbe {
public:
    // Probes every capability at once.
    PermissionProbe();
    virtual ~PermissionProbe() = default;

    bool refresh_if_needed();   // re-probe when 300 s have passed; true when it did
    Json force_refresh();       // re-probe now; returns the capability map
    bool get(const std::string& capability, bool default_value = false) const;
    Json get_all() const;       // ordered object: name -> bool
    Json get_reasons() const;   // ordered object: name -> reason text
    std::vector<std::string> get_available() const;
    std::vector<std::string> get_unavailable() const;
};

// The single probe of the process (created on first use).
PermissionProbe& get_permissions();
// Prints the banner for the single probe's current map to standard output.
void print_capabilities_banner();

}  // namespace qv
