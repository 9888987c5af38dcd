/*
 * Compresses the same bodies with two gzip implementations and prints time, size and ratio for
 * each level. run_compression_bench chooses the levels and instantiates measure per library;
 * measure needs only a constructor taking a level and a compress(in, out) that returns the
 * member's length. The compressor is built before the clock starts and serves every pass.
 */
#include "compression.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include <libdeflate.h>
#include <zlib.h>

namespace qv::bench {
namespace {

double thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// zlib with a stream kept and reset between members, as the uploader does.
class ZlibGzip {
public:
    explicit ZlibGzip(int level) {
        // Adding 16 to the window bits makes zlib write a gzip header and trailer.
        if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
    }
    ~ZlibGzip() { deflateEnd(&zs_); }
    size_t compress(const std::string& in, std::string& out) {
        // A finished stream takes no more input; the reset also zeroes total_out, the return value
        // below.
        deflateReset(&zs_);
        // Room for the worst case lets a single Z_FINISH call reach Z_STREAM_END. out is not cut
        // back afterwards: only the returned length is valid data.
        out.resize(deflateBound(&zs_, in.size()) + 32);
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs_.avail_in = static_cast<uInt>(in.size());
        zs_.next_out = reinterpret_cast<Bytef*>(out.data());
        zs_.avail_out = static_cast<uInt>(out.size());
        if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
        return zs_.total_out;
    }

private:
    z_stream zs_{};
};

class LibdeflateGzip {
public:
    explicit LibdeflateGzip(int level) : c_(libdeflate_alloc_compressor(level)) {
        if (!c_) throw std::runtime_error("libdeflate_alloc_compressor failed");
    }
    ~LibdeflateGzip() { libdeflate_free_compressor(c_); }
    size_t compress(const std::string& in, std::string& out) {
        out.resize(libdeflate_gzip_compress_bound(c_, in.size()));
        size_t n = libdeflate_gzip_compress(c_, in.data(), in.size(), out.data(), out.size());
        if (n == 0) throw std::runtime_error("libdeflate_gzip_compress failed");
        return n;
    }

private:
    libdeflate_compressor* c_;
};

template <class Gzip>
void measure(const char* library, int level, const std::vector<std::string>& bodies, int runs) {
    Gzip gzip(level);
    std::string out;
    out.reserve(1 << 20);
    std::vector<double> times;
    size_t bytes = 0, input = 0;
    for (const auto& b : bodies) input += b.size();
    // The first two passes warm the caches and grow out, unrecorded: runs = 5 makes 7 passes and 5
    // times.
    for (int r = 0; r < runs + 2; ++r) {
        size_t total = 0;
        const double t0 = thread_cpu();
        for (const auto& b : bodies) total += gzip.compress(b, out);
        const double t1 = thread_cpu();
        if (r >= 2) times.push_back((t1 - t0) / static_cast<double>(bodies.size()));
        bytes = total;
    }
    std::printf("  %-11s level %2d  %8.1f us/body  %8zu bytes/body  ratio %.4f\n", library, level,
                median(times) * 1e6, bytes / bodies.size(), static_cast<double>(bytes) / static_cast<double>(input));
}

}  // namespace

int run_compression_bench(const std::vector<std::string>& bodies, int runs) {
    // Guards the divisions by bodies.size() here and in measure.
    if (bodies.empty()) return 1;
    size_t input = 0;
    for (const auto& b : bodies) input += b.size();
    std::printf("compression: %zu bodies, %zu bytes of JSON each on average, median of %d runs (thread CPU)\n",
                bodies.size(), input / bodies.size(), runs);
    for (int level : {1, 6, 9}) measure<ZlibGzip>("zlib", level, bodies, runs);
    for (int level : {1, 6, 9, 12}) measure<LibdeflateGzip>("libdeflate", level, bodies, runs);
    return 0;
}

}  // namespace qv::bench
