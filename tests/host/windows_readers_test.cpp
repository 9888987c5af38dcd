// needs: windows
// The Win32 readers of the host's statistics, each against an independent
// view of the same machine: the Linux files that Wine passes through
// (Z:\proc\...), Wine's own tools (netstat, ipconfig) through the command
// runner, and objects the test makes itself (a suspended child process,
// listening sockets). Windows only.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/subprocess_utils.h"
#include "core/text.h"
#include "core/windows/windows_text.h"
#include "host/cpu.h"
#include "host/fans.h"
#include "host/windows/files.h"
#include "host/io.h"
#include "host/memory.h"
#include "host/network.h"
#include "host/partitions.h"
#include "host/ping.h"
#include "host/ports.h"
#include "host/processes.h"
#include "host/temperatures.h"
#include "support/fake_pdh.h"
#include "support/log_capture.h"

namespace qv {
namespace {

// A Linux file as Wine shows it on drive Z:; empty when there is none (not
// under Wine).
std::string linux_file(const std::string& path) {
    // A file that cannot be opened leaves the stream failed and the text empty, so callers cannot
    // tell a missing file from an empty one and treat both as "no Linux side".
    std::ifstream in("Z:" + path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The keys come back in iteration order, so comparing them with a vector pins the order of the
// fields as well as their names.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// ------------------------------------------------------------------ CPU

TEST(WindowsCpu, CountAndRecordsMatchTheMachine) {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    const Json count = cpu_count();
    ASSERT_TRUE(count.is_number_integer());
    EXPECT_EQ(count.get<int>(), static_cast<int>(info.dwNumberOfProcessors));
    // Under Wine: the Linux side's online CPUs, one "cpuN" line each.
    const std::string stat = linux_file("/proc/stat");
    if (!stat.empty()) {
        int lines = 0;
        for_each_line(stat, [&](std::string_view line) {
            // The digit check leaves out the summary line: "cpu0 ..." has '0' at index 3 and
            // counts, while "cpu  ..." has a space there and does not.
            if (line.size() > 3 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9') ++lines;
        });
        EXPECT_EQ(count.get<int>(), lines);
    }

    // This earlier reading comes before the load starts, so the second one is expected to reflect
    // the busy interval between them.
    const Json first = cpu_data();
    // Keep one CPU busy for a while: the next reading must show it.
    std::atomic<bool> stop{false};
    // No fatal assertion may stand between here and the join: it would return from the test with
    // the thread still joinable, and destroying such a thread terminates the process.
    std::thread spin([&] {
        // The volatile counter makes each addition a real memory access, which keeps the loop body
        // from being optimised away.
        volatile unsigned long x = 0;
        while (!stop) x = x + 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The reading is taken while the thread still spins; stopping it first would let idle time
    // into the measured interval.
    const Json second = cpu_data();
    stop = true;
    spin.join();

    for (const Json* data : {&first, &second}) {
        // One record per CPU is required in both readings, so a CPU missing from the first is
        // noticed too.
        ASSERT_EQ(data->size(), static_cast<std::size_t>(count.get<int>()));
        for (const auto& cpu : *data) {
            EXPECT_EQ(keys_of(cpu), (std::vector<std::string>{"percentage", "user", "system", "idle", "interrupt", "dpc"}));
            for (const auto& [key, value] : cpu.items()) {
                // Each field is bounded on its own; nothing here requires the fields of one CPU to
                // add up to 100.
                EXPECT_GE(value.get<double>(), 0.0) << key;
                EXPECT_LE(value.get<double>(), 100.0) << key;
            }
        }
    }
    // One thread spinning keeps about one CPU's worth busy, wherever the
    // scheduler puts it.
    double busy = 0;
    // A thread that moves between two CPUs may show as 50 on each, so no single CPU need look
    // busy. The sum is still about 100, and the threshold of 60 leaves room for a loaded machine.
    for (const auto& cpu : second) busy += cpu["percentage"].get<double>();
    EXPECT_GT(busy, 60.0) << second.dump();
}

TEST(WindowsCpu, UsageIsCumulativeSecondsThatNeverGoBack) {
    const Json a = cpu_usage();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Json b = cpu_usage();
    // The sizes must agree before the loop, because it uses one index for both readings.
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    double total_a = 0, total_b = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Five fields are asserted before they are indexed, so a short record ends the test
        // instead of being read past its end.
        ASSERT_EQ(a[i].size(), 5u);
        for (std::size_t f = 0; f < 5; ++f) {
            // The values are floating-point seconds; the 1e-6 allows for rounding when a counter
            // has not moved between the readings.
            EXPECT_LE(a[i][f].get<double>(), b[i][f].get<double>() + 1e-6) << i << "/" << f;
            total_a += a[i][f].get<double>();
            total_b += b[i][f].get<double>();
        }
    }
    // Records made up of zeros would pass the comparison above, so some time must have been
    // counted.
    EXPECT_GT(total_a, 0.0);
    // The machine's uptime bounds each CPU's user + system + idle.
    const double uptime = static_cast<double>(::GetTickCount64()) / 1000.0;
    // The slack is 5 percent plus one second: an uptime of 1000 s allows a sum of up to 1051 s.
    // Fields 3 and 4 are left out of the sum.
    for (const auto& cpu : b)
        EXPECT_LE(cpu[0].get<double>() + cpu[1].get<double>() + cpu[2].get<double>(), uptime * 1.05 + 1) << b.dump();
}

// ------------------------------------------------------------------ memory

std::int64_t meminfo_bytes(const std::string& text, std::string_view key) {
    // The result stays -1 when no line starts with the key or its value does not parse. A line
    // "SwapTotal: 2048 kB" splits into "2048" and "kB" after the key, and 2048 * 1024 gives
    // 2097152 bytes. Callers pass the key with its colon, so that a longer name with the same
    // beginning does not match.
    std::int64_t out = -1;
    for_each_line(text, [&](std::string_view line) {
        // substr clamps to the end of the line, so a line shorter than the key just compares
        // unequal.
        if (line.substr(0, key.size()) != key) return;
        auto fields = split_ws(line.substr(key.size()));
        if (!fields.empty())
            if (auto v = parse_int64(fields[0])) out = *v * 1024;
    });
    return out;
}

TEST(WindowsMemory, TotalsAgreeWithTheSystemAndTheLinuxSide) {
    const Json m = memory();
    EXPECT_EQ(keys_of(m), (std::vector<std::string>{"total", "available", "percent", "used", "free"}));
    MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx fails unless the structure's size is filled in before the call.
    status.dwLength = sizeof status;
    ASSERT_TRUE(::GlobalMemoryStatusEx(&status));
    // Installed memory does not change between the two calls, so the totals must be equal to the
    // byte.
    EXPECT_EQ(m["total"].get<std::int64_t>(), static_cast<std::int64_t>(status.ullTotalPhys));
    // Used and free must add up exactly; "available" is a separate figure and takes no part in the
    // sum.
    EXPECT_EQ(m["used"].get<std::int64_t>() + m["free"].get<std::int64_t>(), m["total"].get<std::int64_t>());
    const std::string meminfo = linux_file("/proc/meminfo");
    if (!meminfo.empty()) {
        const double linux_total = static_cast<double>(meminfo_bytes(meminfo, "MemTotal:"));
        // The two sides may count slightly different amounts, hence one percent: with 16 GiB that
        // is about 164 MiB.
        EXPECT_NEAR(m["total"].get<double>(), linux_total, linux_total * 0.01);
    }

    const Json s = swap();
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"total", "used", "free", "percent", "sin", "sout"}));
    // A machine without swap is valid: the total is then 0, and used plus free must also come to
    // 0.
    EXPECT_GE(s["total"].get<std::int64_t>(), 0);
    EXPECT_EQ(s["used"].get<std::int64_t>() + s["free"].get<std::int64_t>(), s["total"].get<std::int64_t>());
    EXPECT_LE(s["percent"].get<double>(), 100.0);
    // Wine's page file is the Linux side's swap.
    if (!meminfo.empty()) {
        // Unlike physical memory this is compared exactly. A missing SwapTotal line gives -1,
        // which cannot pass for a machine without swap.
        EXPECT_EQ(s["total"].get<std::int64_t>(), meminfo_bytes(meminfo, "SwapTotal:")) << s.dump();
    }
}

// ------------------------------------------------------------------ partitions

TEST(WindowsPartitions, LogicalDrivesWithTheirUsage) {
    const Json meta = partitions_metadata();
    ASSERT_TRUE(meta.is_array());
    wchar_t windows_dir[MAX_PATH];
    ASSERT_GT(::GetWindowsDirectoryW(windows_dir, MAX_PATH), 0u);
    // Only the drive letter is taken: "C:\\Windows" becomes "C:\\", the form in which mount points
    // are reported. Drive letters are ASCII, so the narrowing cast loses nothing.
    const std::string system_drive = std::string(1, static_cast<char>(windows_dir[0])) + ":\\";
    bool found = false;
    for (const auto& p : meta) {
        EXPECT_EQ(keys_of(p), (std::vector<std::string>{"device", "mountpoint", "fstype", "opts"}));
        // A drive has no separate device name here; its root path serves as both.
        EXPECT_EQ(p["device"], p["mountpoint"]);
        if (p["mountpoint"] == system_drive) {
            found = true;
            EXPECT_FALSE(p["fstype"].get<std::string>().empty());
            EXPECT_TRUE(p["opts"].get<std::string>().ends_with("fixed")) << p.dump();
        }
    }
    EXPECT_TRUE(found) << meta.dump();

    const Json usage = partitions_usage();
    // Presence is asserted first, because the const lookup on the next line must not be given an
    // absent key.
    ASSERT_TRUE(usage.contains(system_drive)) << usage.dump();
    const Json& u = usage[system_drive];
    ULARGE_INTEGER free_to_caller{}, total{}, free_total{};
    // The total is fixed and compared exactly. Free space can change between the two calls, so it
    // is only checked to be no larger than the total.
    ASSERT_TRUE(::GetDiskFreeSpaceExW(widen(system_drive).c_str(), &free_to_caller, &total, &free_total));
    EXPECT_EQ(u["total"].get<std::uint64_t>(), total.QuadPart);
    EXPECT_GT(u["total"].get<std::uint64_t>(), 0u);
    EXPECT_LE(u["free"].get<std::uint64_t>(), u["total"].get<std::uint64_t>());
}

// The usage of a drive that does not answer (a disconnected share) is given
// up after the time limit; the other drives are still read.
TEST(WindowsPartitions, AHangingDriveCostsOnlyTheTimeLimit) {
    // The gate that holds the simulated read: released is read and written under m, and cv wakes
    // the waiting read when it changes.
    struct Hold {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
    };
    // Ownership is shared with the reader's callback, so the mutex and condition variable stay
    // alive for an abandoned read even if the test body has already returned.
    auto hold = std::make_shared<Hold>();
    // The callback stands in for the real drive query. "X:\\" blocks until the gate opens, and any
    // other path goes on to the real function, so one reader shows both outcomes.
    UsageReader reader(std::chrono::milliseconds(200), [hold](const char* path, DiskUsage* out) {
        if (std::string(path) == "X:\\") {
            std::unique_lock lock(hold->m);
            // The predicate covers spurious wake-ups and also a release that happens before the
            // wait begins, where the notification alone would be missed.
            hold->cv.wait(lock, [&] { return hold->released; });
        }
        return host::detail::read_disk_usage(path, *out);
    });
    // The hanging drive comes first, so the result for C: shows that giving up on one drive does
    // not end the whole pass.
    const std::vector<MountEntry> drives = {{"X:\\", "X:\\", "NTFS", "rw,fixed"}, {"C:\\", "C:\\", "NTFS", "rw,fixed"}};
    const auto start = std::chrono::steady_clock::now();
    const Json usage = partitions_usage_of(drives, reader);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(usage.contains("X:\\"));
    EXPECT_TRUE(usage.contains("C:\\")) << usage.dump();
    // The bound is ten times the 200 ms limit, which leaves room for a slow machine and still
    // fails if the call waits for the gate.
    EXPECT_LT(took, std::chrono::seconds(2));
    // Giving up on a read does not stop it: its thread still waits at the gate and is counted as
    // outstanding.
    EXPECT_EQ(reader.outstanding(), 1u);
    {
        std::lock_guard lock(hold->m);
        // The flag is set under the mutex, so the waiting thread cannot check it as false and then
        // sleep through the notification.
        hold->released = true;
    }
    hold->cv.notify_all();
    // The abandoned read returns and its thread ends; the process must not
    // end under it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polling has a deadline of five seconds, so a read that never returns shows up as a failed
    // check below, not as a hung test.
    while (reader.outstanding() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(reader.outstanding(), 0u);
    // A count of zero need not mean that the thread has fully exited, so this pause gives it time
    // to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(WindowsPartitions, AMissingDriveFailsTheUsageWithTheCallsName) {
    UsageReader reader;
    try {
        // Here the drive answers at once with an error, unlike the hanging one above, and the
        // error is thrown to the caller instead of the drive being left out.
        partitions_usage_of({{"Q:\\nowhere\\", "Q:\\nowhere\\", "NTFS", "rw,fixed"}}, reader);
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        // The message must name both the failing call and the path, so that a log line alone tells
        // which drive was at fault.
        EXPECT_NE(std::string(e.what()).find("GetDiskFreeSpaceExW Q:\\nowhere\\"), std::string::npos) << e.what();
    }
}

// ------------------------------------------------------------------ network

TEST(WindowsNetwork, InterfacesAreTheLinuxSidesWithItsCounters) {
    const Json net = network();
    ASSERT_TRUE(net.is_array());
    const std::string dev = linux_file("/proc/net/dev");
    std::map<std::string, InterfaceCounters> linux_side;
    // The counters are indexed by interface name; without the Linux file the map stays empty and
    // the comparison below is skipped.
    if (!dev.empty())
        for (auto& c : parse_net_dev(dev)) linux_side[c.name] = c;
    for (const auto& one : net) {
        // Each entry is an object with a single key, the interface's name, so begin() is used only
        // once the size is known to be 1.
        ASSERT_EQ(one.size(), 1u);
        const std::string name = one.begin().key();
        const Json& c = one.begin().value();
        EXPECT_FALSE(host::detail::is_loopback(name)) << name;
        EXPECT_EQ(keys_of(c), (std::vector<std::string>{"bytes_sent", "bytes_recv", "packets_sent", "packets_recv",
                                                        "errin", "errout", "dropin", "dropout"}));
        if (linux_side.empty()) continue;
        // Wine names an interface as Linux does; its counters were read
        // before the file, so they are not above the file's.
        auto it = linux_side.find(name);
        // This has to be fatal, since the iterator is dereferenced right after it.
        ASSERT_NE(it, linux_side.end()) << name << " not in /proc/net/dev";
        EXPECT_LE(c["bytes_recv"].get<std::uint64_t>(), it->second.bytes_recv);
        EXPECT_LE(c["packets_sent"].get<std::uint64_t>(), it->second.packets_sent);
    }
    // Every working interface of the adapter list is in the counters.
    const auto working = interfaces();
    // Only the number of interfaces is compared, and it is read after the counters, so an
    // interface appearing in between would upset the match.
    EXPECT_EQ(working.size(), net.size());

    // Wine's ipconfig: "Ethernet adapter NAME" blocks, with "IPv4 address" /
    // "IPv6 address" lines when the adapter has one. A reported interface
    // has an address there; one without any is never reported.
    RunOptions run;
    run.timeout = 30.0;
    const auto r = run_command({"ipconfig", "/all"}, run);
    ASSERT_TRUE(r.ok()) << r.error;
    std::map<std::string, bool> has_address;
    // Holds the name of the block being read. It is empty until the first heading, so address
    // lines before any adapter are ignored; each heading enters its adapter as false and a later
    // address line turns that to true.
    std::string current;
    for_each_line(r.out, [&](std::string_view line) {
        // Address lines are indented below their heading, so both kinds are trimmed before they
        // are matched.
        line = trim_view(line);
        const std::string_view head = "Ethernet adapter ";
        if (line.substr(0, head.size()) == head) {
            current = std::string(trim_view(line.substr(head.size())));
            has_address[current] = false;
        } else if (!current.empty() && (line.find("IPv4 address") != std::string_view::npos ||
                                        line.find("IPv6 address") != std::string_view::npos)) {
            has_address[current] = true;
        }
    });
    // If no heading matched and no interface was reported, the loops below would check nothing and
    // the test would pass without proof.
    ASSERT_FALSE(has_address.empty()) << r.out;
    for (const auto& one : net) {
        auto it = has_address.find(one.begin().key());
        ASSERT_NE(it, has_address.end()) << one.begin().key() << " not in ipconfig:\n" << r.out;
        EXPECT_TRUE(it->second) << one.begin().key();
    }
    for (const auto& [name, address] : has_address)
        if (!address) {
            // This is the reverse direction: the loop above shows that reported interfaces have an
            // address, this one that adapters without an address are not reported.
            for (const auto& one : net) EXPECT_NE(one.begin().key(), name) << "no address, but reported";
        }
}

TEST(WindowsNetwork, LoopbackIsAnInterfaceButNeverReported) {
    const LinkStates links = read_link_states();
    bool have_loopback = false;
    // Either is_loopback or the Linux name "lo" counts, so the check does not depend on which
    // naming the system uses.
    for (const auto& [name, state] : links) have_loopback = have_loopback || host::detail::is_loopback(name) || name == "lo";
    EXPECT_TRUE(have_loopback) << "no loopback among " << links.size() << " interfaces";
    for (const auto& name : interfaces()) EXPECT_NE(name, "lo");
}

// ------------------------------------------------------------------ processes

TEST(WindowsProcesses, ThisProcessAndASuspendedChildAreListed) {
    wchar_t system_dir[MAX_PATH];
    ASSERT_GT(::GetSystemDirectoryW(system_dir, MAX_PATH), 0u);
    std::wstring cmd = std::wstring(system_dir) + L"\\cmd.exe";
    // CreateProcessW may write to its command-line buffer, so this is a string of its own passed
    // through data(), not a literal.
    std::wstring line = L"cmd.exe /c exit 0";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Suspended, the child cannot run "exit 0" and vanish before the list is taken. It also keeps
    // the child at its one initial thread with no work done, which the checks below rely on.
    ASSERT_TRUE(::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                 nullptr, &si, &pi));
    // The list is taken while the child exists, and the child is ended before the first assertion
    // on the list, so a failing assertion cannot leave a suspended process behind.
    const Json list = processes();
    ::TerminateProcess(pi.hProcess, 0);
    ::WaitForSingleObject(pi.hProcess, 5000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);

    const auto self = static_cast<std::int64_t>(::GetCurrentProcessId());
    // These point into list, which is const and outlives them.
    const Json* mine = nullptr;
    const Json* child = nullptr;
    std::set<std::int64_t> pids;
    for (const auto& p : list) {
        EXPECT_EQ(p.size(), 9u) << p.dump();
        // Windows gives process id 0 to the idle process, which must not appear in the list.
        EXPECT_NE(p["pid"], 0);
        pids.insert(p["pid"].get<std::int64_t>());
        if (p["pid"] == self) mine = &p;
        if (p["pid"] == static_cast<std::int64_t>(pi.dwProcessId)) child = &p;
    }
    EXPECT_EQ(pids.size(), list.size()) << "a pid listed twice";
    ASSERT_NE(mine, nullptr) << list.dump();
    ASSERT_NE(child, nullptr) << list.dump();

    wchar_t exe[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // The call returns the length without the terminating null, so the view covers exactly the
    // path.
    const std::string own_path = narrow(std::wstring_view(exe, n));
    // The listed name is only the file name, so it is matched as the end of the full path, and in
    // lower case because Windows file names ignore case.
    EXPECT_TRUE(lower(own_path).ends_with(lower((*mine)["name"].get<std::string>()))) << (*mine)["name"];
    EXPECT_GE((*mine)["num_threads"].get<int>(), 1);
    EXPECT_EQ((*mine)["status"], "running");
    EXPECT_TRUE((*mine)["username"].is_string()) << mine->dump();
    EXPECT_GT((*mine)["memory_percent"].get<double>(), 0.0);
    ASSERT_EQ((*mine)["cpu_times"].size(), 4u);

    EXPECT_EQ(lower((*child)["name"].get<std::string>()), "cmd.exe");
    EXPECT_EQ((*child)["ppid"], self);
    // A suspended process still has its initial thread, so the count is 1, not 0.
    EXPECT_EQ((*child)["num_threads"], 1);
    EXPECT_EQ((*child)["cpu_percent"], 0.0);  // first sighting

    // The child has ended: the next list does not have it.
    for (const auto& p : processes()) EXPECT_NE(p["pid"], static_cast<std::int64_t>(pi.dwProcessId));
}

TEST(WindowsProcesses, CpuPercentOfABusyProcessBetweenCycles) {
    // The result is dropped; this call is made for its effect, as the reading against which the
    // next one measures CPU time. A process seen for the first time reports 0.0.
    processes();
    std::atomic<bool> stop{false};
    std::thread spin([&] {
        volatile unsigned long x = 0;
        while (!stop) x = x + 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const Json list = processes();
    stop = true;
    spin.join();
    const auto self = static_cast<std::int64_t>(::GetCurrentProcessId());
    for (const auto& p : list) {
        if (p["pid"] != self) continue;
        // One spinning thread should give about 100, so 25 leaves room for a loaded machine. The
        // figure is not divided by the number of CPUs: with 4 hardware threads the upper limit is
        // 401.
        EXPECT_GT(p["cpu_percent"].get<double>(), 25.0) << p.dump();
        EXPECT_LT(p["cpu_percent"].get<double>(), 100.0 * std::thread::hardware_concurrency() + 1) << p.dump();
        // Returning here is the success path; a loop that runs to its end means that the process
        // was not in the list.
        return;
    }
    FAIL() << "own process not listed";
}

// ------------------------------------------------------------------ ports

struct Winsock {
    // Must be declared before the sockets of a test: locals are destroyed in reverse order, so the
    // sockets are closed while Winsock is still up.
    Winsock() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~Winsock() { ::WSACleanup(); }
};

// A socket bound to the loopback (or wildcard) address on a port of the
// system's choosing; listening for TCP.
struct BoundSocket {
    // A constructor step that fails leaves port at 0, and tests check the port to learn whether
    // the socket is usable.
    SOCKET s = INVALID_SOCKET;
    int port = 0;
    BoundSocket(int family, int type, bool v6_only = true) {
        s = ::socket(family, type, 0);
        if (s == INVALID_SOCKET) return;
        sockaddr_storage address{};
        int length = 0;
        // The address starts zeroed and no port is set, so bind sees port 0 and the system picks a
        // free one. IPv4 sockets bind to loopback, IPv6 sockets to the wildcard address.
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            // Windows makes IPv6 sockets IPv6-only by default, so a dual-stack listener needs the
            // option set to 0, and that has to happen before bind.
            DWORD only = v6_only ? 1 : 0;
            ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only), sizeof only);
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_any;
            length = sizeof(sockaddr_in6);
        }
        // Datagram sockets are finished after bind; listen is called for stream sockets alone.
        if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            (type == SOCK_STREAM && ::listen(s, 4) != 0)) {
            close();
            return;
        }
        // getsockname takes the buffer's capacity in this variable and overwrites it with the real
        // length, so it is reset to the full size first.
        length = sizeof address;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    void close() {
        if (s != INVALID_SOCKET) ::closesocket(s);
        // Resetting the handle lets close() be called again, so a test can close early and the
        // destructor then does nothing. The port number is kept.
        s = INVALID_SOCKET;
    }
    ~BoundSocket() { close(); }
};

TEST(WindowsPorts, OwnSocketsAreListedAndNetstatAgrees) {
    Winsock winsock;
    BoundSocket tcp(AF_INET, SOCK_STREAM), udp(AF_INET, SOCK_DGRAM), tcp6(AF_INET6, SOCK_STREAM, false);
    ASSERT_NE(tcp.port, 0);
    ASSERT_NE(udp.port, 0);
    ListeningPortsOptions options;
    options.monitored_ports = {tcp.port, udp.port, tcp6.port};
    const Json ports = listening_ports(options);
    auto has = [&](const Json& entry) {
        for (const auto& p : ports)
            if (p == entry) return true;
        return false;
    };
    EXPECT_TRUE(has(Json::array({tcp.port, "TCP (IPv4)", "127.0.0.1"}))) << ports.dump();
    EXPECT_TRUE(has(Json::array({udp.port, "UDP (IPv4)", "127.0.0.1"}))) << ports.dump();
    // On a system without IPv6 the socket has port 0 and this check is skipped, while the two IPv4
    // sockets are required above.
    if (tcp6.port != 0) {
        // A socket that serves both families is expected as one entry with its own label under the
        // IPv6 wildcard.
        EXPECT_TRUE(has(Json::array({tcp6.port, "TCP (Dual-Stack)", "::"}))) << ports.dump();
    }

    // Independent views: the Linux side's TCP table has the listener (port
    // in hex, state 0A); Wine's netstat, which shows no TCP listeners, shows
    // the UDP socket.
    const std::string tcp_table = linux_file("/proc/net/tcp");
    if (!tcp_table.empty()) {
        char needle[32];
        std::snprintf(needle, sizeof needle, "0100007F:%04X 00000000:0000 0A", tcp.port);
        EXPECT_NE(tcp_table.find(needle), std::string::npos) << needle;
    }
    RunOptions run;
    run.timeout = 30.0;
    const auto r = run_command({"netstat", "-an"}, run);
    if (r.ok()) {
        EXPECT_NE(r.out.find("127.0.0.1:" + std::to_string(udp.port)), std::string::npos) << r.out;
    } else {
        // This records a failure but does not return, so the check on the closed listener still
        // runs.
        ADD_FAILURE() << "netstat did not run: " << r.error;
    }

    // Once closed, the listener is gone.
    const int port = tcp.port;
    tcp.close();
    for (const auto& p : listening_ports(options)) EXPECT_NE(p, Json::array({port, "TCP (IPv4)", "127.0.0.1"}));
}

// The reachability probe connects through Winsock: a listener answers with a
// time, a closed port and an unknown name with null.
TEST(WindowsPing, ConnectsToAListenerAndNotToAClosedPort) {
    Winsock winsock;
    BoundSocket listener(AF_INET, SOCK_STREAM);
    ASSERT_NE(listener.port, 0);
    const Json open = tcp_ping("127.0.0.1", listener.port, 5.0);
    ASSERT_TRUE(open.is_number()) << open.dump();
    EXPECT_GE(open.get<double>(), 0.0);
    EXPECT_LT(open.get<double>(), 5000.0);
    const int port = listener.port;
    // Closing the listener leaves a port number that was valid a moment ago and now has nobody
    // behind it.
    listener.close();
    EXPECT_TRUE(tcp_ping("127.0.0.1", port, 2.0).is_null());
    EXPECT_TRUE(tcp_ping("", port, 2.0).is_null());
}

// ------------------------------------------------------------------ the rest

TEST(WindowsRest, DisksAndSensors) {
    const Json disks = io();
    ASSERT_TRUE(disks.is_array());
    // An empty array is accepted, as no disk need be visible; each disk that is present must have
    // the full shape.
    for (const auto& d : disks) {
        ASSERT_EQ(d.size(), 1u);
        EXPECT_TRUE(d.begin().key().starts_with("PhysicalDrive")) << d.dump();
        EXPECT_EQ(d.begin().value().size(), 6u);
    }
    // No readings are expected here, and that is reported as an empty object, not as null or an
    // array.
    EXPECT_EQ(temperatures(), Json::object());
    EXPECT_EQ(fans(), Json::object());
}

// ------------------------------------------------------------------ handle count through a scripted PDH

using test::FakePdh;

TEST(HandleCount, ReadsTheTotalHandleCounter) {
    FakePdh pdh;
    pdh.value = 48213;
    Json n = handle_count_with(&pdh);
    EXPECT_EQ(n, 48213);
    // The type is checked apart from the value, because a JSON number 48213.0 would also compare
    // equal to 48213.
    EXPECT_TRUE(n.is_number_integer());
    // The recorded calls pin the order: the counter is added before data is collected, formatted
    // after it, and the query closed last.
    EXPECT_EQ(pdh.calls, (std::vector<std::string>{"open", "add:\\Process(_Total)\\Handle Count", "collect", "format",
                                                   "close"}));
    EXPECT_EQ(pdh.open_queries, 0);
    // Without a PDH interface there is nothing to query, and the result is null instead of an
    // error.
    EXPECT_TRUE(handle_count_with(nullptr).is_null());
}

TEST(HandleCount, AnyFailingStepGivesNullAndADebugLine) {
    constexpr FakePdh::Status OBJECT_NOT_FOUND = 0xC0000BB8;
    // The pointer to member names the status field to spoil, so one loop can make each of the four
    // steps fail in turn while the others keep their defaults.
    struct Case {
        const char* step;
        FakePdh::Status FakePdh::*status;
    } cases[] = {
        {"PdhOpenQuery", &FakePdh::open_status},
        {"PdhAddCounter", &FakePdh::add_status},
        {"PdhCollectQueryData", &FakePdh::collect_status},
        {"PdhGetFormattedCounterValue", &FakePdh::format_status},
    };
    for (const auto& c : cases) {
        FakePdh pdh;
        pdh.*(c.status) = OBJECT_NOT_FOUND;
        pdh.messages[OBJECT_NOT_FOUND] = "The specified object is not found on the system.";
        // The log capture has to exist before the call, as the debug line is written during it. A
        // new one per case keeps the count of lines at one.
        test::LogLines log;
        EXPECT_TRUE(handle_count_with(&pdh).is_null()) << c.step;
        ASSERT_EQ(log.lines().size(), 1u) << c.step;
        EXPECT_NE(log.lines()[0].find(std::string("[DEBUG]")), std::string::npos);
        EXPECT_NE(log.lines()[0].find(std::string("handle_count: PDH query failed: ") + c.step +
                                    " failed with status 0xC0000BB8: The specified object is not found on the system."),
                  std::string::npos)
            << log.lines()[0];
        // The query is closed whenever it was opened.
        EXPECT_EQ(pdh.open_queries, 0) << c.step;
        // When opening fails there is no query to close, so the last call is not "close". For the
        // add, collect and format cases it must be, which is what the comparison with open_status
        // expresses.
        bool closed = !pdh.calls.empty() && pdh.calls.back() == "close";
        EXPECT_EQ(closed, c.status != &FakePdh::open_status) << c.step;
    }
}

}  // namespace
}  // namespace qv
