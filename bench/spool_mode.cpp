// quorvanta-bench --spool: the spool's figures, measured in this process.
//
//  1. Spooling: the queue with a spool attached while uploads fail; every
//     sample put goes to disk as it is made. Measured per sample: put() with
//     the spool (compression and append), put() without one (compression
//     alone), and an append followed by a flush to disk (what a sample costs
//     at a real interval, where every sample is flushed).
//  2. Draining: the real uploader against a loopback quorvanta-dev-api takes
//     the N spooled samples at an unbounded drain rate. Measured: the wall
//     time until the spool is empty and the process CPU per sample; apart
//     from that, the spool's own share (peek and remove) on a copy.
#include "spool_mode.h"
#include "loop_mode.h"
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/debug.h"
#include "core/json.h"
#include "host/cpu.h"
#include "host/io.h"
#include "host/load_average.h"
#include "host/memory.h"
#include "host/network.h"
#include "host/processes.h"
#include "upload/spool.h"
#include "upload/synchronization_queue.h"
#include "upload/synchronizer.h"

namespace qv::bench {
namespace {

constexpr const char* SPOOL_BENCH_TOKEN = "bench-token";
constexpr double SPOOL_BENCH_TS = 1.7e9;  // ts of spooled sample i: SPOOL_BENCH_TS + i
// Samples appended and flushed one by one (the per-sample flush figure).
constexpr int FLUSHED_SAMPLES = 200;

double process_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double us(double seconds, int n) { return n > 0 ? seconds / n * 1e6 : 0; }

// A sample of this host's size: the static part and the busiest collectors.
Json host_sample() {
    Json s = Json::object();
    s["version"] = "bench";
    s["machine_id"] = "spool-bench";
    s["cpu"] = cpu_data();
    s["memory"] = memory();
    s["load_average"] = load_average();
    s["network"] = network();
    s["io"] = io();
    s["processes"] = processes();
    s["_telemetry"] = Json::object();
    s["running_time"] = 0.05;
    return s;
}

// quorvanta-dev-api on a free loopback port, stopped by the destructor.
class DevApiProcess {
public:
    DevApiProcess(const std::string& binary, const std::string& dir) : server_(argv_of(binary, dir), true) {
        const std::string prefix = "listening on ";
        const std::string& line = server_.first_line();
        if (line.rfind(prefix, 0) == 0) port_ = std::atoi(line.c_str() + prefix.size());
    }
    int port() const { return port_; }

private:
    static std::vector<std::string> argv_of(const std::string& binary, const std::string& dir) {
        std::string token = dir + "/token";
        std::ofstream(token) << SPOOL_BENCH_TOKEN;
        return {binary, "--port", "0", "--token-file", token, "--log", dir + "/requests.jsonl",
                "--log-summary", "--max-seconds", "3600"};
    }
    Server server_;
    int port_ = 0;
};

upload::SpoolSettings bench_settings(const std::string& dir) {
    upload::SpoolSettings s;
    s.dir = dir;
    s.min_free_bytes = 0;
    s.drain_rate = 0;  // as fast as the API takes them
    return s;
}

}  // namespace

int run_spool_bench(const SpoolBenchOptions& o) {
    const std::string dev_api = o.dev_api.empty() ? self_dir() + "/quorvanta-dev-api" : o.dev_api;
    if (::access(dev_api.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s is missing: build the quorvanta-dev-api target\n", dev_api.c_str());
        return 1;
    }
    char tmpl[] = "/tmp/qv-spool-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    // Removed last, after the spools have saved their cursors.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    set_log_level("warn");
    const int n = o.samples;
    Json sample = host_sample();
    const std::size_t body_bytes = request_body(sample).size();

    // 1. Spooling.
    double put_plain_cpu = 0, put_plain_wall = 0;
    {
        SynchronizationQueue queue(100);
        double c0 = process_cpu(), w0 = now();
        for (int i = 0; i < n; ++i) {
            sample["ts"] = SPOOL_BENCH_TS + i;
            queue.put(sample);
        }
        put_plain_cpu = process_cpu() - c0;
        put_plain_wall = now() - w0;
        queue.clear();
    }
    auto spool = std::make_shared<upload::Spool>(bench_settings(dir + "/spool"));
    double put_spool_cpu = 0, put_spool_wall = 0;
    {
        SynchronizationQueue queue(100);
        queue.attach_spool(spool);
        queue.note_upload(false);  // uploads fail: every sample goes to disk
        double c0 = process_cpu(), w0 = now();
        for (int i = 0; i < n; ++i) {
            sample["ts"] = SPOOL_BENCH_TS + i;
            queue.put(sample);
        }
        spool->flush();
        put_spool_cpu = process_cpu() - c0;
        put_spool_wall = now() - w0;
    }
    const upload::SpoolStats spooled = spool->stats();
    double flushed_wall = 0;
    {
        upload::Spool flushed(bench_settings(dir + "/flushed"));
        const std::string body = request_body(sample);
        double w0 = now();
        for (int i = 0; i < FLUSHED_SAMPLES; ++i) {
            flushed.append(body);
            flushed.flush();
        }
        flushed_wall = now() - w0;
    }

    // The spool's own share of draining, on a copy.
    std::filesystem::copy(dir + "/spool", dir + "/copy", std::filesystem::copy_options::recursive);
    double take_cpu = 0;
    int taken = 0;
    {
        upload::Spool copy(bench_settings(dir + "/copy"));
        double c0 = process_cpu();
        while (auto r = copy.peek()) {
            if (!copy.remove(*r)) break;
            ++taken;
        }
        take_cpu = process_cpu() - c0;
    }

    // 2. Draining against the development API.
    DevApiProcess api(dev_api, dir);
    if (api.port() == 0) {
        std::fprintf(stderr, "quorvanta-dev-api did not start\n");
        return 1;
    }
    std::ofstream(dir + "/TOKEN") << SPOOL_BENCH_TOKEN;
    SynchronizationQueue queue(100);
    queue.attach_spool(spool);
    SynchronizerOptions so;
    so.api_url = "localhost:" + std::to_string(api.port());
    so.token_path = dir + "/TOKEN";
    Synchronizer sync(SPOOL_BENCH_TOKEN, queue, std::make_shared<StaticData>(Json{{"machine_id", "spool-bench"}}), so);
    const double c0 = process_cpu(), w0 = now();
    sync.start();
    while (spool->stats().records > 0 && now() - w0 < 600) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double drain_wall = now() - w0, drain_cpu = process_cpu() - c0;
    const upload::SpoolStats drained = spool->stats();
    sync.stop();
    queue.put(nullptr);
    sync.join();

    const double rate = upload::SPOOL_DEFAULT_DRAIN_RATE;
    std::printf("spool: %d samples of %zu bytes compressed (%.1f KiB of JSON)\n", n, body_bytes,
                static_cast<double>(sample.dump().size()) / 1024.0);
    std::printf("  spooling: put() %.1f us CPU / %.1f us wall per sample (without a spool %.1f / %.1f: the spool "
                "adds %.1f us CPU); append + flush to disk %.0f us wall per sample; %llu records, %.1f MiB\n",
                us(put_spool_cpu, n), us(put_spool_wall, n), us(put_plain_cpu, n), us(put_plain_wall, n),
                us(put_spool_cpu - put_plain_cpu, n), us(flushed_wall, FLUSHED_SAMPLES),
                static_cast<unsigned long long>(spooled.records), static_cast<double>(spooled.bytes) / (1 << 20));
    std::printf("  draining: %llu of %d sent to the dev API in %.2f s (%.0f samples/s), %.1f us CPU per sample in "
                "this process, of which the spool's peek+remove %.1f us; at the default drain rate (%.0f/s) "
                "%d samples take %.0f s\n",
                static_cast<unsigned long long>(drained.removed), n, drain_wall, drained.removed / drain_wall,
                us(drain_cpu, n), us(take_cpu, taken), rate, n, n / rate);
    if (o.json) {
        Json j = {{"samples", n},
                  {"body_bytes", body_bytes},
                  {"spooling_put_cpu_us", us(put_spool_cpu, n)},
                  {"spooling_put_wall_us", us(put_spool_wall, n)},
                  {"plain_put_cpu_us", us(put_plain_cpu, n)},
                  {"append_flush_wall_us", us(flushed_wall, FLUSHED_SAMPLES)},
                  {"drain_seconds", drain_wall},
                  {"drain_cpu_us", us(drain_cpu, n)},
                  {"spool_take_cpu_us", us(take_cpu, taken)},
                  {"drained", drained.removed}};
        std::printf("%s\n", j.dump().c_str());
    }
    return drained.records == 0 && drained.removed == static_cast<std::uint64_t>(n) ? 0 : 1;
}

}  // namespace qv::bench
