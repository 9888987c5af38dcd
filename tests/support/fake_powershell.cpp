/*
 * Looks up each command's outcome by its exact text and builds such outcomes for tests.
 */
#include "support/fake_powershell.h"

namespace qv::test {

CommandResult FakePowerShell::completed(std::string out, int returncode, std::string err) {
    CommandResult r;
    r.status = CommandResult::Status::completed;
    r.returncode = returncode;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
}

CommandResult FakePowerShell::failed(CommandResult::Status status, std::string error) {
    CommandResult r;
    r.status = status;
    r.error = std::move(error);
    return r;
}

CommandResult FakePowerShell::run(const std::string& command, double timeout) const {
    // Recorded before the lookup, so unscripted commands show up too; the same index in both lists
    // belongs to one run.
    commands.push_back(command);
    timeouts.push_back(timeout);
    auto it = answers.find(command);
    if (it == answers.end()) return completed("", 1, "unscripted command");
    return it->second;
}

}  // namespace qv::test
