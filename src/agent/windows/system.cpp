// What the agent takes from Windows: the console's control events (Ctrl+C,
// Ctrl+Break, closing the console and the shutdown end it, as SIGTERM and
// SIGINT do on POSIX), the named re-probe event (SIGHUP's part), the uname
// fields and the boot time.
#include <windows.h>
#include <sddl.h>

#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/windows/signals.h"
#include "core/clock.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/windows/win32_error.h"
#include "core/windows/windows_text.h"
#include "platform/windows_registry.h"

namespace qv {
namespace {

// How long the handler of a console close or a shutdown holds the process
// for its orderly end (the system ends it when the handler returns, and
// after about 5 seconds in any case).
constexpr DWORD CLOSE_WAIT_MS = 4500;

// SYSTEM and the Administrators group may wait on and set the event, no one else.
constexpr const wchar_t* REPROBE_EVENT_SDDL = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

BOOL WINAPI console_handler(DWORD control) { return detail::console_control(control) ? TRUE : FALSE; }

HANDLE create_reprobe_event() {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(REPROBE_EVENT_SDDL, SDDL_REVISION_1, &descriptor,
                                                               nullptr))
        attributes.lpSecurityDescriptor = descriptor;
    // Auto-reset: one wake per SetEvent.
    HANDLE event = ::CreateEventW(&attributes, FALSE, FALSE, widen(REPROBE_EVENT_NAME).c_str());
    const DWORD code = ::GetLastError();
    if (descriptor) ::LocalFree(descriptor);
    if (!event) {
        log("Re-probe event " + std::string(REPROBE_EVENT_NAME) + " cannot be created: " + win32_error_text(code) +
                "; capabilities are probed again every 300 seconds",
            LogLevel::warn);
    }
    return event;
}

// Takes the re-probe event's wakes on a thread of its own, so that the line
// is written as soon as the event is set.
void reprobe_watcher(HANDLE event) {
    for (;;) {
        if (::WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) return;
        refresh_permissions_event.set();
        log("Received the re-probe event - will refresh capabilities", LogLevel::info);
    }
}

std::string computer_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1]{};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (::GetComputerNameW(name, &size)) return narrow(std::wstring_view(name, size));
    return get_env("COMPUTERNAME").value_or("");
}

// "10.0.19045": RtlGetVersion tells the truth where GetVersionExW gives a
// program without a manifest the version of Windows 8.
std::string version_text() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                    : nullptr;
    if (!fn || fn(&info) != 0) return "";
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
}

std::string machine_text() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "AMD64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "ARM64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "x86";
        default:
            return "";
    }
}

}  // namespace

namespace detail {

bool console_control(unsigned long control) {
    switch (control) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            request_exit();
            return true;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            request_exit();
            // The process ends when the handler returns: hold it while the
            // agent shuts down (its end ends this thread too).
            ::Sleep(CLOSE_WAIT_MS);
            return true;
        case CTRL_LOGOFF_EVENT:
            // Sent to services alone, for any user's logoff: not the agent's end.
            return true;
        default:
            return false;
    }
}

}  // namespace detail

void install_signal_handling() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::SetConsoleCtrlHandler(console_handler, TRUE);
        if (HANDLE event = create_reprobe_event()) std::thread(reprobe_watcher, event).detach();
    });
}

Json platform_uname() {
    Json j = Json::object();
    j["system"] = "Windows";
    j["node"] = computer_name();
    std::string release;
    if (const platform::WindowsRegistry* registry = platform::windows_registry()) {
        try {
            release = registry->release();
        } catch (const std::exception&) {
        }
    }
    j["release"] = release;
    j["version"] = version_text();
    j["machine"] = machine_text();
    // The processor type as the system names it ("Intel64 Family 6 Model
    // 158 Stepping 10, GenuineIntel").
    j["processor"] = get_env("PROCESSOR_IDENTIFIER").value_or("");
    return j;
}

double boot_time() { return system_clock().wall() - system_clock().boottime(); }

}  // namespace qv
