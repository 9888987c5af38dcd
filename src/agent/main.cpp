// quorvanta-agent: the host-monitoring agent's entry point.
#include <cstdio>
#include <cstdlib>

#include "agent/agent.h"
#include "agent/cli.h"
#include "agent/service.h"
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

    auto body = [] {
        return run_guarded([] {
            Agent agent;
            return agent.run();
        });
    };
    // Under the Windows service manager the agent runs as its service; from
    // a console (and on Linux) as before.
    auto service_status = run_as_service(body);
    int status = service_status ? *service_status : body();
    std::fflush(stdout);
    // Other threads (signal watcher) may still be parked; end without
    // running static destructors under them.
    std::_Exit(status);
}
