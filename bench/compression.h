#pragma once
// zlib against libdeflate on request bodies: bytes and CPU time of one gzip
// member per body, at comparable levels, median of many runs.
#include <string>
#include <vector>

namespace qv::bench {

// Prints one line per library and level for the given bodies (JSON texts as
// the uploader sends them) and returns 0.
int run_compression_bench(const std::vector<std::string>& bodies, int runs);

}  // namespace qv::bench
