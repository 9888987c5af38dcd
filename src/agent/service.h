#pragma once
// The agent as a service of the system's service manager. On Windows the
// Service Control Manager starts the exe and talks to it through a control
// dispatcher; elsewhere (systemd) the process runs as from a console and the
// service manager's notifications are core's (core/systemd_notify.h).
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The name the service is registered under (the MSI's ServiceInstall).
inline constexpr const char* SERVICE_NAME = "quorvanta-agent";

// The service's log file in the configuration directory, and its bound: a
// file that would grow past SERVICE_LOG_MAX_BYTES is renamed to
// "agent.log.1" (replacing the one before) and a new one is begun, so the
// two hold at most twice the bound.
inline constexpr const char* SERVICE_LOG_FILE = "agent.log";
inline constexpr std::uint64_t SERVICE_LOG_MAX_BYTES = 10u * 1024u * 1024u;

// When the process was started by the service manager: runs `body` (the
// agent's start-up, loop and shutdown, returning its exit status) as the
// service, with its output in the service's log file, and returns the
// status once the service has stopped. Returns nullopt at once when the
// process was not started by a service manager (a console, systemd): the
// caller then runs `body` itself.
std::optional<int> run_as_service(const std::function<int()>& body);

// A log file bounded by rotation: every line handed to write() is kept,
// in `path` or, once that has been rotated, in `path`.1. Not thread-safe:
// one writer (the service's log pump).
class RotatingLogFile {
public:
    RotatingLogFile(std::string path, std::uint64_t max_bytes);
    ~RotatingLogFile();
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Appends `text` (whole lines) and flushes it to the file. A text that
    // would take the file past the bound rotates it first (a file that is
    // still empty takes a longer text whole). Returns false when the text
    // could not be written (the file cannot be opened); the next write tries
    // again.
    bool write(std::string_view text);
    const std::string& path() const { return path_; }

private:
    bool open();
    void rotate();

    std::string path_;
    std::uint64_t max_bytes_;
    std::ofstream file_;
    std::uint64_t size_ = 0;
};

// How a service that ends reports its end to the service manager.
struct ServiceEnd {
    // Report SERVICE_STOPPED; when false the process ends without it, which
    // the service manager counts as a failure and answers with the recovery
    // actions (a restart).
    bool report_stopped;
    // dwWin32ExitCode and dwServiceSpecificExitCode of the stopped report.
    std::uint32_t win32_exit_code;
    std::uint32_t service_exit_code;
};

// ERROR_SERVICE_SPECIFIC_ERROR: the exit code is in dwServiceSpecificExitCode.
inline constexpr std::uint32_t SERVICE_SPECIFIC_ERROR = 1066;
// The exit status of a start that a restart cannot mend (TOKEN missing or
// unusable, a bad command line).
inline constexpr int EXIT_STATUS_NO_RESTART = 2;

namespace detail {
// The report for the agent's exit `status`. A stop the service manager asked
// for always ends in the stopped report (with the status as the service's
// exit code when it is not 0), as do status 0 (a dry run's end) and status
// 2, which a restart cannot mend: the service stays stopped with that code.
// Any other status the service manager did not ask for is a failure to be
// answered by a restart, as systemd's Restart=always with
// RestartPreventExitStatus=2 does on Linux.
ServiceEnd service_end(int status, bool stop_requested);
}  // namespace detail

}  // namespace qv
