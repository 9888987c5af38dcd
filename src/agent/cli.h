#pragma once
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct Args {
    bool dry_run = false;
};

// Parses the command line once and keeps the result. --version and --help
// print and end the process with status 0; any other argument prints the
// usage and an error naming it on standard error and ends with status 2.
const Args& parse_args(int argc, char** argv);
std::optional<Args> get_args();

// The parse itself, without ending the process: returns the exit status to
// end with (nullopt to go on) and fills `out` / `err` with what to print.
std::optional<int> parse_command_line(const std::vector<std::string>& argv, Args& args, std::string& out,
                                      std::string& err);

}  // namespace qv
