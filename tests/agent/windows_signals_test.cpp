// needs: windows
// The Windows part of the agent's signal handling, under Windows or Wine:
// the console's control events end the agent as SIGTERM does (the handler
// called as the system calls it; a real Ctrl+C through the console is
// scripts/windows-e2e.sh's upload run, which Wine ends with one: Wine 8's
// GenerateConsoleCtrlEvent reaches no handler in a test program), the named
// re-probe event asks for a capability refresh as SIGHUP does, and the
// uname fields come from the system. Windows only
// (tests/agent/shutdown_test.cpp covers the signals elsewhere).
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/windows/signals.h"
#include "core/deadline.h"
#include "core/windows/windows_text.h"
#include "support/log_capture.h"

namespace qv {
namespace {

// The exit request is the process's: every case leaves it cleared.
struct ExitCleared {
    ExitCleared() { exit_event.clear(); }
    ~ExitCleared() { exit_event.clear(); }
};

bool wait_for(const Event& event, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!event.is_set()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(WindowsConsoleControl, EndingEventsSetTheExitEventALogoffDoesNot) {
    const struct {
        DWORD control;
        bool handled;
        bool ends;
    } cases[] = {
        {CTRL_C_EVENT, true, true},
        {CTRL_BREAK_EVENT, true, true},
        // Sent to services for any user's logoff.
        {CTRL_LOGOFF_EVENT, true, false},
        // Not ours: the next handler (the system's) decides.
        {12345, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("control " + std::to_string(c.control));
        ExitCleared cleared;
        EXPECT_EQ(detail::console_control(c.control), c.handled);
        EXPECT_EQ(exit_event.is_set(), c.ends);
    }
}

TEST(WindowsConsoleControl, CloseAndShutdownSetTheExitEventAndHoldTheProcessForItsEnd) {
    for (DWORD control : {DWORD{CTRL_CLOSE_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}}) {
        SCOPED_TRACE("control " + std::to_string(control));
        ExitCleared cleared;
        const auto started = std::chrono::steady_clock::now();
        std::thread handler([control] { EXPECT_TRUE(detail::console_control(control)); });
        // The exit is asked for at once...
        EXPECT_TRUE(wait_for(exit_event, 1.0));
        handler.join();
        // ...and the handler returns (whereupon the system ends the process)
        // only after the time the agent has for its orderly end.
        const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_GE(held, 4.0);
        EXPECT_LT(held, 5.0);
    }
}

TEST(WindowsReprobeEvent, SettingTheNamedEventRequestsARefreshAndLogsItsLine) {
    test::LogLines logs(LogLevel::info);
    install_signal_handling();
    refresh_permissions_event.clear();
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, widen(REPROBE_EVENT_NAME).c_str());
    ASSERT_NE(event, nullptr) << "the agent's named event is not there: " << ::GetLastError();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(::SetEvent(event));
        EXPECT_TRUE(wait_for(refresh_permissions_event, 5.0));
        refresh_permissions_event.clear();
    }
    ::CloseHandle(event);
    // One line per request, written as soon as the event was noticed.
    std::size_t lines = 0;
    for (const auto& line : logs.lines())
        if (line.find("Received the re-probe event - will refresh capabilities") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 2u);
    EXPECT_FALSE(exit_event.is_set());
}

TEST(WindowsUname, FieldsComeFromTheSystem) {
    Json u = platform_uname();
    EXPECT_EQ(u["system"], "Windows");
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1]{};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(::GetComputerNameW(name, &size));
    EXPECT_EQ(u["node"], narrow(std::wstring_view(name, size)));
    // "major.minor.build", as RtlGetVersion gives it (Wine: 6.1.7601).
    EXPECT_TRUE(std::regex_match(u["version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)"))) << u.dump();
    EXPECT_FALSE(u["release"].get<std::string>().empty()) << u.dump();
    EXPECT_EQ(u["machine"], "AMD64");
    // The boot lies in the past, after 2000.
    EXPECT_LT(boot_time(), static_cast<double>(std::time(nullptr)));
    EXPECT_GT(boot_time(), 946684800.0);
}

}  // namespace
}  // namespace qv
