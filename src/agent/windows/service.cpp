// The agent as a Windows service: the control dispatcher, the control
// handler (stop, shutdown, pre-shutdown), the status reports with their wait
// hints, and the service's log file.
#include "agent/service.h"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
// The known-folder identifiers are defined here rather than taken from
// libuuid.
#include <initguid.h>
#include <io.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/windows/service_detail.h"
#include "core/debug.h"
#include "core/deadline.h"
#include "core/env.h"
#include "core/event.h"
#include "core/windows/win32_error.h"
#include "core/windows/windows_text.h"

namespace qv {
namespace {

// The wait hint of the stop-pending reports, and how often they come while
// the agent shuts down (each with the next check point), so the service
// manager sees progress well within every hint.
constexpr DWORD STOP_WAIT_HINT_MS = 10000;
constexpr double STOP_REPORT_SECONDS = 2.0;
// The longest shutdown: after this long past the stop request the service
// reports itself stopped and the process ends (systemd's TimeoutStopSec=2min
// on Linux).
constexpr double STOP_TIMEOUT_SECONDS = 120.0;
constexpr DWORD START_WAIT_HINT_MS = 30000;
// How long the end waits for the log pump to write the last lines.
constexpr double LOG_DRAIN_SECONDS = 5.0;
// Longest text the log pump holds back while it waits for a line's end.
constexpr std::size_t MAX_PENDING_BYTES = 64u * 1024u;
// Exit status of a shutdown that overran STOP_TIMEOUT_SECONDS.
constexpr int STOP_TIMEOUT_STATUS = 1;

// The process's standard output and error, which carry every log line and
// the capability banner, go into a pipe; a thread writes what comes through
// it into the rotating log file. The agent writes as on a console and the
// lines keep their order.
class LogPump {
public:
    bool start(const std::string& path) {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return false;
        int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            ::CloseHandle(read_end);
            ::CloseHandle(write_end);
            return false;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        bool ok = ::_dup2(fd, 1) == 0 && ::_dup2(fd, 2) == 0;
        ::_close(fd);
        if (!ok) {
            ::CloseHandle(read_end);
            return false;
        }
        // A service starts without standard handles, and its C streams
        // without descriptors (-2), which freopen() cannot mend: each takes
        // over a stream opened on its descriptor (before anything is
        // buffered in it).
        static_assert(sizeof(FILE) > sizeof(void*), "needs the msvcrt FILE layout (not the UCRT's opaque one)");
        for (int target : {1, 2}) {
            FILE* stream = target == 1 ? stdout : stderr;
            if (::_fileno(stream) == target) continue;
            FILE* opened = ::_fdopen(target, "wb");
            if (!opened) {
                ::CloseHandle(read_end);
                return false;
            }
            *stream = *opened;
        }
        for (FILE* stream : {stdout, stderr}) {
            auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
            // The command runner hands its children a copy of its own when it
            // wants them to write to the agent's output; no other child gets it.
            ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
            ::SetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, handle);
        }
        read_end_ = read_end;
        file_ = std::make_unique<RotatingLogFile>(path, SERVICE_LOG_MAX_BYTES);
        std::thread([this] { pump(); }).detach();
        return true;
    }

    // Ends the pipe (later output is lost) and waits, for a bounded time,
    // until the lines written so far are in the file.
    void finish() {
        if (!read_end_) return;
        std::fflush(stdout);
        std::fflush(stderr);
        // The streams' descriptors are the last write ends: with them closed
        // the pump reads the pipe's end.
        ::_close(::_fileno(stdout));
        ::_close(::_fileno(stderr));
        drained_.wait(LOG_DRAIN_SECONDS);
    }

private:
    void pump() {
        std::string pending;
        char buf[4096];
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(read_end_, buf, sizeof buf, &got, nullptr) || got == 0) break;
            pending.append(buf, got);
            // Whole lines only, so that a rotation never splits one (a text
            // that runs on without a line end goes in at a bound).
            auto end = pending.rfind('\n');
            if (end == std::string::npos) {
                if (pending.size() < MAX_PENDING_BYTES) continue;
                end = pending.size() - 1;
            }
            file_->write(std::string_view(pending).substr(0, end + 1));
            pending.erase(0, end + 1);
        }
        if (!pending.empty()) file_->write(pending + "\n");
        ::CloseHandle(read_end_);
        drained_.set();
    }

    HANDLE read_end_ = nullptr;
    std::unique_ptr<RotatingLogFile> file_;
    Event drained_;
};

struct Service {
    std::function<int()> body;
    SERVICE_STATUS_HANDLE handle = nullptr;
    std::mutex report_mutex;
    SERVICE_STATUS status{};
    Event stop_requested;
    Event body_done;
    std::atomic<bool> stopping{false};
    LogPump log_pump;
    int exit_status = 0;
};

// The one service of the process (its dispatcher runs one service). Never
// destroyed: the process ends with _exit.
Service* g_service = nullptr;

void report(DWORD state, DWORD wait_hint = 0, DWORD win32_exit = NO_ERROR, DWORD service_exit = 0) {
    Service& s = *g_service;
    std::lock_guard<std::mutex> lock(s.report_mutex);
    s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.status.dwCurrentState = state;
    s.status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN : 0;
    s.status.dwWin32ExitCode = win32_exit;
    s.status.dwServiceSpecificExitCode = service_exit;
    s.status.dwWaitHint = wait_hint;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) s.status.dwCheckPoint = 0;
    else ++s.status.dwCheckPoint;
    ::SetServiceStatus(s.handle, &s.status);
}

std::string_view control_name(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP: return "stop";
        case SERVICE_CONTROL_SHUTDOWN: return "shutdown";
        case SERVICE_CONTROL_PRESHUTDOWN: return "pre-shutdown";
        default: return "control";
    }
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
        case SERVICE_CONTROL_PRESHUTDOWN:
            if (!g_service->stopping.exchange(true)) {
                log(fmt::format("Service manager requested {}", control_name(control)), LogLevel::info);
                report(SERVICE_STOP_PENDING, STOP_WAIT_HINT_MS);
                g_service->stop_requested.set();
                // As SIGTERM does on Linux: the cycle in progress ends, then
                // the orderly shutdown.
                request_exit();
            }
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Ends the process at once, after the log's last lines are written (and the
// stopped report when `end` asks for it).
[[noreturn]] void end_process(int status, const ServiceEnd& end) {
    Service& s = *g_service;
    s.log_pump.finish();
    if (end.report_stopped) report(SERVICE_STOPPED, 0, end.win32_exit_code, end.service_exit_code);
    ::_exit(status);
}

// Once a stop is requested: a stop-pending report with the next check point
// every STOP_REPORT_SECONDS until the agent has shut down; a shutdown that
// overruns STOP_TIMEOUT_SECONDS ends the process.
void stop_reporter() {
    Service& s = *g_service;
    while (!s.stop_requested.wait(1.0))
        if (s.body_done.is_set()) return;
    auto start = std::chrono::steady_clock::now();
    while (!s.body_done.wait(STOP_REPORT_SECONDS)) {
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (waited >= STOP_TIMEOUT_SECONDS) {
            log(fmt::format("quorvanta agent did not shut down within {:.0f} s of the stop request; ending it",
                            STOP_TIMEOUT_SECONDS),
                LogLevel::error);
            end_process(STOP_TIMEOUT_STATUS, detail::service_end(STOP_TIMEOUT_STATUS, true));
        }
        report(SERVICE_STOP_PENDING, STOP_WAIT_HINT_MS);
    }
}

// The service's configuration directory: CONFIG_DIR when set, else the
// ProgramData known folder's quorvanta_agent, which is where the installer
// creates it (the ProgramData variable of a service's environment need not
// name that folder: Wine gives services C:/users/Public). When that moves
// the directory, its .env is read too.
void settle_config_dir() {
    auto configured = get_env("CONFIG_DIR");
    if (configured && !configured->empty()) return;
    wchar_t* path = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path);
    std::string base;
    if (SUCCEEDED(hr) && path) base = narrow(path);
    ::CoTaskMemFree(path);
    if (base.empty()) return;
    std::string dir = base + "\\quorvanta_agent";
    if (dir == config_dir()) return;
    set_config_dir(dir);
    load_env_file(env_file());
    set_log_level(log_level());
}

void WINAPI service_main(DWORD, LPWSTR*) {
    Service& s = *g_service;
    s.handle = ::RegisterServiceCtrlHandlerExW(widen(SERVICE_NAME).c_str(), control_handler, nullptr);
    if (!s.handle) {
        log(fmt::format("RegisterServiceCtrlHandlerExW failed: {}", win32_error_text(::GetLastError())),
            LogLevel::error);
        s.exit_status = 1;
        return;
    }
    report(SERVICE_START_PENDING, START_WAIT_HINT_MS);
    settle_config_dir();
    std::string dir = config_dir();
    std::string failure = detail::restrict_config_dir(dir);
    bool logging = s.log_pump.start(dir + "\\" + SERVICE_LOG_FILE);
    if (!failure.empty()) log(fmt::format("Configuration directory {}: {}", dir, failure), LogLevel::error);
    if (!logging) {
        // No log file: the lines are lost, but the service runs.
        ::OutputDebugStringW(L"quorvanta-agent: the log file cannot be opened\n");
    }
    report(SERVICE_RUNNING);

    std::thread reporter(stop_reporter);
    int status = s.body();
    s.body_done.set();
    reporter.join();
    s.exit_status = status;

    ServiceEnd end = detail::service_end(status, s.stop_requested.is_set());
    if (!end.report_stopped) {
        log(fmt::format("quorvanta agent ended with status {}; the service manager restarts it", status),
            LogLevel::error);
        end_process(status, end);
    }
    s.log_pump.finish();
    // The dispatcher returns once the stopped report is in; main ends the
    // process with the status.
    report(SERVICE_STOPPED, 0, end.win32_exit_code, end.service_exit_code);
}

}  // namespace

std::string detail::restrict_config_dir(const std::string& dir) {
    std::wstring path = widen(dir);
    if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fmt::format("cannot be created: {}", win32_error_text(::GetLastError()));
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(CONFIG_DIR_SDDL, SDDL_REVISION_1, &sd, nullptr))
        return fmt::format("access list not built: {}", win32_error_text(::GetLastError()));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    std::string out;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) {
        out = fmt::format("access list not built: {}", win32_error_text(::GetLastError()));
    } else {
        DWORD rc = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                           nullptr, nullptr, dacl, nullptr);
        if (rc != ERROR_SUCCESS) out = fmt::format("access not restricted: {}", win32_error_text(rc));
    }
    ::LocalFree(sd);
    return out;
}

std::optional<int> run_as_service(const std::function<int()>& body) {
    static Service service;
    service.body = body;
    g_service = &service;
    std::wstring name = widen(SERVICE_NAME);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
    // Returns when the service has stopped, or at once (with
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) from a console.
    if (::StartServiceCtrlDispatcherW(table)) return service.exit_status;
    DWORD err = ::GetLastError();
    if (err != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        log(fmt::format("StartServiceCtrlDispatcherW failed: {}; running as from a console", win32_error_text(err)),
            LogLevel::debug);
    g_service = nullptr;
    return std::nullopt;
}

}  // namespace qv
