#include "agent/agent.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "agent/collectors.h"
#include "agent/policy_file.h"
#include "capabilities/permissions.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/machine_id.h"
#include "core/systemd_notify.h"
#include "core/text.h"
#include "platform/windows_user.h"
#include "upload/synchronizer.h"
#include "upload/token_file.h"

namespace qv {

Event refresh_permissions_event;

namespace {

constexpr double DISABLED_WAIT_SECONDS = 25.0;
constexpr double DEFAULT_INTERVAL = 60.0;
// Largest TOKEN file read (the token itself is bounded by upload::MAX_TOKEN_LENGTH).
constexpr std::size_t MAX_TOKEN_FILE_SIZE = 64u * 1024u;

double wall_now() { return system_clock().wall(); }

}  // namespace

double interval_of(const Json& config) {
    auto it = config.find("interval");
    if (it == config.end() || !it->is_number()) return DEFAULT_INTERVAL;
    double v = it->get<double>();
    if (!(v > 0) || std::isnan(v)) return DEFAULT_INTERVAL;
    return std::min(v, MAX_INTERVAL);
}

Json dry_run_config() {
    Json c = Json::object();
    c["enabled"] = true;
    c["interval"] = 60;
    c["request_options"] = {{"timeout", 5}, {"retry", 3}, {"retry_interval", 5}};
    for (const char* key : {"cpu", "memory", "network", "partitions", "io", "processes", "ports", "temperatures",
                            "fans", "nvidia_gpu", "smart_storage_health", "raid_storage_health", "fail2ban",
                            "disk_health"})
        c[key] = true;
    return c;
}

Agent::Agent() : Agent(nullptr) {}

Agent::Agent(PermissionProbe* permissions) {
    install_signal_handling();
    log(fmt::format("quorvanta agent v{}", VERSION), LogLevel::info);

    // The operator's policy comes first: the probe reports what it denies.
    const bool policy = load_local_policy(config_dir()) != nullptr;
    permissions_ = permissions ? permissions : &get_permissions();
    if (permissions && policy) permissions_->force_refresh();
    print_capabilities_banner(*permissions_);

    const std::string token_path = config_dir() + "/TOKEN";
    int err = 0;
    std::string error;
    auto content = read_regular_file(token_path, MAX_TOKEN_FILE_SIZE, &err, &error);
    if (!content) {
        if (err == ENOENT) {
            log("TOKEN file is missing", LogLevel::error);
        } else {
            log(fmt::format("TOKEN file {} cannot be read: {}", token_path, error), LogLevel::error);
        }
        throw AgentExit{2};
    }
    token_ = trim(*content);
    // A token that cannot go into a header line would fail every request
    // later under a misleading name; refuse it now. (An empty one is sent
    // as it is, for the API to answer.)
    if (auto problem = upload::token_problem(token_); problem && !token_.empty()) {
        log(fmt::format("TOKEN file {} cannot be used: {}", token_path, *problem), LogLevel::error);
        throw AgentExit{2};
    }

    Json data = Json::object();
    data["version"] = VERSION;
    data["uname"] = platform_uname();
    data["boot_time"] = boot_time();
    data["capabilities"] = permissions_->get_all();
    data["capability_reasons"] = permissions_->get_reasons();
    data["user_context"] = get_user_context(config_dir(), &windows_user_facilities());
    auto id = get_machine_id();
    data["machine_id"] = id ? Json(*id) : Json(nullptr);
    static_data_ = std::make_shared<StaticData>(std::move(data));

    if (!dry_run()) {
        // SPOOL_DIR set: samples the queue cannot keep wait on disk (an
        // unusable directory is logged and the agent runs without it).
        if (auto spool = upload::spool_settings_from_env()) queue_.attach_spool(upload::open_spool(*spool));
        synchronizer_ = std::make_unique<Synchronizer>(token_, queue_, static_data_);
        synchronizer_->start();
        // A termination request ends the uploader's back-off waits and
        // repeated attempts at once, whatever either thread is doing with the
        // API; the transfer in hand has the uploader's exit grace and is
        // abandoned after it (the requests watch the exit request
        // themselves), so the loop gets to its shutdown within seconds.
        exit_watch_ = std::thread([this] {
            while (!exit_watch_end_.is_set() && !exit_event.wait(0.25)) {
            }
            if (exit_event.is_set()) synchronizer_->finish(Deadline::after(synchronizer_->exit_grace()));
        });
    }
}

Agent::~Agent() { end_exit_watch(); }

void Agent::end_exit_watch() {
    if (!exit_watch_.joinable()) return;
    exit_watch_end_.set();
    exit_watch_.join();
}

void Agent::serve_capability_refreshes() {
    if (refresh_permissions_event.is_set()) {
        refresh_permissions_event.clear();
        load_local_policy(config_dir());
        permissions_->force_refresh();
        static_data_->set_capabilities(permissions_->get_all(), permissions_->get_reasons());
        print_capabilities_banner(*permissions_);
    } else if (permissions_->refresh_if_needed()) {
        static_data_->set_capabilities(permissions_->get_all(), permissions_->get_reasons());
    }
}

CycleContext Agent::cycle(const Json& config) const {
    CycleContext context{config, {}};
    if (Synchronizer* sync = synchronizer_.get())
        context.send_packages = [sync](const Json& data) { return sync->send_packages(data); };
    return context;
}

void Agent::collect(const Json& config, Json& sample) {
    run_collectors(Stage::sample, cycle(config), sample, telemetry_, permissions_->get_all());
}

// Waits up to `seconds` for the exit event; meanwhile tells an armed service
// watchdog that the agent is alive, so that a long interval is not taken for
// a hang.
void Agent::wait_alive(double seconds) {
    const double beat = watchdog_beat_seconds();
    if (beat <= 0) {
        exit_event.wait(seconds);
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::min(seconds, 366.0 * 86400));
    for (;;) {
        double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0 || exit_event.wait(std::min(left, beat))) return;
        if (left > beat) sd_notify("WATCHDOG=1");
    }
}

int Agent::run() {
    int status = 0;
    sd_notify("READY=1");
    try {
        while (!exit_event.is_set()) {
            sd_notify("WATCHDOG=1");
            serve_capability_refreshes();

            config_ = dry_run() ? std::make_shared<const Json>(dry_run_config()) : synchronizer_->get_config();
            const Json& config = *config_;
            if (!dry_run() && !is_set(config, "enabled")) {
                Json request = Json::object();
                request["get_config"] = true;
                Json data = static_data_->copy();
                for (auto& [k, v] : data.items()) request[k] = std::move(v);
                queue_.put(std::move(request));
                wait_alive(DISABLED_WAIT_SECONDS);
                continue;
            }

            Json sample = static_data_->copy();
            sample["ts"] = wall_now();
            auto started = std::chrono::steady_clock::now();
            telemetry_ = Json::object();

            {
                // The collection of one cycle ends well inside the service
                // watchdog, whatever the configuration lists.
                DeadlineScope cycle_budget(CYCLE_BUDGET_SECONDS);
                collect(config, sample);
                if (synchronizer_)
                    run_collectors(Stage::after_sample, cycle(config), sample, telemetry_, permissions_->get_all());
            }
            bound_sample_size(sample, telemetry_);

            double running_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            sample["_telemetry"] = telemetry_;
            sample["running_time"] = running_time;
            if (log_enabled(LogLevel::debug)) log(sample.dump(2, ' ', false, Json::error_handler_t::replace), LogLevel::debug);

            if (dry_run()) {
                exit_event.set();
            } else {
                // Told to end during the cycle: the samples not yet taken
                // are dropped (as the shutdown would), this last one is
                // delivered within the uploader's exit grace.
                if (exit_event.is_set()) {
                    queue_.clear();
                    last_sample_queued_ = true;
                }
                queue_.put(std::move(sample));
                double sleep = std::max(interval_of(config) - running_time, 0.1);
                if (log_enabled(LogLevel::debug)) {
                    log(fmt::format("Running time: {:.3f}s", running_time), LogLevel::debug);
                    log(fmt::format("Sleeping time: {:.0f} ms", sleep * 1000.0), LogLevel::debug);
                }
                wait_alive(sleep);
            }
        }
    } catch (const std::exception& e) {
        log(fmt::format("Error: {}", e.what()), LogLevel::error);
        status = 1;
    } catch (...) {
        log("Error: unknown failure", LogLevel::error);
        status = 1;
    }
    shutdown();
    return status;
}

int run_guarded(const std::function<int()>& body) {
    try {
        return body();
    } catch (const AgentExit& e) {
        return e.status;
    } catch (const std::exception& e) {
        log(fmt::format("Error: {}", e.what()), LogLevel::error);
    } catch (...) {
        log("Error: unknown failure", LogLevel::error);
    }
    // Whatever was started has been unwound with the failed start-up.
    log("quorvanta agent shutting down. Please wait...", LogLevel::info);
    return 1;
}

void Agent::shutdown() {
    log("quorvanta agent shutting down. Please wait...", LogLevel::info);
    // The samples not yet taken are dropped, except the one of a cycle that
    // the exit request ended.
    if (!last_sample_queued_) queue_.clear();
    if (synchronizer_) {
        // The uploader delivers what it holds within its exit grace (it ends
        // at the stop marker), and is stopped when the grace is over.
        synchronizer_->finish(Deadline::after(synchronizer_->exit_grace()));
        queue_.put(nullptr);
        synchronizer_->finish_and_join();
    }
    end_exit_watch();
}

}  // namespace qv
