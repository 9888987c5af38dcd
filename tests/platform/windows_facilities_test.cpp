// The Windows facilities behind the user context, the handle count, the
// capability checks, the local policy's file check, NVML and PowerShell: on
// Windows (and under Wine) the real calls, checked against what the system
// says through other means; elsewhere the stand-ins that answer "not
// available".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/file_trust.h"
#include "platform/nvml.h"
#include "platform/powershell.h"
#include "platform/windows_facilities.h"
#include "platform/windows_handles.h"
#include "platform/windows_user.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "core/env.h"
#include "core/windows/windows_text.h"
#include "platform/windows/file_trust_acl.h"
#endif

namespace qv::platform {
namespace {

TEST(PowerShell, TheArgumentVector) {
    // One command text, passed whole: PowerShell parses it, no shell of ours.
    const std::string query = "Get-CimInstance -ClassName X | Select-Object A, \"B C\" | ConvertTo-Json -Compress";
    EXPECT_EQ(powershell_command(query),
              (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command", query}));
}

// Fans have no query on either system; temperatures none outside Windows
// (Windows reads its thermal zones: below).
TEST(WindowsFacilities, NoSensorQuery) {
    for (const char* kind : {"temperatures", "fans"}) {
        if (is_windows() && std::string(kind) == "temperatures") continue;
        SensorQuery q = windows_facilities().query_sensors(kind);
        EXPECT_EQ(q.status, SensorQuery::Status::unsupported) << kind;
        EXPECT_EQ(q.error, "sensors_" + std::string(kind) + " is not provided on this platform");
        EXPECT_EQ(q.groups, 0u);
    }
}

// The thermal zones' counter (Kelvin) as the temperatures query gives it.
TEST(WindowsFacilities, TemperaturesFromTheThermalZoneCounter) {
    using C = CounterInstances::Status;
    using S = SensorQuery::Status;
    struct Case {
        const char* what;
        CounterInstances zones;
        S status;
        std::string error;
        TemperatureGroups temperatures;
    };
    const std::vector<Case> cases = {
        {"two zones, in PDH's order, to two decimals",
         {C::ok, "", {{"\\_TZ.THM0", 300.0}, {"\\_TZ.CPUZ", 323.15}}},
         S::ok,
         "",
         {{"acpitz", {{"\\_TZ.THM0", 26.85}, {"\\_TZ.CPUZ", 50.0}}}}},
        {"a zone that reports 0 K and a _Total are left out",
         {C::ok, "", {{"_Total", 310.0}, {"\\_TZ.TZ00", 0.0}, {"\\_TZ.TZ01", 301.0}}},
         S::ok,
         "",
         {{"acpitz", {{"\\_TZ.TZ01", 27.85}}}}},
        {"no zone: no group", {C::ok, "", {}}, S::ok, "", {}},
        {"no counter: no query", {C::no_counter, "PdhAddEnglishCounter: The specified object was not found", {}},
         S::unsupported, "no thermal zone counter: PdhAddEnglishCounter: The specified object was not found", {}},
        {"a failed read", {C::failed, "PdhCollectQueryData: No data", {}}, S::failed, "PdhCollectQueryData: No data",
         {}},
    };
    for (const Case& c : cases) {
        SensorQuery q = thermal_zone_temperatures(c.zones);
        EXPECT_EQ(q.status, c.status) << c.what;
        EXPECT_EQ(q.error, c.error) << c.what;
        EXPECT_EQ(q.temperatures, c.temperatures) << c.what;
        EXPECT_EQ(q.groups, c.temperatures.size()) << c.what;
    }
}

TEST(NvmlLoader, AMissingLibraryIsAnAnswerNotAFailure) {
    const std::string name = is_windows() ? "qv-no-such-nvml.dll" : "libqv-no-such-nvml.so.1";
    auto lib = nvml::Library::open(name);
    ASSERT_TRUE(lib);
    EXPECT_FALSE(lib->loaded());
    EXPECT_EQ(lib->load_error().rfind(name, 0), 0u) << lib->load_error();
    if (is_windows()) {
        EXPECT_NE(lib->load_error().find("(error 126)"), std::string::npos) << lib->load_error();
    }
    EXPECT_EQ(lib->symbol("nvmlInit"), nullptr);
}

#ifndef _WIN32

TEST(WindowsFacilities, NoneOnThisSystem) {
    EXPECT_EQ(system_pdh(), nullptr);
    std::string error;
    EXPECT_FALSE(windows_facilities().wmi_client_available(error));
    EXPECT_EQ(error, "no WMI client on this platform");
    CommandResult r = system_powershell().run("Get-Date", 5);
    EXPECT_EQ(r.status, CommandResult::Status::not_found);
}

TEST(WindowsUserFacilities, TheStandIn) {
    const WindowsUserFacilities& user = windows_user_facilities();
    EXPECT_EQ(user.login_name(), std::nullopt);
    EXPECT_THROW(user.is_user_an_admin(), std::runtime_error);
    const char* saved = std::getenv("USERPROFILE");
    std::string old = saved ? saved : "";
    ::setenv("USERPROFILE", "C:\\Users\\alice", 1);
    EXPECT_EQ(user.user_profile_dir(), "C:\\Users\\alice");
    ::unsetenv("USERPROFILE");
    EXPECT_EQ(user.user_profile_dir(), std::getenv("HOME") ? std::getenv("HOME") : "");
    if (saved) ::setenv("USERPROFILE", old.c_str(), 1);
}

#else

bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::optional<std::string> env(const wchar_t* name) {
    wchar_t buffer[1024];
    DWORD n = ::GetEnvironmentVariableW(name, buffer, 1024);
    if (n == 0 || n >= 1024) return std::nullopt;
    return narrow(std::wstring_view(buffer, n));
}

// The login name and the profile are those the system gives every process in
// USERNAME and USERPROFILE; the administrator answer is the token's
// membership of the Administrators group (Wine's user is one).
TEST(WindowsUserFacilities, TheAccountOfThisProcess) {
    const WindowsUserFacilities& user = windows_user_facilities();
    auto login = user.login_name();
    ASSERT_TRUE(login);
    EXPECT_FALSE(login->empty());
    if (auto name = env(L"USERNAME")) {
        EXPECT_EQ(*login, *name);
    }

    const std::string profile = user.user_profile_dir();
    EXPECT_FALSE(profile.empty());
    if (auto var = env(L"USERPROFILE")) {
        EXPECT_EQ(profile, *var);
    }
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(widen(profile))));

    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size));
    BOOL member = FALSE;
    ASSERT_TRUE(::CheckTokenMembership(nullptr, sid, &member));
    EXPECT_EQ(user.is_user_an_admin(), member != FALSE);
    if (under_wine()) {
        EXPECT_TRUE(user.is_user_an_admin());
    }
}

// The user context the agent sends, built from these facilities.
TEST(WindowsUserFacilities, TheUserContextOfThisProcess) {
    const WindowsUserFacilities& user = windows_user_facilities();
    const std::string profile = user.user_profile_dir();
    const std::string program_data = "C:\\ProgramData\\quorvanta_agent";
    Json ctx = get_user_context(program_data, &user);
    std::vector<std::string> keys;
    for (const auto& [key, value] : ctx.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"username", "is_admin", "is_root", "is_user_install", "config_dir",
                                              "home_dir", "os_family"}));
    EXPECT_EQ(ctx["username"], *user.login_name());
    EXPECT_EQ(ctx["is_admin"], user.is_user_an_admin());
    EXPECT_EQ(ctx["is_root"], ctx["is_admin"]);
    EXPECT_EQ(ctx["is_user_install"], false);
    EXPECT_EQ(ctx["config_dir"], program_data);
    EXPECT_EQ(ctx["home_dir"], profile);
    EXPECT_EQ(ctx["os_family"], "windows");
    EXPECT_EQ(get_user_context(profile + "\\quorvanta_agent", &user)["is_user_install"], true);
}

// The profile comes from the shell, not from the variable: a changed
// USERPROFILE does not move it.
TEST(WindowsUserFacilities, TheProfileIsTheShells) {
    const WindowsUserFacilities& user = windows_user_facilities();
    const std::string profile = user.user_profile_dir();
    auto saved = env(L"USERPROFILE");
    ::SetEnvironmentVariableW(L"USERPROFILE", L"C:\\elsewhere");
    EXPECT_EQ(user.user_profile_dir(), profile);
    ::SetEnvironmentVariableW(L"USERPROFILE", saved ? widen(*saved).c_str() : nullptr);
}

constexpr PdhApi::Status NO_COUNTER = 0xC0000BB9;  // PDH_CSTATUS_NO_COUNTER
constexpr PdhApi::Status NO_OBJECT = 0xC0000BB8;   // PDH_CSTATUS_NO_OBJECT

// The handle count where the system has the counter (Windows); where it has
// not (Wine), adding it fails with a status and a query that still closes.
TEST(WindowsPdh, TheHandleCountCounterOrItsAbsence) {
    PdhApi* pdh = system_pdh();
    ASSERT_NE(pdh, nullptr);
    PdhApi::Handle query = 0, counter = 0;
    ASSERT_EQ(pdh->open_query(&query), PdhApi::SUCCESS);
    PdhApi::Status s = pdh->add_counter(query, HANDLE_COUNT_COUNTER, &counter);
    if (under_wine()) {
        EXPECT_TRUE(s == NO_COUNTER || s == NO_OBJECT) << std::hex << s;
    }
    if (s == PdhApi::SUCCESS) {
        ASSERT_EQ(pdh->collect_query_data(query), PdhApi::SUCCESS);
        std::int32_t value = 0;
        ASSERT_EQ(pdh->get_formatted_long(counter, &value), PdhApi::SUCCESS);
        EXPECT_GT(value, 0);
    } else {
        // The message of a failed status has no line break at its end.
        std::string message = pdh->status_message(s);
        if (!message.empty()) {
            EXPECT_NE(message.back(), '\n');
        }
    }
    EXPECT_EQ(pdh->close_query(query), PdhApi::SUCCESS);
}

// This system's thermal zones: a group of readings where the counter has
// zones (Windows on ACPI hardware), none on a host without any, and no query
// where the counter is missing (Wine).
TEST(WindowsFacilities, TheThermalZoneQueryOfThisSystem) {
    SensorQuery q = windows_facilities().query_sensors("temperatures");
    if (under_wine()) {
        EXPECT_EQ(q.status, SensorQuery::Status::unsupported) << q.error;
        EXPECT_EQ(q.error.rfind("no thermal zone counter: PdhAddEnglishCounter: ", 0), 0u) << q.error;
        return;
    }
    ASSERT_EQ(q.status, SensorQuery::Status::ok) << q.error;
    EXPECT_EQ(q.groups, q.temperatures.size());
    for (const auto& [group, readings] : q.temperatures) {
        EXPECT_EQ(group, THERMAL_ZONE_GROUP);
        for (const TemperatureReading& r : readings) EXPECT_GT(r.celsius, -273.15) << r.label;
    }
}

// A counter that Wine has as well: the English path is found and read.
TEST(WindowsPdh, AnEnglishCounterPathIsRead) {
    PdhApi* pdh = system_pdh();
    ASSERT_NE(pdh, nullptr);
    PdhApi::Handle query = 0, counter = 0;
    ASSERT_EQ(pdh->open_query(&query), PdhApi::SUCCESS);
    ASSERT_EQ(pdh->add_counter(query, "\\System\\System Up Time", &counter), PdhApi::SUCCESS);
    ASSERT_EQ(pdh->collect_query_data(query), PdhApi::SUCCESS);
    std::int32_t uptime = -1;
    EXPECT_EQ(pdh->get_formatted_long(counter, &uptime), PdhApi::SUCCESS);
    EXPECT_GE(uptime, 0);
    PdhApi::Handle missing = 0;
    EXPECT_NE(pdh->add_counter(query, "\\System\\No Such Counter Here", &missing), PdhApi::SUCCESS);
    EXPECT_EQ(pdh->close_query(query), PdhApi::SUCCESS);
}

TEST(WindowsFacilities, TheWmiClientIsPresent) {
    std::string error;
    EXPECT_TRUE(windows_facilities().wmi_client_available(error)) << error;
}

// PowerShell is found on the system's search path (powershell.exe, in the
// WindowsPowerShell folder) and run to its end within the time limit; Wine's
// PowerShell prints nothing and ends with 0.
TEST(WindowsFacilities, PowerShellRunsThroughTheCommandRunner) {
    EXPECT_NE(dynamic_cast<const CommandPowerShell*>(&system_powershell()), nullptr);
    CommandResult r = system_powershell().run("Write-Output 42", 30);
    ASSERT_TRUE(r.completed()) << r.error;
    EXPECT_EQ(r.returncode, 0) << r.err;
    if (!under_wine()) {
        EXPECT_EQ(r.out.substr(0, 2), "42") << r.out;
    }
}

// A scratch directory of the test's own in the temporary folder.
class ScratchDir {
public:
    ScratchDir() {
        wchar_t temp[MAX_PATH];
        DWORD n = ::GetTempPathW(MAX_PATH, temp);
        path_ = std::filesystem::path(std::wstring(temp, n)) /
                (L"qv-trust-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Creates a file and returns its path in UTF-8.
    std::string file(const std::wstring& name) const {
        auto p = path_ / name;
        HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create a scratch file");
        DWORD written = 0;
        ::WriteFile(h, "{}", 2, &written, nullptr);
        ::CloseHandle(h);
        return narrow(p.wstring());
    }
    std::string path() const { return narrow(path_.wstring()); }

private:
    std::filesystem::path path_;
};

// Replaces the file's access list with one written in SDDL.
void set_access(const std::string& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    DWORD rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(widen(path).c_str()), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, dacl, nullptr);
    ::LocalFree(sd);
    ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
}

// Wine keeps a file's access list as the Linux mode bits: what it can hold
// (this account, the system, everyone) is checked on real files.
TEST(FileTrust, TheAccessListOfAFile) {
    ScratchDir dir;
    const std::string file = dir.file(L"policy-Grüße.json");
    set_access(file, L"D:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FA;;;OW)(A;;FR;;;WD)");
    EXPECT_EQ(untrusted_writers(file), std::nullopt);
    set_access(file, L"D:P(A;;FA;;;BA)(A;;FW;;;WD)");
    EXPECT_EQ(untrusted_writers(file), "writable by everyone");
}

// The judgement over owners and access lists Wine cannot store on a file,
// built in memory from SDDL.
TEST(FileTrust, OwnersAndAccessLists) {
    PSID self = nullptr;
    ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-21-1-2-3-1001", &self));
    struct Case {
        const wchar_t* sddl;
        std::optional<std::string> want;  // "~text": the answer contains text
    };
    const Case cases[] = {
        {L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;BU)", std::nullopt},
        {L"O:SYD:P(A;;FA;;;S-1-5-21-1-2-3-1001)", std::nullopt},  // this account may write
        {L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;BA)", std::nullopt},  // this account owns it
        {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;;FR;;;WD)", std::nullopt},
        // Denying entries and entries for children grant nothing here.
        {L"O:BAD:P(A;;FA;;;BA)(D;;FA;;;WD)(A;OICIIO;FA;;;BU)", std::nullopt},
        {L"O:BAD:P(A;;FA;;;BA)(A;;FW;;;WD)", "writable by everyone"},
        {L"O:BA", "writable by everyone"},  // no access list at all
        {L"O:BAD:P(A;;FA;;;BA)(A;;0x2;;;BU)", "~writable by BUILTIN\\Users (S-1-5-32-545)"},  // FILE_WRITE_DATA
        {L"O:BAD:P(A;;0x4;;;S-1-5-21-1-2-3-1002)", "~S-1-5-21-1-2-3-1002"},                     // FILE_APPEND_DATA
        {L"O:BAD:P(A;;WD;;;AU)", "~S-1-5-11"},  // may rewrite the list itself
        {L"O:BAD:P(A;;GA;;;AU)", "~S-1-5-11"},
        {L"O:BUD:P(A;;FA;;;BA)", "~owned by BUILTIN\\Users (S-1-5-32-545)"},
        {L"O:S-1-5-21-1-2-3-1002D:P(A;;FA;;;BA)", "owned by S-1-5-21-1-2-3-1002"},  // no name for it
    };
    for (const auto& c : cases) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr))
            << narrow(c.sddl);
        PSID owner = nullptr;
        BOOL defaulted = FALSE, present = FALSE;
        PACL dacl = nullptr;
        ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
        ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
        auto got = detail::untrusted_writers_of(owner, present ? dacl : nullptr, self);
        if (!c.want) {
            EXPECT_EQ(got, std::nullopt) << narrow(c.sddl) << ": " << got.value_or("");
        } else if (c.want->front() == '~') {
            ASSERT_TRUE(got) << narrow(c.sddl);
            EXPECT_NE(got->find(c.want->substr(1)), std::string::npos) << narrow(c.sddl) << ": " << *got;
        } else {
            EXPECT_EQ(got, c.want) << narrow(c.sddl);
        }
        ::LocalFree(sd);
    }
    ::LocalFree(self);
}

TEST(FileTrust, WhatIsNotAPlainReadableFile) {
    ScratchDir dir;
    EXPECT_EQ(untrusted_writers(dir.path()), "not a regular file");
    auto missing = untrusted_writers(dir.path() + "\\missing.json");
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("(error 2)"), std::string::npos) << *missing;
}

// NVML's stand-in of the tests, loaded by LoadLibraryW and its entry points
// found by GetProcAddress.
TEST(NvmlLoader, TheTestLibrary) {
    std::string found;
    for (const char* rel : {"/test_libs/fake_nvml.dll", "/fake_nvml.dll"}) {
        std::string p = std::string(QV_BINARY_DIR) + rel;
        if (!p.empty() && p[0] == '/') p = "Z:" + p;  // the Linux side of Wine's drives
        if (std::filesystem::exists(std::filesystem::path(widen(p)))) found = p;
    }
    if (found.empty()) GTEST_SKIP() << "fake_nvml.dll was not built";
    auto lib = nvml::Library::open(found);
    ASSERT_TRUE(lib->loaded()) << lib->load_error();
    EXPECT_EQ(lib->init(), nvml::SUCCESS);
    unsigned int count = 0;
    EXPECT_EQ(lib->device_get_count(&count), nvml::SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(lib->shutdown(), nvml::SUCCESS);
    EXPECT_EQ(lib->error_string(9), "Driver Not Loaded");
}

#endif

}  // namespace
}  // namespace qv::platform
