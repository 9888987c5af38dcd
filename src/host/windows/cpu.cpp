// The CPU readings of Windows: the per-processor performance information of
// NtQuerySystemInformation (GetSystemTimes for the whole machine where that
// call is missing), in 100 ns units.
#include "host/cpu.h"

#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/windows/win32_error.h"

namespace qv {
namespace {

// SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION, with the two times winternl.h
// hides as reserved.
struct ProcessorTimes {
    // The fields must keep the order and size the system call writes: read_times() derives the
    // number of records from sizeof, so a changed layout would shift every processor after the
    // first.
    LARGE_INTEGER idle;
    LARGE_INTEGER kernel;  // idle time included
    LARGE_INTEGER user;
    LARGE_INTEGER dpc;
    LARGE_INTEGER interrupt;
    ULONG interrupt_count;
};
constexpr int SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION_CLASS = 8;
using NtQuerySystemInformationFn = LONG(WINAPI*)(int, void*, ULONG, ULONG*);

constexpr double HUNDRED_NS = 1e-7;

double seconds_of(LARGE_INTEGER t) { return static_cast<double>(t.QuadPart) * HUNDRED_NS; }
double seconds_of(FILETIME t) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return static_cast<double>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * HUNDRED_NS;
}

NtQuerySystemInformationFn query_function() {
    // Looked up once, on the first call. A null result is remembered too and sends each
    // read_times() to GetSystemTimes.
    static const NtQuerySystemInformationFn fn = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<NtQuerySystemInformationFn>(
                           reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQuerySystemInformation")))
                     : nullptr;
    }();
    return fn;
}

unsigned processor_count() {
    DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    // Zero is how GetActiveProcessorCount reports failure.
    if (n == 0) {
        SYSTEM_INFO info{};
        ::GetSystemInfo(&info);
        n = info.dwNumberOfProcessors;
    }
    return n;
}

// One record per processor: user, system (kernel without idle), idle,
// interrupt, dpc.
CpuTimesReading read_times() {
    CpuTimesReading reading;
    reading.field_count = host::WINDOWS_CPU_TIME_FIELDS.size();
    if (auto query = query_function()) {
        // The 64 spare records leave room if the count is too low, since a short buffer makes the
        // query fail: 8 processors give a buffer of 72.
        std::vector<ProcessorTimes> buffer(std::max(processor_count(), 1u) + 64);
        ULONG length = 0;
        LONG status = query(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION_CLASS, buffer.data(),
                            static_cast<ULONG>(buffer.size() * sizeof(ProcessorTimes)), &length);
        // Negative status values are failures. Without at least one whole record the code falls
        // through to the figures for the whole machine.
        if (status >= 0 && length >= sizeof(ProcessorTimes)) {
            const std::size_t n = length / sizeof(ProcessorTimes);
            for (std::size_t i = 0; i < n; ++i) {
                const ProcessorTimes& p = buffer[i];
                CpuTimes cpu;
                cpu.cpu = static_cast<long>(i);
                const double idle = seconds_of(p.idle);
                // Kernel time of 90 s with 70 s idle gives 20 s of system time; the clamp keeps a
                // slightly larger idle figure from turning it negative.
                cpu.seconds = {seconds_of(p.user), std::max(seconds_of(p.kernel) - idle, 0.0), idle,
                               seconds_of(p.interrupt), seconds_of(p.dpc)};
                reading.cpus.push_back(cpu);
            }
            return reading;
        }
    }
    // The machine as a whole, without interrupt and DPC times.
    FILETIME idle{}, kernel{}, user{};
    if (!::GetSystemTimes(&idle, &kernel, &user))
        throw std::system_error(errno_from_win32(::GetLastError()), std::generic_category(), "GetSystemTimes");
    CpuTimes cpu;
    cpu.cpu = 0;
    // The two zeros keep this record at five values, like those of single processors.
    cpu.seconds = {seconds_of(user), std::max(seconds_of(kernel) - seconds_of(idle), 0.0), seconds_of(idle), 0.0,
                   0.0};
    reading.cpus.push_back(cpu);
    return reading;
}

struct WindowsCpuStats {
    std::mutex mutex;
    CpuTimesReading previous;
};

WindowsCpuStats& stats() {
    static WindowsCpuStats s;
    return s;
}

}  // namespace

Json cpu_data() {
    auto& s = stats();
    // Held from the reading to the store, so that concurrent callers cannot compare with the same
    // previous reading or save theirs out of order.
    std::lock_guard lock(s.mutex);
    CpuTimesReading current = read_times();
    // On the first call the previous reading is still the default-constructed one.
    Json out = cpu_percentages(s.previous, current, host::WINDOWS_CPU_LAYOUT);
    s.previous = std::move(current);
    return out;
}

// Leaves the saved reading alone, so a call here does not shorten the interval cpu_data()
// measures.
Json cpu_usage() { return cpu_times_arrays(read_times()); }

Json cpu_count() {
    const unsigned n = processor_count();
    if (n == 0) return nullptr;
    return static_cast<std::int64_t>(n);
}

}  // namespace qv
