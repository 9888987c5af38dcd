// gzip members with zlib's deflate (Windows has no libdeflate): the same
// format as the Linux writer's, the bytes may differ.
#include "net/gzip.h"

#include <algorithm>
#include <limits>
#include <string>

#include <zlib.h>

namespace qv::net {

namespace {
constexpr int GZIP_WINDOW_BITS = 15 + 16;  // +16: the gzip wrapper
constexpr int MEMORY_LEVEL = 8;
constexpr int MAX_LEVEL = 12;
}  // namespace

struct GzipWriter::State {
    z_stream stream{};
};

GzipWriter::GzipWriter(int level) : state_(new State) {
    if (level < 0 || level > MAX_LEVEL) {
        // The destructor does not run for a constructor that throws, so the state has to be freed
        // here by hand.
        delete state_;
        throw GzipError("cannot set up a gzip compressor at level " + std::to_string(level));
    }
    // zlib stops at 9; the levels above it are libdeflate's.
    if (deflateInit2(&state_->stream, std::min(level, Z_BEST_COMPRESSION), Z_DEFLATED, GZIP_WINDOW_BITS, MEMORY_LEVEL,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        delete state_;
        throw GzipError("cannot set up a gzip compressor at level " + std::to_string(level));
    }
}

GzipWriter::~GzipWriter() {
    deflateEnd(&state_->stream);
    delete state_;
}

void GzipWriter::compress(std::string_view data, std::string& out) {
    if (data.size() > std::numeric_limits<uInt>::max()) throw GzipError("gzip data too large");
    z_stream& zs = state_->stream;
    // One stream serves call after call: the reset keeps the level and zlib's buffers but sets
    // total_out back to 0, which the final resize relies on.
    if (deflateReset(&zs) != Z_OK) throw GzipError("gzip compression failed");
    const std::size_t bound = deflateBound(&zs, static_cast<uLong>(data.size()));
    // Old content of out is overwritten, not appended to. A buffer that is already big enough
    // keeps its size, and a growing one takes up its whole capacity.
    if (out.size() < bound) out.resize(std::max(bound, out.capacity()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
    // All input goes in with this one call, so anything but Z_STREAM_END means an unfinished
    // member; out is emptied so that no partial one is left.
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
        out.clear();
        throw GzipError("gzip compression failed");
    }
    out.resize(zs.total_out);
}

}  // namespace qv::net
