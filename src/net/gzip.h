#pragma once
// gzip (RFC 1952) helpers: members made with libdeflate on Linux and with
// zlib on Windows (no libdeflate there), read with zlib.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::net {

struct GzipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One gzip member holding `data`, at `level` 0 (stored) to 12 (smallest;
// zlib, which stops at 9, takes 10 to 12 as 9).
// Throws GzipError for a level outside that range.
std::string gzip_compress(std::string_view data, int level = 6);

// The same with a compressor that is kept between members, so that its hash
// tables (a few hundred KiB) are allocated once, not for every member. The
// bytes produced are those of gzip_compress().
// Not thread-safe: one writer per thread.
class GzipWriter {
public:
    explicit GzipWriter(int level = 6);
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;
    // Replaces the content of `out` with one gzip member holding `data`; the
    // capacity of `out` is reused.
    void compress(std::string_view data, std::string& out);

private:
    struct State;
    State* state_;
};

// Decompresses a gzip stream (concatenated members are joined). Throws
// GzipError on corrupt or truncated input, or when the output would exceed
// `max_output` bytes.
std::string gzip_decompress(std::string_view data, std::size_t max_output = 64u << 20);

}  // namespace qv::net
