// quorvanta-agent: the host-monitoring agent's entry point.
#include <cstdio>
#include <unistd.h>

#include "agent/agent.h"
#include "agent/cli.h"
#include "core/debug.h"
#include "core/env.h"

int main(int argc, char** argv) {
    using namespace qv;
    // Termination requests are taken from the first moment: one that comes
    // while the start-up reads its files is served by an orderly end.
    install_signal_handling();
    // The directory is fixed here for the life of the process: a CONFIG_DIR
    // line in the environment file does not move it.
    set_config_dir(resolve_config_dir());
    load_env_file(env_file());
    parse_args(argc, argv);
    set_log_level(log_level());
    set_timing_enabled(dry_run());

    int status = run_guarded([] {
        Agent agent;
        return agent.run();
    });
    std::fflush(stdout);
    // Other threads (signal watcher) may still be parked; end without
    // running static destructors under them.
    _exit(status);
}
