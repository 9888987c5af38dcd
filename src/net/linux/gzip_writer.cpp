#include "net/gzip.h"

#include <algorithm>
#include <string>

#include <libdeflate.h>

namespace qv::net {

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

}  // namespace qv::net
