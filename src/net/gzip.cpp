#include "net/gzip.h"

#include <algorithm>
#include <limits>

#include <zlib.h>

namespace qv::net {

namespace {
constexpr int GZIP_WINDOW_BITS = 15 + 16;  // zlib: +16 selects the gzip wrapper
constexpr std::size_t CHUNK = 64 * 1024;
}  // namespace

struct GzipWriter::State {
    z_stream zs{};
};

GzipWriter::GzipWriter(int level) : state_(new State) {
    if (deflateInit2(&state_->zs, level, Z_DEFLATED, GZIP_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete state_;
        throw GzipError("deflateInit2 failed");
    }
}

GzipWriter::~GzipWriter() {
    deflateEnd(&state_->zs);
    delete state_;
}

void GzipWriter::compress(std::string_view data, std::string& out) {
    if (data.size() > std::numeric_limits<uInt>::max() / 2) throw GzipError("data too large to compress");
    z_stream& zs = state_->zs;
    if (deflateReset(&zs) != Z_OK) throw GzipError("deflateReset failed");
    const std::size_t bound = deflateBound(&zs, static_cast<uLong>(data.size())) + 32;
    // Grown to its whole capacity: later members reuse the same pages and
    // allocate nothing (resize() still zero-fills past the last member).
    if (out.size() < bound) out.resize(std::max(bound, out.capacity()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END) {
        out.clear();
        throw GzipError("deflate failed");
    }
    out.resize(zs.total_out);
}

std::string gzip_compress(std::string_view data, int level) {
    GzipWriter writer(level);
    std::string out;
    writer.compress(data, out);
    return out;
}

std::string gzip_decompress(std::string_view data, std::size_t max_output) {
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
        if (rc == Z_BUF_ERROR) {
            inflateEnd(&zs);
            throw GzipError("truncated gzip data");
        }
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw GzipError(std::string("corrupt gzip data: ") + (zs.msg ? zs.msg : zError(rc)));
        }
        std::size_t got = sizeof buf - zs.avail_out;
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
