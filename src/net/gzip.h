#pragma once
// gzip (RFC 1952) helpers over zlib.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::net {

struct GzipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One gzip member holding `data`. Throws GzipError on a zlib failure.
std::string gzip_compress(std::string_view data, int level = 6);

// Decompresses a gzip stream (concatenated members are joined). Throws
// GzipError on corrupt or truncated input, or when the output would exceed
// `max_output` bytes.
std::string gzip_decompress(std::string_view data, std::size_t max_output = 64u << 20);

}  // namespace qv::net
