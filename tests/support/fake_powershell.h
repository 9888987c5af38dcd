#pragma once
// PowerShell scripted by the test, to play a Windows host on any system:
// each command text gets the outcome set for it, and every run is recorded.
#include <map>
#include <string>
#include <vector>

#include "platform/powershell.h"

namespace qv::test {

class FakePowerShell : public platform::PowerShell {
public:
    // Outcome of a command text; a command with none set exits 1 with
    // "unscripted command" on standard error.
    std::map<std::string, CommandResult> answers;
    mutable std::vector<std::string> commands;
    mutable std::vector<double> timeouts;

    // A completed run with this output and exit status.
    static CommandResult completed(std::string out, int returncode = 0, std::string err = "");
    // A run that did not complete (timed_out, not_found, failed_to_start).
    static CommandResult failed(CommandResult::Status status, std::string error);

    CommandResult run(const std::string& command, double timeout) const override;
};

}  // namespace qv::test
