// needs: service-manager
// The agent as a service: its rotating log file and the exit report (every
// system), and on Windows the service itself, run by the Service Control
// Manager: this test program registers itself as a service whose body is a
// stand-in of the agent (ServiceChild below), starts and stops it and reads
// its reports and its log file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/service.h"
#include "core/debug.h"
#include "core/deadline.h"
#include "core/env.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "agent/windows/service_detail.h"
#include "core/windows/windows_text.h"
#endif

namespace qv {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool exists(const std::string& path) {
    return std::filesystem::exists(std::filesystem::path(std::u8string(path.begin(), path.end())));
}

std::string line_of(char c, std::size_t length) { return std::string(length - 1, c) + "\n"; }

TEST(RotatingLogFile, KeepsEveryLineAcrossRotationsAndStaysWithinTwiceTheBound) {
    test::TempDir dir;
    const std::string path = dir / "agent.log";
    RotatingLogFile log(path, 100);
    // 40-byte lines: two fit, the third rotates.
    const std::vector<std::string> lines = {line_of('a', 40), line_of('b', 40), line_of('c', 40),
                                            line_of('d', 40), line_of('e', 40)};
    for (const auto& l : lines) ASSERT_TRUE(log.write(l));
    // a b -> rotated; c d -> rotated (replacing a b); e current.
    EXPECT_EQ(read_file(path), lines[4]);
    EXPECT_EQ(read_file(path + ".1"), lines[2] + lines[3]);
    EXPECT_FALSE(exists(path + ".2"));
}

TEST(RotatingLogFile, CountsWhatAnEarlierRunLeftAndTakesAnOversizedTextWhole) {
    test::TempDir dir;
    const std::string path = dir.write("agent.log", line_of('o', 90));
    {
        // A restart appends; the 90 bytes already there count towards the bound.
        RotatingLogFile log(path, 100);
        ASSERT_TRUE(log.write(line_of('n', 20)));
        EXPECT_EQ(read_file(path + ".1"), line_of('o', 90));
        EXPECT_EQ(read_file(path), line_of('n', 20));
        // Larger than the bound: rotated out of the way, then written whole
        // into the empty file, never cut.
        ASSERT_TRUE(log.write(line_of('x', 150)));
        EXPECT_EQ(read_file(path), line_of('x', 150));
        EXPECT_EQ(read_file(path + ".1"), line_of('n', 20));
    }
    RotatingLogFile again(path, 1000);
    ASSERT_TRUE(again.write(line_of('y', 10)));
    EXPECT_EQ(read_file(path), line_of('x', 150) + line_of('y', 10));
}

TEST(RotatingLogFile, AFileThatCannotBeOpenedFailsTheWriteAndTheNextWriteTriesAgain) {
    test::TempDir dir;
    const std::string path = dir / "later/agent.log";
    RotatingLogFile log(path, 100);
    EXPECT_FALSE(log.write("lost\n"));
    dir.mkdir("later");
    EXPECT_TRUE(log.write("kept\n"));
    EXPECT_EQ(read_file(path), "kept\n");
}

TEST(ServiceEnd, StatusAndStopRequestGiveTheReportAndWhetherTheRecoveryRestarts) {
    struct Case {
        int status;
        bool stop_requested;
        ServiceEnd expected;
    };
    const Case cases[] = {
        // The stop the service manager asked for: stopped, code 0.
        {0, true, {true, 0, 0}},
        // A dry run's end: stopped, nothing to restart.
        {0, false, {true, 0, 0}},
        // TOKEN missing or unusable: stopped with the code, never restarted.
        {2, false, {true, SERVICE_SPECIFIC_ERROR, 2}},
        {2, true, {true, SERVICE_SPECIFIC_ERROR, 2}},
        // A failure during a requested stop is reported, not restarted.
        {1, true, {true, SERVICE_SPECIFIC_ERROR, 1}},
        // A failure of its own: no stopped report, so the recovery restarts it.
        {1, false, {false, SERVICE_SPECIFIC_ERROR, 1}},
        {3, false, {false, SERVICE_SPECIFIC_ERROR, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << (c.stop_requested ? " after a stop" : ""));
        ServiceEnd end = detail::service_end(c.status, c.stop_requested);
        EXPECT_EQ(end.report_stopped, c.expected.report_stopped);
        EXPECT_EQ(end.win32_exit_code, c.expected.win32_exit_code);
        EXPECT_EQ(end.service_exit_code, c.expected.service_exit_code);
    }
}

TEST(RunAsService, FromAConsoleReturnsAtOnceWithoutRunningTheBody) {
    bool ran = false;
    auto start = std::chrono::steady_clock::now();
    auto status = run_as_service([&] {
        ran = true;
        return 0;
    });
    EXPECT_FALSE(status.has_value());
    EXPECT_FALSE(ran);
    // At once: the dispatcher's refusal, not a wait for a service manager
    // (a generous bound: a loaded machine under Wine is slow to answer).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

#ifdef _WIN32

// --- Windows: the configuration directory's access ------------------------------

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "?";
    std::string out = narrow(text);
    ::LocalFree(text);
    return out;
}

bool under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// A protected DACL (nothing inherited from ProgramData, where Users may
// read) that allows full control to LocalSystem and the Administrators
// group, inherited by files and folders, and nothing to anyone else.
void expect_service_and_administrators_only(PSECURITY_DESCRIPTOR sd) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    ASSERT_NE(dacl, nullptr);
    std::vector<std::string> trustees;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
        EXPECT_EQ(allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        trustees.push_back(sid_text(&allowed->SidStart));
    }
    EXPECT_EQ(trustees, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544"}));
}

TEST(RestrictConfigDir, CreatesTheDirectoryWithAccessForSystemAndAdministratorsOnly) {
    // The descriptor the directory is given.
    PSECURITY_DESCRIPTOR built = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(detail::CONFIG_DIR_SDDL, SDDL_REVISION_1,
                                                                       &built, nullptr));
    expect_service_and_administrators_only(built);
    ::LocalFree(built);

    test::TempDir dir;
    const std::string conf = dir / "quorvanta_agent";
    ASSERT_EQ(detail::restrict_config_dir(conf), "");
    ASSERT_TRUE(std::filesystem::is_directory(conf));
    // A second start finds it in place.
    ASSERT_EQ(detail::restrict_config_dir(conf), "");

    // What the file system keeps. Wine keeps a file's access as its Unix
    // mode bits (owner, SYSTEM and Everyone only): there the descriptor
    // above and the call's success are the check.
    PSECURITY_DESCRIPTOR kept = nullptr;
    std::wstring wide = widen(conf);
    ASSERT_EQ(::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      nullptr, nullptr, &kept),
              static_cast<DWORD>(ERROR_SUCCESS));
    if (!under_wine()) expect_service_and_administrators_only(kept);
    ::LocalFree(kept);
}

// --- Windows: the service under the Service Control Manager ----------------------

// The stand-in's settings, from the service's command line: its directory
// (configuration and log) and what it does.
std::string command_line_value(const std::wstring& name) {
    std::wstring line = ::GetCommandLineW();
    auto at = line.find(name + L"=");
    if (at == std::wstring::npos) return "";
    auto start = at + name.size() + 1;
    auto end = line.find(L' ', start);
    return narrow(line.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
}

// Run by the service manager only (disabled in ordinary runs): a stand-in of
// the agent's body. "run": waits for the exit request, takes 3 s to shut down
// and ends with status 3; "token": ends at once with status 2.
TEST(ServiceChild, DISABLED_StandIn) {
    const std::string dir = command_line_value(L"--qv-service-dir");
    const std::string mode = command_line_value(L"--qv-service-mode");
    if (dir.empty()) GTEST_SKIP() << "started outside the service manager";
    // As an administrator's CONFIG_DIR would: the service keeps it.
    ::_putenv_s("CONFIG_DIR", dir.c_str());
    set_config_dir(dir);
    auto status = run_as_service([&] {
        log("stand-in started", LogLevel::info);
        if (mode == "token") {
            log("TOKEN file is missing", LogLevel::error);
            return 2;
        }
        exit_event.wait(60);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        log("quorvanta agent shutting down. Please wait...", LogLevel::info);
        return 3;
    });
    std::fflush(stdout);
    std::_Exit(status ? *status : 99);
}

class ServiceManagerTest : public testing::Test {
protected:
    void SetUp() override {
        scm_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!scm_) GTEST_SKIP() << "no administrator access to the service manager";
    }
    void TearDown() override {
        if (service_) {
            SERVICE_STATUS st{};
            ::ControlService(service_, SERVICE_CONTROL_STOP, &st);
            wait_for(SERVICE_STOPPED, 10);
            ::DeleteService(service_);
            ::CloseServiceHandle(service_);
        }
        if (scm_) ::CloseServiceHandle(scm_);
    }

    // Registers this program as the service `name`, running the stand-in in
    // `mode` with its files in the test's directory.
    void create(const std::string& name, const std::string& mode) {
        wchar_t exe[MAX_PATH];
        ASSERT_GT(::GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
        std::wstring command = L"\"" + std::wstring(exe) +
                               L"\" --gtest_also_run_disabled_tests --gtest_filter=ServiceChild.DISABLED_StandIn"
                               L" --qv-service-dir=" +
                               widen(dir_.path()) + L" --qv-service-mode=" + widen(mode);
        std::wstring wide_name = widen(name);
        ::SC_HANDLE old = ::OpenServiceW(scm_, wide_name.c_str(), SERVICE_ALL_ACCESS);
        if (old) {
            ::DeleteService(old);
            ::CloseServiceHandle(old);
        }
        service_ = ::CreateServiceW(scm_, wide_name.c_str(), wide_name.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service_, nullptr) << "CreateServiceW: " << ::GetLastError();
    }

    SERVICE_STATUS_PROCESS query() {
        SERVICE_STATUS_PROCESS st{};
        DWORD needed = 0;
        ::QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed);
        return st;
    }

    // Polls until the service is in `state`; notes the stop-pending reports
    // seen on the way.
    bool wait_for(DWORD state, double seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            SERVICE_STATUS_PROCESS st = query();
            if (st.dwCurrentState == SERVICE_STOP_PENDING) {
                max_checkpoint_ = std::max(max_checkpoint_, st.dwCheckPoint);
                if (st.dwWaitHint == 0) stop_pending_without_hint_ = true;
            }
            last_ = st;
            if (st.dwCurrentState == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    std::string log_text() { return read_file(dir_ / SERVICE_LOG_FILE); }

    // StartServiceW, tried again while the service database is locked (a
    // service of another program starting at the same moment) or after a
    // start that timed out; the last error code when it keeps failing.
    DWORD start_service() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (::StartServiceW(service_, 0, nullptr)) return ERROR_SUCCESS;
            const DWORD code = ::GetLastError();
            // Locked, or a start that timed out on a loaded machine (Wine's
            // service manager waits about 10 s for the process to connect).
            const bool again = code == ERROR_SERVICE_DATABASE_LOCKED || code == ERROR_SERVICE_REQUEST_TIMEOUT;
            if (!again || std::chrono::steady_clock::now() >= until) return code;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    bool wait_for_log(const std::string& text, double seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (log_text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    test::TempDir dir_;
    ::SC_HANDLE scm_ = nullptr;
    ::SC_HANDLE service_ = nullptr;
    SERVICE_STATUS_PROCESS last_{};
    DWORD max_checkpoint_ = 0;
    bool stop_pending_without_hint_ = false;
};

TEST_F(ServiceManagerTest, StopIsReportedWithWaitHintsUntilTheShutdownEndsAndItsStatusIsTheExitCode) {
    create("qv-service-test-stop", "run");
    ASSERT_EQ(start_service(), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(wait_for(SERVICE_RUNNING, 20)) << "state " << last_.dwCurrentState;
    EXPECT_EQ(last_.dwControlsAccepted & (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN),
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN));
    ASSERT_TRUE(wait_for_log("stand-in started", 20)) << log_text();

    SERVICE_STATUS st{};
    ASSERT_TRUE(::ControlService(service_, SERVICE_CONTROL_STOP, &st)) << ::GetLastError();
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_GT(st.dwWaitHint, 0u);
    ASSERT_TRUE(wait_for(SERVICE_STOPPED, 30)) << "state " << last_.dwCurrentState;
    // The 3 s shutdown: the handler's report and at least one more with the
    // next check point, each with a wait hint.
    EXPECT_GE(max_checkpoint_, 2u);
    EXPECT_FALSE(stop_pending_without_hint_);
    EXPECT_EQ(last_.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(last_.dwServiceSpecificExitCode, 3u);

    // Every line, in order, in the log file.
    std::string text = log_text();
    auto started = text.find("stand-in started");
    auto requested = text.find("Service manager requested stop");
    auto shutdown = text.find("quorvanta agent shutting down. Please wait...");
    ASSERT_NE(started, std::string::npos) << text;
    ASSERT_NE(requested, std::string::npos) << text;
    ASSERT_NE(shutdown, std::string::npos) << text;
    EXPECT_LT(started, requested);
    EXPECT_LT(requested, shutdown);
}

TEST_F(ServiceManagerTest, AMissingTokenStopsTheServiceWithExitCode2) {
    create("qv-service-test-token", "token");
    ASSERT_EQ(start_service(), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(wait_for(SERVICE_STOPPED, 30)) << "state " << last_.dwCurrentState;
    EXPECT_EQ(last_.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(last_.dwServiceSpecificExitCode, 2u);
    EXPECT_NE(log_text().find("TOKEN file is missing"), std::string::npos) << log_text();
}

#endif  // _WIN32

}  // namespace
}  // namespace qv
