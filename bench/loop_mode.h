#pragma once
// quorvanta-bench --loop: the agent's whole service loop (collection, queue,
// uploader, a loopback quorvanta-dev-api) measured cycle by cycle.
#include <string>

namespace qv::bench {

struct LoopBenchOptions {
    int cycles = 120;
    double interval = 0.25;        // seconds between cycles (the configuration's `interval`)
    int warmup = 3;                // cycles left out of the per-cycle figures
    int split_cycles = 0;          // cycles of the step-by-step pass; 0: same as `cycles`
    std::string dev_api;           // quorvanta-dev-api binary; empty: next to this program
    std::string psutil_script;     // bench/psutil_cycle.py; empty: not run
    int psutil_cycles = 20;
    std::string node_exporter = "/usr/bin/prometheus-node-exporter";  // skipped when missing
    int scrapes = 20;
    int sleepers = 0;
    int connections = 0;
    bool json = false;             // also print the figures as one JSON line
    bool tls = false;              // loopback and production path side by side (root: a private mount namespace)
    std::string path;              // "loopback" or "production": measure that path only, figures as a JSON line last
};

// Runs the measurement and prints its figures; the exit status.
int run_loop_bench(const LoopBenchOptions& options);

// The directory of the running program (the build directory).
std::string self_dir();

}  // namespace qv::bench
