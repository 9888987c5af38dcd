// quorvanta-bench: runs N collection cycles of the host collectors in one
// process (the dry-run configuration's groups: cpu, memory, network,
// partitions, io, processes, ports, temperatures, fans, plus the load average
// and the file-handle figures) and prints, for the cycles after the first,
// the median CPU time (user+sys) and wall time per cycle, the peak RSS and the
// number of processes on the host.
//
// With --loop N it measures the whole service loop instead (see loop_mode.h).
//
// Load options (all on loopback, all undone before the program ends):
//   --sleepers K      K extra idle processes (forked children that wait)
//   --connections C   C established TCP connections over 127.0.0.1
//   --psutil PATH     also run PATH (bench/psutil_cycle.py) with Debian's
//                     python3 under the same load and print its figures beside ours
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/json.h"
#include "core/subprocess_utils.h"
#include "host/cpu.h"
#include "host/fans.h"
#include "host/linux/files.h"
#include "host/io.h"
#include "host/load_average.h"
#include "host/memory.h"
#include "host/network.h"
#include "host/partitions.h"
#include "host/ports.h"
#include "host/processes.h"
#include "host/temperatures.h"
#include "compression.h"
#include "load.h"
#include "loop_mode.h"
#include "spool_mode.h"

namespace {

using Collector = std::function<qv::Json()>;

// One table drives both the measured cycle and the --breakdown printout, so its order is the order
// of both. The static list is built on the first call, which falls inside the first cycle's timed
// span. processes and listening_ports are wrapped in lambdas because a function pointer put into a
// std::function carries no default arguments and settles no overload, while a written call does.
const std::vector<std::pair<std::string, Collector>>& collectors() {
    static const std::vector<std::pair<std::string, Collector>> list = {
        {"load_average", qv::load_average},
        {"file_handles_used", qv::file_handles_used},
        {"file_handles_limit", qv::file_handles_limit},
        {"cpu", qv::cpu_data},
        {"cpu_usage", qv::cpu_usage},
        {"cpu_model", qv::cpu_model},
        {"cpu_count", qv::cpu_count},
        {"memory", qv::memory},
        {"swap", qv::swap},
        {"network", qv::network},
        {"partitions_metadata", qv::partitions_metadata},
        {"partitions_usage", qv::partitions_usage},
        {"io", qv::io},
        {"processes", [] { return qv::processes(); }},
        {"ports", [] { return qv::listening_ports(); }},
        {"temperatures", qv::temperatures},
        {"fans", qv::fans},
    };
    return list;
}

// CPU time of the whole process, all threads, user plus system. RUSAGE_SELF leaves out child
// processes, so the sleepers and the psutil run are not charged to our figures. Seconds and
// microseconds are summed apart: 1 s user + 0 s system with 250000 + 500000 µs gives 1 + 0.75 =
// 1.75.
double cpu_seconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The steady clock has no meaningful zero point, so only the difference of two readings is of use;
// changes to the system time do not disturb it.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes a copy because it sorts. An even count averages the two middle values: {4, 1, 3, 2} gives
// (2 + 3) / 2 = 2.5, while {4, 1, 3} gives 3. Empty input gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"quorvanta-bench: collection cycles of the host collectors"};
    int cycles = 50;
    int sleepers = 0;
    int connections = 0;
    std::string psutil_script;
    int psutil_cycles = 20;
    bool breakdown = false;
    // The lower bound of 2 matters: the first cycle is dropped from the medians, so one cycle
    // would leave nothing to report.
    app.add_option("-n,--cycles", cycles, "collection cycles to run")->check(CLI::Range(2, 100000));
    app.add_option("--sleepers", sleepers, "extra idle processes")->check(CLI::Range(0, 10000));
    app.add_option("--connections", connections, "established loopback TCP connections")->check(CLI::Range(0, 30000));
    app.add_option("--psutil", psutil_script, "psutil_cycle.py to run side by side");
    app.add_option("--psutil-cycles", psutil_cycles, "cycles of the psutil run")->check(CLI::Range(2, 10000));
    app.add_flag("--breakdown", breakdown, "median CPU time of each collector");
    // The options below bind to these fields by reference, so the struct's initial values act as
    // the defaults for whatever is not given on the command line.
    qv::bench::LoopBenchOptions loop;
    int loop_cycles = 0;
    // The option pointer is kept so that --compression can exclude --loop further down.
    auto* loop_option = app.add_option("--loop", loop_cycles,
                                       "run the whole service loop (collection, queue, uploader, a loopback "
                                       "quorvanta-dev-api) for this many cycles instead")
                            ->check(CLI::Range(5, 100000));
    app.add_option("--interval", loop.interval, "--loop: seconds between cycles")->check(CLI::Range(0.01, 60.0));
    app.add_option("--warmup", loop.warmup, "--loop: first cycles left out of the figures")->check(CLI::Range(1, 1000));
    app.add_option("--split-cycles", loop.split_cycles, "--loop: cycles of the step-by-step pass (default: --loop)")
        ->check(CLI::Range(0, 100000));
    app.add_option("--dev-api", loop.dev_api, "--loop: quorvanta-dev-api binary (default: next to this program)");
    app.add_option("--node-exporter", loop.node_exporter, "--loop: node_exporter binary (skipped when missing)");
    app.add_option("--scrapes", loop.scrapes, "--loop: node_exporter scrapes measured")->check(CLI::Range(1, 1000));
    app.add_flag("--json", loop.json, "--loop: also print the figures as one JSON line");
    app.add_flag("--tls", loop.tls,
                 "--loop: measure the loopback path and the production path (HTTPS to api.test through a dnsmasq "
                 "on loopback, a test CA in the system trust store, in a private mount namespace; needs root) "
                 "side by side");
    app.add_option("--loop-path", loop.path, "--loop: measure one path only (used by --tls)")
        ->check(CLI::IsMember({"loopback", "production"}));
    int compression_runs = 0;
    app.add_option("--compression", compression_runs,
                   "also compare zlib and libdeflate on the bodies of the cycles (runs per level)")
        ->check(CLI::Range(1, 100000))
        ->excludes(loop_option);
    int spool_samples = 0;
    app.add_option("--spool", spool_samples,
                   "measure the disk spool instead: cost per sample while spooling and while draining, and the "
                   "drain time of this many spooled samples against a loopback quorvanta-dev-api")
        ->check(CLI::Range(100, 1000000));
    // The macro returns from main by itself, with CLI11's exit code, on --help or a rejected
    // value; past this line the ranges above hold.
    CLI11_PARSE(app, argc, argv);

    // The accepted range starts at 100, so 0 can only mean that --spool was not given. This test
    // comes first, so --spool wins when --loop is given as well. --dev-api and --json reach this
    // mode too.
    if (spool_samples > 0) return qv::bench::run_spool_bench({spool_samples, loop.dev_api, loop.json});

    if (loop_cycles > 0) {
        // These options are shared with the plain mode and were parsed into locals, so they have
        // to be copied over by hand; a new shared option needs a line here as well.
        loop.cycles = loop_cycles;
        loop.psutil_script = psutil_script;
        loop.psutil_cycles = psutil_cycles;
        loop.sleepers = sleepers;
        loop.connections = connections;
        return qv::bench::run_loop_bench(loop);
    }

    // The load has to exist before the first cycle and stay until main returns, so that our cycles
    // and the psutil run see the same host. That is why both are named locals at function scope.
    qv::bench::Sleepers idle(sleepers);
    qv::bench::Connections conns(connections);

    std::vector<double> cpu, wall;
    std::map<std::string, std::vector<double>> per;
    size_t process_count = 0;
    std::vector<std::string> bodies;  // for --compression
    for (int c = 0; c < cycles; ++c) {
        const double c0 = cpu_seconds(), w0 = now_seconds();
        qv::Json sample = qv::Json::object();
        for (const auto& [name, fn] : collectors()) {
            // With --breakdown the extra clock readings fall inside the cycle's own span, so the
            // cycle totals include their cost: two getrusage calls for each of the 17 collectors,
            // 34 per cycle after the first.
            const double t0 = breakdown ? cpu_seconds() : 0;
            sample[name] = fn();
            if (breakdown && c > 0) per[name].push_back(cpu_seconds() - t0);
        }
        cpu.push_back(cpu_seconds() - c0);
        wall.push_back(now_seconds() - w0);
        // Overwritten in each cycle, so the figure printed is that of the last one.
        process_count = sample["processes"].size();
        // Serialising happens after both clocks were read and so costs the cycle nothing. At most
        // 20 bodies are kept, the first cycle's included. The replace handler swaps invalid UTF-8
        // for U+FFFD, where the default handler would throw.
        if (compression_runs > 0 && bodies.size() < 20)
            bodies.push_back(sample.dump(-1, ' ', false, qv::Json::error_handler_t::replace));
    }
    // Read before the compression and psutil runs, so neither can raise our peak. Linux gives
    // ru_maxrss in KiB.
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    // Drops the first cycle, which is reported on its own as first_cpu_ms; begin() + 1 is valid
    // because at least 2 cycles ran.
    const std::vector<double> steady_cpu(cpu.begin() + 1, cpu.end());
    const std::vector<double> steady_wall(wall.begin() + 1, wall.end());

    // The keys match those read from the psutil script's output below. Times turn from seconds to
    // milliseconds here: 0.0042 becomes 4.2.
    qv::Json ours = {{"cycles", cycles},
                     {"cpu_ms", median(steady_cpu) * 1000},
                     {"wall_ms", median(steady_wall) * 1000},
                     {"first_cpu_ms", cpu[0] * 1000},
                     {"peak_rss_kib", r.ru_maxrss},
                     {"processes", process_count}};
    std::printf("load: %zu extra idle processes, %zu established loopback connections\n", idle.size(), conns.size());
    std::printf("quorvanta: %d cycles, median per cycle after the first: CPU %.3f ms, wall %.3f ms; "
                "first cycle CPU %.3f ms; peak RSS %.2f MiB; %zu processes\n",
                cycles, ours["cpu_ms"].get<double>(), ours["wall_ms"].get<double>(), ours["first_cpu_ms"].get<double>(),
                static_cast<double>(r.ru_maxrss) / 1024.0, process_count);
    if (breakdown) {
        // These medians are taken per collector, so they need not add up to the median of the
        // whole cycle.
        for (const auto& [name, _] : collectors())
            std::printf("  %-20s %8.3f ms\n", name.c_str(), median(per[name]) * 1000);
    }
    if (compression_runs > 0) qv::bench::run_compression_bench(bodies, compression_runs);
    if (!psutil_script.empty()) {
        qv::RunOptions o;
        o.timeout = 1800;
        // Runs only after our own cycles, so the two do not compete for the CPU, and while the
        // sleepers and connections are still alive. The absolute path picks the system's python3
        // whatever PATH says.
        auto res = qv::run_command({"/usr/bin/python3", psutil_script, std::to_string(psutil_cycles)}, o);
        // Our figures are already printed by now; a failed comparison still makes the exit status
        // 1.
        if (!res.ok()) {
            std::fprintf(stderr, "psutil run failed: %s %s\n", res.error.c_str(), res.err.c_str());
            return 1;
        }
        // The script's whole standard output has to be a single JSON document.
        auto theirs = qv::Json::parse(res.out);
        std::printf("psutil:    %d cycles, median per cycle after the first: CPU %.3f ms, wall %.3f ms; "
                    "first cycle CPU %.3f ms; peak RSS %.2f MiB; %d processes\n",
                    theirs["cycles"].get<int>(), theirs["cpu_ms"].get<double>(), theirs["wall_ms"].get<double>(),
                    theirs["first_cpu_ms"].get<double>(), theirs["peak_rss_kib"].get<double>() / 1024.0,
                    theirs["processes"].get<int>());
        // Below 1 means our cycle took less CPU: 4.2 ms against 84 ms prints 0.0500.
        std::printf("ratio (quorvanta / psutil CPU per cycle): %.4f\n",
                    ours["cpu_ms"].get<double>() / theirs["cpu_ms"].get<double>());
    }
    return 0;
}
