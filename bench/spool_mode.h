#pragma once
// quorvanta-bench --spool N: the disk spool's cost per sample while it spools
// (uploads failing) and while it drains, and the drain time of N spooled
// samples against a loopback quorvanta-dev-api.
#include <string>

namespace qv::bench {

struct SpoolBenchOptions {
    int samples = 10000;
    std::string dev_api;  // quorvanta-dev-api binary; empty: next to this program
    bool json = false;    // also print the figures as one JSON line
};

// Runs the measurement and prints its figures; the exit status.
int run_spool_bench(const SpoolBenchOptions& options);

}  // namespace qv::bench
