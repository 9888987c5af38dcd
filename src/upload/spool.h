#pragma once
// The disk spool: samples that the upload queue cannot keep in memory (an
// outage longer than the queue's bound, a restart, a crash) wait here until
// the API takes them.
//
// Layout of the spool directory (created 0700):
//   <seq>.seg   append-only segment files, numbered in the order written;
//   cursor      "<seq> <offset>": where the oldest record not yet accepted
//               starts (rewritten atomically, at a bounded rate).
// A segment is a run of records, each framed so that a crash cannot make it
// unreadable:
//   magic (4 bytes "QVSR") | length (u32 LE) | written (u64 LE, wall ms) |
//   crc32 (u32 LE, over length, written and body) | body (length bytes)
// The body is the compressed request body the queue holds. A torn last
// record, a record with a bad checksum or a segment of garbage is skipped
// (the reader looks for the next valid record) and counted, never fatal.
// Appends go to a fresh segment after every start, so nothing is ever written
// behind a torn record.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace qv::upload {

inline constexpr std::uint64_t SPOOL_DEFAULT_MAX_BYTES = 256ull << 20;      // SPOOL_MAX_BYTES
inline constexpr std::uint64_t SPOOL_DEFAULT_MIN_FREE_BYTES = 64ull << 20;  // SPOOL_MIN_FREE_BYTES
inline constexpr double SPOOL_DEFAULT_MAX_AGE = 7 * 86400.0;                // SPOOL_MAX_AGE, seconds
inline constexpr double SPOOL_DEFAULT_DRAIN_RATE = 20.0;                    // SPOOL_DRAIN_RATE, samples/s
// Largest record body taken (a sample is a few KiB compressed).
inline constexpr std::uint64_t SPOOL_MAX_RECORD_BYTES = 16ull << 20;
// Bytes of a record's frame before its body.
inline constexpr std::size_t SPOOL_HEADER_BYTES = 20;
inline constexpr std::uint32_t SPOOL_RECORD_MAGIC = 0x52535651;  // "QVSR" in file order

struct SpoolSettings {
    std::string dir;
    std::uint64_t max_bytes = SPOOL_DEFAULT_MAX_BYTES;
    // Appends stop (after dropping the oldest) while the file system has less
    // free space than this.
    std::uint64_t min_free_bytes = SPOOL_DEFAULT_MIN_FREE_BYTES;
    // Records older than this (by the wall clock) are dropped.
    double max_age = SPOOL_DEFAULT_MAX_AGE;
    // Spooled samples sent per second beside the live ones (0: no limit).
    double drain_rate = SPOOL_DEFAULT_DRAIN_RATE;
    // Size at which a new segment is begun; 0: max_bytes / 16 within
    // [64 KiB, 8 MiB].
    std::uint64_t segment_bytes = 0;
    // Least seconds between two flushes to disk of appended records, and
    // between two rewrites of the cursor file.
    double sync_interval = 1.0;
};

// The spool's settings from SPOOL_DIR, SPOOL_MAX_BYTES, SPOOL_MIN_FREE_BYTES,
// SPOOL_MAX_AGE and SPOOL_DRAIN_RATE; nullopt when SPOOL_DIR is unset or
// empty. A value that is not a number is logged and its default used.
std::optional<SpoolSettings> spool_settings_from_env();

class SpoolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One record read back: where it lies (to remove it) and its body.
struct SpoolRecord {
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;
    std::uint64_t next = 0;  // offset just after it
    double written = 0;      // wall seconds
    std::string body;
};

struct SpoolStats {
    std::uint64_t records = 0;   // held, not yet accepted
    std::uint64_t bytes = 0;     // file bytes they take (frames included)
    std::uint64_t segments = 0;
    std::uint64_t appended = 0;  // since start
    std::uint64_t removed = 0;   // accepted by the API since start
    std::uint64_t damaged = 0;   // damaged regions skipped (scan at start)
    std::uint64_t damaged_bytes = 0;
    std::uint64_t dropped = 0;   // records dropped by a cap (age, bytes, free space)
    std::uint64_t refused = 0;   // appends not kept (caps, write errors)
    bool read_only = false;      // the directory cannot be written: nothing is appended
};

class Spool {
public:
    // Creates the directory (0700) when missing and scans what is there.
    // Throws SpoolError when the directory cannot be made or read.
    explicit Spool(SpoolSettings settings, const Clock* clock = nullptr);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Appends one record; false when it was not kept (a cap that dropping the
    // oldest does not satisfy, a write error, a read-only spool).
    bool append(std::string_view body);
    // The oldest record held, or nullopt when there is none. The same record
    // is returned until it is removed (or dropped by a cap).
    std::optional<SpoolRecord> peek();
    // Removes `record` once the API accepted it: only when it is still the
    // oldest; false otherwise (a cap dropped it meanwhile).
    bool remove(const SpoolRecord& record);
    // Flushes appended records and the cursor to disk now.
    void flush();

    SpoolStats stats() const;
    const SpoolSettings& settings() const { return settings_; }

private:
    struct Segment {
        std::uint64_t seq = 0;
        std::uint64_t size = 0;
        std::uint64_t records = 0;  // after the cursor, for the head
        double last_written = 0;
    };

    std::string segment_path(std::uint64_t seq) const;
    void scan();
    bool make_room(std::uint64_t need);
    void drop_head_segment();
    bool drop_expired();
    bool free_space_ok(std::uint64_t need) const;
    bool open_active();
    void close_active();
    void sync_locked(bool force);
    void save_cursor_locked(bool force);
    int head_fd();
    std::uint64_t held_bytes() const;
    void log_drop(const std::string& why);
    void log_refusal(const std::string& why);

    SpoolSettings settings_;
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<Segment> segments_;  // oldest first; the active one last
    std::uint64_t cursor_offset_ = 0;  // in segments_.front()
    std::uint64_t next_seq_ = 1;
    int active_fd_ = -1;              // segments_.back() when open
    int head_fd_ = -1;
    std::uint64_t head_fd_seq_ = 0;
    bool dirty_ = false;              // appended since the last flush
    bool cursor_dirty_ = false;
    double last_sync_ = -1e18;
    double last_cursor_save_ = -1e18;
    // Causes of drops logged since the spool was last empty.
    std::vector<std::string> drop_causes_;
    bool refuse_episode_ = false;
    SpoolStats stats_;
};

// The spool for these settings, or null (logged) when its directory cannot be
// used: the agent then runs without it.
std::shared_ptr<Spool> open_spool(const SpoolSettings& settings, const Clock* clock = nullptr);

namespace detail {

// CRC-32 (zlib) of a record's length, written time and body.
std::uint32_t record_crc(std::uint32_t length, std::uint64_t written_ms, std::string_view body);
// The framed record.
std::string frame_record(std::string_view body, std::uint64_t written_ms);

// Reads the first valid record of `fd` at or after `offset` (below `end`).
// `skipped` receives the bytes passed over before it (damage) and is 0 when
// the record starts at `offset`. nullopt when none is left; `skipped` then
// counts the damaged bytes up to `end`.
std::optional<SpoolRecord> read_record(int fd, std::uint64_t offset, std::uint64_t end, std::uint64_t& skipped);

}  // namespace detail

}  // namespace qv::upload
