#pragma once
// Shared pieces of the capability tests: the fake host tree, log capture
// (LogLines), and running one check the way the probe does.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/collectors.h"
#include "capabilities/permissions.h"
#include "core/debug.h"
#include "support/fake_host.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace qv::test {

// Runs one check the way the probe does (reason slot cleared first) and
// returns "true|reason" or "false|reason" ("<none>" when it left no reason).
inline std::string run_check(PermissionProbe& probe, const std::function<bool()>& check) {
    bool result = probe.probe("check under test", check);
    return std::string(result ? "true" : "false") + "|" + probe.current_reason().value_or("<none>");
}

}  // namespace qv::test
