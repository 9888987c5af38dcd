// The process list of Windows: a Toolhelp snapshot for the list, parents,
// names and thread counts; per process, a handle with limited query rights
// for its times, memory and owner. A process that has ended is skipped; one
// that refuses the handle is listed with null for what the handle gives.
#include "host/processes.h"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <sddl.h>

#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "core/windows/win32_error.h"
#include "core/windows/windows_text.h"

namespace qv {
namespace {

constexpr double HUNDRED_NS = 1e-7;

std::uint64_t ticks_of(FILETIME t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// Closes the handle at scope exit. Null and INVALID_HANDLE_VALUE are accepted as nothing to close,
// so a refused OpenProcess needs no special case. Do not copy one: both copies would close the
// same handle.
struct HandleCloser {
    HANDLE h;
    ~HandleCloser() {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

// "DOMAIN\user" of SIDs, remembered: the look-up may ask a domain controller.
class AccountNames {
public:
    // The SID's text form is the key. A failed look-up is remembered as well, so an account that
    // cannot be resolved is asked for once and stays nullopt from then on.
    std::optional<std::string> name(PSID sid) {
        LPWSTR text = nullptr;
        std::string key;
        if (::ConvertSidToStringSidW(sid, &text)) {
            key = narrow(text);
            ::LocalFree(text);
            auto it = names_.find(key);
            if (it != names_.end()) return it->second;
        }
        wchar_t user[256], domain[256];
        DWORD user_len = 256, domain_len = 256;
        SID_NAME_USE use;
        std::optional<std::string> found;
        if (::LookupAccountSidW(nullptr, sid, user, &user_len, domain, &domain_len, &use)) {
            // An account without a domain is given as the bare user name, without a leading
            // backslash.
            found = domain_len > 0 ? narrow(domain) + "\\" + narrow(user) : narrow(user);
        }
        // Without a text form there is no key, and the result is returned but not kept.
        if (!key.empty()) names_[key] = found;
        return found;
    }

private:
    std::unordered_map<std::string, std::optional<std::string>> names_;
};

std::optional<std::string> owner_of(HANDLE process, AccountNames& accounts) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
    HandleCloser close_token{token};
    // Holds the TOKEN_USER and the SID it points to, so it must live until name() has returned.
    unsigned char buffer[256];
    DWORD length = 0;
    if (!::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length)) return std::nullopt;
    return accounts.name(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

// The last sample of one process: created tells a reused process ID from the same process, busy is
// user plus system seconds, timer is when it was taken, and seen is the generation that stored it.
struct Previous {
    std::uint64_t created;
    double busy;
    double timer;
    std::uint64_t seen;
};

// State kept between calls. The mutex guards all of it, including the account names, which have no
// lock of their own.
struct Table {
    std::mutex mutex;
    std::unordered_map<DWORD, Previous> previous;
    std::uint64_t generation = 0;
    AccountNames accounts;
};

// A clock that setting the system time does not move, so the interval between two samples stays
// true.
double monotonic_seconds() {
    LARGE_INTEGER now, frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

Json processes() {
    static Table table;
    std::lock_guard lock(table.mutex);

    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        throw std::system_error(errno_from_win32(::GetLastError()), std::generic_category(),
                                "CreateToolhelp32Snapshot");
    HandleCloser close_snapshot{snapshot};

    MEMORYSTATUSEX memory{};
    memory.dwLength = sizeof memory;
    // Zero marks an unknown total and makes memory_percent null below, which also avoids a
    // division by zero.
    const double total_memory = ::GlobalMemoryStatusEx(&memory) ? static_cast<double>(memory.ullTotalPhys) : 0.0;

    // Advanced only after the snapshot has succeeded, so a failed call leaves the earlier samples
    // as they were.
    ++table.generation;
    Json result = Json::array();
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        const DWORD pid = entry.th32ProcessID;
        // ID 0 is the idle process, which cannot be opened.
        if (pid == 0) continue;
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        // With any other error, such as denied access, process stays null and the record is built
        // from the snapshot alone.
        if (!process && ::GetLastError() == ERROR_INVALID_PARAMETER) continue;  // ended since the snapshot
        HandleCloser close_process{process};

        Json rec(Json::value_t::object);
        auto& obj = rec.get_ref<Json::object_t&>();
        obj.reserve(9);
        obj.emplace_back("pid", static_cast<std::int64_t>(pid));
        obj.emplace_back("ppid", static_cast<std::int64_t>(entry.th32ParentProcessID));
        obj.emplace_back("name", narrow(entry.szExeFile));

        FILETIME created{}, exited{}, kernel{}, user{};
        const bool have_times = process && ::GetProcessTimes(process, &created, &exited, &kernel, &user);
        if (have_times) {
            // A process that has ended keeps its handle's answers; it is gone.
            DWORD code = 0;
            // The unfinished record is dropped here, and since its sample is not renewed, the
            // sweep at the end forgets the process.
            if (::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) continue;
        }
        std::optional<std::string> owner;
        if (process) owner = owner_of(process, table.accounts);
        if (owner)
            obj.emplace_back("username", std::move(*owner));
        else
            obj.emplace_back("username", nullptr);

        PROCESS_MEMORY_COUNTERS counters{};
        if (process && total_memory > 0 && ::K32GetProcessMemoryInfo(process, &counters, sizeof counters))
            obj.emplace_back("memory_percent", static_cast<double>(counters.WorkingSetSize) / total_memory * 100);
        else
            obj.emplace_back("memory_percent", nullptr);

        if (have_times) {
            const double user_s = static_cast<double>(ticks_of(user)) * HUNDRED_NS;
            const double system_s = static_cast<double>(ticks_of(kernel)) * HUNDRED_NS;
            const double timer = monotonic_seconds();
            // Windows reuses process IDs, so the creation time serves as the identity.
            const std::uint64_t id = ticks_of(created);
            double percent = 0.0;
            // Inserts only when the ID is new; otherwise the old sample stays in place for the
            // comparison. A new process reports 0.0, having no interval yet.
            auto [it, fresh] = table.previous.try_emplace(pid, Previous{id, user_s + system_s, timer, table.generation});
            if (!fresh) {
                if (it->second.created == id) {
                    const double delta_time = timer - it->second.timer;
                    // Going from 10.0 to 10.5 busy seconds within 2 s gives 25.0. The figure is
                    // not divided by the number of processors, so two fully used ones read about
                    // 200.
                    if (delta_time > 0) percent = round1((user_s + system_s - it->second.busy) / delta_time * 100);
                    if (percent < 0) percent = 0.0;
                }
                // Also done when the ID now belongs to another process, which thus gets its own
                // starting point.
                it->second = Previous{id, user_s + system_s, timer, table.generation};
            }
            obj.emplace_back("cpu_percent", percent);
            obj.emplace_back("cpu_times", Json::array({user_s, system_s, 0.0, 0.0}));
        } else {
            obj.emplace_back("cpu_percent", nullptr);
            obj.emplace_back("cpu_times", nullptr);
        }
        obj.emplace_back("num_threads", static_cast<std::int64_t>(entry.cntThreads));
        obj.emplace_back("status", "running");
        result.push_back(std::move(rec));
    }

    // Forget processes that were not seen in this cycle.
    for (auto it = table.previous.begin(); it != table.previous.end();) {
        // A process whose times could not be read in this cycle is dropped too, as seen is set
        // only along with the times; it starts again at 0.0. Erasing returns the next iterator,
        // hence no increment.
        if (it->second.seen != table.generation) it = table.previous.erase(it);
        else ++it;
    }
    return result;
}

}  // namespace qv
