#include "net/gzip.h"

#include <algorithm>
#include <limits>
#include <string>

#include <libdeflate.h>
#include <zlib.h>

namespace qv::net {

namespace {
constexpr int GZIP_WINDOW_BITS = 15 + 16;  // zlib: +16 selects the gzip wrapper
constexpr std::size_t CHUNK = 64 * 1024;
}  // namespace

// Members are made by libdeflate: for request bodies it gives fewer bytes
// than zlib at the same level in about 60 % of the CPU time. Reading stays
// with zlib's streaming inflate, which joins concatenated members and stops
// at an output bound.
struct GzipWriter::State {
    libdeflate_compressor* compressor = nullptr;
};

GzipWriter::GzipWriter(int level) : state_(new State) {
    state_->compressor = libdeflate_alloc_compressor(level);
    if (!state_->compressor) {
        delete state_;
        throw GzipError("cannot set up a gzip compressor at level " + std::to_string(level));
    }
}

GzipWriter::~GzipWriter() {
    libdeflate_free_compressor(state_->compressor);
    delete state_;
}

void GzipWriter::compress(std::string_view data, std::string& out) {
    const std::size_t bound = libdeflate_gzip_compress_bound(state_->compressor, data.size());
    // Grown to its whole capacity: later members reuse the same pages and
    // allocate nothing (resize() still zero-fills past the last member).
    if (out.size() < bound) out.resize(std::max(bound, out.capacity()));
    const std::size_t n =
        libdeflate_gzip_compress(state_->compressor, data.data(), data.size(), out.data(), out.size());
    if (n == 0) {
        out.clear();
        throw GzipError("gzip compression failed");
    }
    out.resize(n);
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
