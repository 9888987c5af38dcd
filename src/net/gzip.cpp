// What every system shares of gzip: whole members through the kept writer
// (net/<system>/gzip_writer.cpp) and reading with zlib's streaming inflate.
#include "net/gzip.h"

#include <algorithm>
#include <limits>
#include <string>

#include <zlib.h>

namespace qv::net {

namespace {
constexpr int GZIP_WINDOW_BITS = 15 + 16;  // zlib: +16 selects the gzip wrapper
constexpr std::size_t CHUNK = 64 * 1024;
}  // namespace

std::string gzip_compress(std::string_view data, int level) {
    GzipWriter writer(level);
    std::string out;
    writer.compress(data, out);
    return out;
}

// Inflates into one 64 KiB buffer at a time and appends each piece to the result. The loop ends
// normally only where a member ends exactly at the end of the input, so bytes after a member must
// form another whole one. Every throw inside the loop calls inflateEnd() first, as nothing else
// frees zlib's state.
std::string gzip_decompress(std::string_view data, std::size_t max_output) {
    // avail_in is a uInt, so a longer input would have its size cut by the cast below.
    if (data.size() > std::numeric_limits<uInt>::max()) throw GzipError("gzip data too large");
    z_stream zs{};
    if (inflateInit2(&zs, GZIP_WINDOW_BITS) != Z_OK) throw GzipError("inflateInit2 failed");
    std::string out;
    char buf[CHUNK];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // The output buffer is empty again on each turn, so no progress can only mean that the
        // input ran out before the member's end.
        if (rc == Z_BUF_ERROR) {
            inflateEnd(&zs);
            throw GzipError("truncated gzip data");
        }
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw GzipError(std::string("corrupt gzip data: ") + (zs.msg ? zs.msg : zError(rc)));
        }
        std::size_t got = sizeof buf - zs.avail_out;
        // Checked before appending, so the result never outgrows the limit: with a limit of 100
        // and 60 bytes held, 40 more pass and 41 throw.
        if (out.size() + got > max_output) {
            inflateEnd(&zs);
            throw GzipError("decompressed data too large");
        }
        out.append(buf, got);
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0) break;
            // Another member follows.
            if (inflateReset(&zs) != Z_OK) {
                inflateEnd(&zs);
                throw GzipError("inflateReset failed");
            }
            continue;
        }
    }
    inflateEnd(&zs);
    return out;
}

}  // namespace qv::net
