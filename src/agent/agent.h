#pragma once
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>

#include "core/collector.h"
#include "core/deadline.h"
#include "core/event.h"
#include "core/json.h"
#include "core/static_data.h"
#include "upload/synchronization_queue.h"

namespace qv {

class PermissionProbe;
class Synchronizer;

// Capability-refresh requests, set from signal handling (exit_event, the
// termination request, is core's: collectors end their waits on it).
extern Event refresh_permissions_event;

// Ends start-up with the given exit status (a missing TOKEN, say).
struct AgentExit {
    int status;
};

Json dry_run_config();

// Longest interval taken from the configuration: a day.
inline constexpr double MAX_INTERVAL = 86400.0;
// The cycle interval of a configuration in seconds: its `interval` when that
// is a positive number (at most MAX_INTERVAL), else 60.
double interval_of(const Json& config);

// The `uname` object of the static data.
Json platform_uname();
// Boot time in seconds since the epoch, with fraction.
double boot_time();

class Agent {
public:
    // Start-up: signals, banner, token, static data, queue, uploader.
    // Throws AgentExit when the agent cannot start.
    Agent();
    // With a capability probe of the caller's (the process's single probe
    // when null).
    explicit Agent(PermissionProbe* permissions);
    virtual ~Agent();
    // Runs the cycles until termination, shuts down and returns the exit status.
    int run();

    const std::string& token() const { return token_; }
    std::shared_ptr<StaticData> static_data() const { return static_data_; }

protected:
    // The collection step of one cycle: adds the collectors' keys to `sample`.
    virtual void collect(const Json& config, Json& sample);

private:
    // What the collectors see of a cycle with this configuration.
    CycleContext cycle(const Json& config) const;
    void serve_capability_refreshes();
    void shutdown();
    void wait_alive(double seconds);
    void end_exit_watch();

    PermissionProbe* permissions_ = nullptr;
    std::string token_;
    std::shared_ptr<StaticData> static_data_;
    SynchronizationQueue queue_{100};
    std::unique_ptr<Synchronizer> synchronizer_;
    std::thread exit_watch_;
    Event exit_watch_end_;  // tells the exit watcher to end
    // The last sample was queued after the exit request (shutdown keeps it).
    bool last_sample_queued_ = false;
    std::shared_ptr<const Json> config_;
    Json telemetry_;
};

// Runs `body` (start-up and loop) so that nothing escapes it: an AgentExit
// ends with its status; any other failure logs "Error: {e}" and the shutdown
// line and ends with status 1.
int run_guarded(const std::function<int()>& body);

// Installs signal handling: SIGTERM and SIGINT set exit_event, SIGHUP sets
// refresh_permissions_event and logs its line. On Windows: Ctrl+C,
// Ctrl+Break, closing the console and the system's shutdown set exit_event
// (a logoff does not: a service hears every user's logoff), and setting the
// named re-probe event (agent/windows/signals.h) asks for the refresh.
// Idempotent.
void install_signal_handling();

}  // namespace qv
