/*
 * Compresses sample bodies and checks the bytes with readers that share nothing with the code
 * under test, as well as with its own decompressor. Two generators supply repetitive JSON text and
 * seeded random bytes. Each compressed body then passes through header and trailer checks, a plain
 * zlib loop and, outside Windows, the gzip program, so a fault in a writer cannot hide behind a
 * matching fault in its reader. A second test walks the compression levels and the values just
 * outside them.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/subprocess_utils.h"
#include "net/gzip.h"
#include "support/temp_dir.h"

namespace qv::net {
namespace {

// Builds the value from the highest byte down: 01 02 00 00 gives 0x0201, or 513. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended into the upper bits. The caller
// must make sure that four bytes exist from `at`.
uint32_t le32(const std::string& s, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

// Inflates exactly one gzip member with zlib, independently of
// gzip_decompress(); fails when bytes follow the member.
std::string inflate_one_member(const std::string& z) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept only a gzip wrapper, so a raw deflate or zlib
    // stream fails here.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string out(1 << 16, '\0');
    std::size_t used = 0;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
    zs.avail_in = static_cast<uInt>(z.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        // A full buffer must grow before the next call, because inflate() without output room
        // reports Z_BUF_ERROR and would end the loop early.
        if (used == out.size()) out.resize(out.size() * 2);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        zs.avail_out = static_cast<uInt>(out.size() - used);
        rc = inflate(&zs, Z_NO_FLUSH);
        used = out.size() - zs.avail_out;
    }
    EXPECT_EQ(rc, Z_STREAM_END) << (zs.msg ? zs.msg : "");
    EXPECT_EQ(zs.avail_in, 0u) << "bytes after the first member";
    inflateEnd(&zs);
    out.resize(used);
    return out;
}

std::string json_like(std::size_t records) {
    std::string s = "[";
    for (std::size_t i = 0; i < records; ++i)
        s += R"({"pid":)" + std::to_string(i * 37 + 1) + R"(,"name":"worker-)" + std::to_string(i % 13) +
             R"(","cpu_times":[0.12,0.03,0.0,0.0,0.0],"status":"sleeping"},)";
    // Overwrites the comma after the last record. With zero records it would overwrite the opening
    // bracket, so callers pass at least one.
    s.back() = ']';
    return s;
}

std::string random_bytes(std::size_t n) {
    std::mt19937 rng(20261216);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Empty, small, large and incompressible bodies: each becomes one RFC 1952
// member (plain header, CRC-32 and size in the trailer) that zlib and the
// gzip program both read back to the input (libdeflate makes it on Linux,
// zlib on Windows).
TEST(GzipMember, EveryReaderGetsTheInputBack) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"small", R"({"b":1,"a":"ünïcödé"})"},
        {"large", json_like(60000)},
        {"incompressible", random_bytes(300000)},
    };
    test::TempDir dir;
    GzipWriter writer;
    std::string kept;
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        const std::string z = gzip_compress(input);
        writer.compress(input, kept);
        EXPECT_EQ(kept, z) << "a kept writer makes the bytes of a fresh one";

        // A 10-byte header and an 8-byte trailer are the least a member can have; the trailer
        // offsets below would wrap on anything shorter.
        ASSERT_GE(z.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x8b);
        EXPECT_EQ(z[2], 8) << "deflate";
        EXPECT_EQ(z[3], 0) << "no optional header fields";
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
        EXPECT_EQ(le32(z, z.size() - 8), crc);
        EXPECT_EQ(le32(z, z.size() - 4), static_cast<uint32_t>(input.size()));

        EXPECT_EQ(inflate_one_member(z), input);
        EXPECT_EQ(gzip_decompress(z), input);

#ifndef _WIN32  // Windows has no gzip program
        const std::string path = dir.write(std::string(name) + ".gz", z);
        RunOptions options;
        options.timeout = 30;
        const CommandResult r = run_command({"gzip", "-dc", path}, options);
        ASSERT_TRUE(r.ok()) << r.error << r.err;
        EXPECT_EQ(r.out, input);
#endif
    }
    // Incompressible input costs only the stored-block overhead (5 bytes a
    // block: libdeflate's blocks are larger than zlib's 16 KiB ones).
    EXPECT_LT(gzip_compress(cases[3].second).size(), cases[3].second.size() + cases[3].second.size() / 1000 + 100);
}

TEST(GzipMember, EveryLevelRoundTripsAndOthersAreRefused) {
    const std::string input = json_like(2000);
    std::size_t fastest = 0, smallest = 0;
    for (int level = 0; level <= 12; ++level) {
        const std::string z = gzip_compress(input, level);
        EXPECT_EQ(inflate_one_member(z), input) << "level " << level;
        if (level == 1) fastest = z.size();
        if (level == 12) smallest = z.size();
    }
    EXPECT_LT(smallest, fastest);
    // The values next to both ends of the range 0 to 12 must throw, from the function and from the
    // constructor alike.
    for (int level : {-1, 13, 100}) {
        EXPECT_THROW(gzip_compress(input, level), GzipError) << level;
        EXPECT_THROW(GzipWriter{level}, GzipError) << level;
    }
}

}  // namespace
}  // namespace qv::net
