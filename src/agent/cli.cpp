/*
 * Turns the command line into an Args value kept for the life of the process. parse_command_line
 * only decides, without printing or exiting; parse_args then either prints the text and ends the
 * process, or stores the result and hands the dry-run choice to set_dry_run_flag. Until that has
 * succeeded, get_args returns nullopt.
 */
#include "agent/cli.h"

#include <cstdio>
#include <cstdlib>

#include "core/env.h"

namespace qv {
namespace {
std::optional<Args> g_args;

const char* USAGE = "usage: quorvanta-agent [-h] [--dry-run] [--version]\n";
const char* HELP =
    "\nQuorvanta monitoring agent\n\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --dry-run   Run once and print output without sending data\n"
    "  --version   show program's version number and exit\n";
}  // namespace

std::optional<int> parse_command_line(const std::vector<std::string>& argv, Args& args, std::string& out,
                                      std::string& err) {
    // Arguments are taken left to right and the first that settles the outcome wins: `--version
    // --bogus` returns 0, `--bogus --version` returns 2.
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--dry-run") {
            args.dry_run = true;
        } else if (a == "--version") {
            out = std::string("quorvanta-agent ") + VERSION + "\n";
            return 0;
        } else if (a == "-h" || a == "--help") {
            out = std::string(USAGE) + HELP;
            return 0;
        } else {
            err = std::string(USAGE) + "quorvanta-agent: error: unrecognized arguments: " + a + "\n";
            return 2;
        }
    }
    return std::nullopt;
}

const Args& parse_args(int argc, char** argv) {
    // Later calls return the stored result and ignore their arguments.
    if (g_args) return *g_args;
    std::vector<std::string> v(argv, argv + argc);
    Args args;
    std::string out, err;
    if (auto status = parse_command_line(v, args, out, err)) {
        std::fputs(out.c_str(), stdout);
        std::fputs(err.c_str(), stderr);
        std::fflush(stdout);
        std::exit(*status);
    }
    g_args = args;
    set_dry_run_flag(args.dry_run);
    return *g_args;
}

std::optional<Args> get_args() { return g_args; }

}  // namespace qv
