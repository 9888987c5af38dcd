// The disk spool: segment files of framed records, a cursor file, caps.
#include "upload/spool.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "core/atomic_file.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/file.h"
#include "core/fs.h"

namespace qv::upload {
namespace {

// segment_path() and segment_seq() must agree on this suffix, or scan() would overlook the files
// that open_active() creates.
constexpr const char* SEGMENT_SUFFIX = ".seg";
constexpr const char* CURSOR_FILE = "cursor";
// Bytes read at a time while looking for the next record after damage.
constexpr std::size_t RESYNC_CHUNK = 64 * 1024;

// Least significant byte first whatever the host's byte order, so a spool directory stays readable
// on another machine: 0x01020304 is stored as 04 03 02 01.
void put_u32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u64(char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint32_t get_u32(const char* p) {
    std::uint32_t v = 0;
    // The cast matters: a negative char would be sign-extended and its set high bits would spoil
    // the bytes already gathered.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
std::uint64_t get_u64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// The sequence number of a segment file name ("<digits>.seg"), or nullopt.
std::optional<std::uint64_t> segment_seq(const std::string& name) {
    const std::string suffix = SEGMENT_SUFFIX;
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    std::string digits = name.substr(0, name.size() - suffix.size());
    // The largest 64-bit number has 20 digits, so a longer name cannot come from segment_path().
    // Twenty digits may still be too large, which std::stoull() reports by throwing.
    if (digits.empty() || digits.size() > 20 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return std::nullopt;
    try {
        return std::stoull(digits);
    } catch (const std::exception&) {
        return std::nullopt;  // out of range: not ours
    }
}

// The record whose frame starts at `offset`, when it is whole and valid.
std::optional<SpoolRecord> record_at(int fd, std::uint64_t offset, std::uint64_t end) {
    // The order of the two tests matters: the subtraction is unsigned and would wrap round if end
    // were below offset.
    if (end < offset || end - offset < SPOOL_HEADER_BYTES) return std::nullopt;
    char header[SPOOL_HEADER_BYTES];
    if (!pread_all(fd, header, sizeof header, offset)) return std::nullopt;
    if (get_u32(header) != SPOOL_RECORD_MAGIC) return std::nullopt;
    std::uint32_t length = get_u32(header + 4);
    std::uint64_t written_ms = get_u64(header + 8);
    std::uint32_t crc = get_u32(header + 16);
    // The length is checked before the body is allocated, because damage may have put any value
    // there. Comparing with the bytes left, rather than adding to offset, cannot overflow.
    if (length > SPOOL_MAX_RECORD_BYTES || end - offset - SPOOL_HEADER_BYTES < length) return std::nullopt;
    SpoolRecord r;
    r.body.resize(length);
    if (length > 0 && !pread_all(fd, r.body.data(), length, offset + SPOOL_HEADER_BYTES)) return std::nullopt;
    // The magic alone proves little, since a body may contain the same four bytes; the checksum
    // decides whether this is a record.
    if (detail::record_crc(length, written_ms, r.body) != crc) return std::nullopt;
    r.offset = offset;
    r.next = offset + SPOOL_HEADER_BYTES + length;
    r.written = static_cast<double>(written_ms) / 1000.0;
    return r;
}

// The result always holds a value, which spool_settings_from_env() relies on when it dereferences
// it. An unset or empty variable takes the fallback silently, a malformed one with a warning.
std::optional<std::uint64_t> env_bytes(const char* name, std::uint64_t fallback) {
    auto v = get_env(name);
    if (!v || v->empty()) return fallback;
    try {
        std::size_t used = 0;
        unsigned long long n = std::stoull(*v, &used);
        // used must cover the whole text, so "10k" is refused instead of being read as 10.
        // std::stoull() accepts "-1" and wraps it to a huge number, hence the test of the sign.
        if (used == v->size() && (*v)[0] != '-') return n;
    } catch (const std::exception&) {
    }
    log(std::string("Spool setting ") + name + " is not a number of bytes: " + log_safe(*v, 64) + "; using " +
            std::to_string(fallback),
        LogLevel::warn);
    return fallback;
}

double env_seconds(const char* name, double fallback) {
    auto v = get_env(name);
    if (!v || v->empty()) return fallback;
    try {
        std::size_t used = 0;
        double n = std::stod(*v, &used);
        // std::stod() also accepts "inf" and "nan", which would make the later age arithmetic
        // meaningless.
        if (used == v->size() && std::isfinite(n) && n >= 0) return n;
    } catch (const std::exception&) {
    }
    log(std::string("Spool setting ") + name + " is not a number: " + log_safe(*v, 64) + "; using " +
            Json(fallback).dump(),
        LogLevel::warn);
    return fallback;
}

}  // namespace

namespace detail {

// Covers the length and the time as well as the body (4 + 8 bytes of head), so a damaged header
// field is found too. Writer and reader both call this, so a change here makes existing spool
// files unreadable.
std::uint32_t record_crc(std::uint32_t length, std::uint64_t written_ms, std::string_view body) {
    char head[12];
    put_u32(head, length);
    put_u64(head + 4, written_ms);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(head), sizeof head);
    // zlib takes at most uInt bytes at a time; records are far smaller.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return static_cast<std::uint32_t>(crc);
}

// Layout: magic at byte 0, body length at 4, time in milliseconds at 8, checksum at 16, then the
// body from SPOOL_HEADER_BYTES on. record_at() reads the same offsets. The caller must have
// limited the body's size, as the length field has 32 bits.
std::string frame_record(std::string_view body, std::uint64_t written_ms) {
    std::string out(SPOOL_HEADER_BYTES + body.size(), '\0');
    auto length = static_cast<std::uint32_t>(body.size());
    put_u32(out.data(), SPOOL_RECORD_MAGIC);
    put_u32(out.data() + 4, length);
    put_u64(out.data() + 8, written_ms);
    put_u32(out.data() + 16, record_crc(length, written_ms, body));
    std::memcpy(out.data() + SPOOL_HEADER_BYTES, body.data(), body.size());
    return out;
}

// Returns the first valid record at or after offset. skipped is the number of bytes passed over to
// reach it, or all the bytes up to end when none is found. The magic searched for below has to
// match the bytes put_u32() writes for SPOOL_RECORD_MAGIC.
std::optional<SpoolRecord> read_record(int fd, std::uint64_t offset, std::uint64_t end, std::uint64_t& skipped) {
    skipped = 0;
    if (auto r = record_at(fd, offset, end)) return r;
    // Damage: look for the next magic from which a valid record starts.
    const char magic[4] = {'Q', 'V', 'S', 'R'};
    std::string chunk;
    // The search starts one byte on rather than after the damaged record, because a damaged length
    // field cannot tell where that record ends.
    std::uint64_t pos = offset + 1;
    while (pos + SPOOL_HEADER_BYTES <= end) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(RESYNC_CHUNK, end - pos));
        chunk.resize(n);
        if (!pread_all(fd, chunk.data(), n, pos)) break;
        std::size_t i = 0;
        for (;;) {
            auto it = std::search(chunk.begin() + static_cast<std::ptrdiff_t>(i), chunk.end(), magic, magic + 4);
            if (it == chunk.end()) break;
            std::uint64_t at = pos + static_cast<std::uint64_t>(it - chunk.begin());
            // The candidate is read from the file, not from the chunk, since its body may reach
            // beyond the chunk.
            if (auto r = record_at(fd, at, end)) {
                skipped = at - offset;
                return r;
            }
            // After a false match the search moves on by one byte only, so a real record starting
            // inside the false one is still found.
            i = static_cast<std::size_t>(it - chunk.begin()) + 1;
        }
        // A magic may straddle the chunk boundary: overlap by 3 bytes.
        pos += n > 3 ? n - 3 : n;
    }
    skipped = end > offset ? end - offset : 0;
    return std::nullopt;
}

}  // namespace detail

// The directory is the switch: without SPOOL_DIR there is no spool and the other variables are not
// read.
std::optional<SpoolSettings> spool_settings_from_env() {
    auto dir = get_env("SPOOL_DIR");
    if (!dir || dir->empty()) return std::nullopt;
    SpoolSettings s;
    s.dir = *dir;
    s.max_bytes = *env_bytes("SPOOL_MAX_BYTES", SPOOL_DEFAULT_MAX_BYTES);
    s.min_free_bytes = *env_bytes("SPOOL_MIN_FREE_BYTES", SPOOL_DEFAULT_MIN_FREE_BYTES);
    s.max_age = env_seconds("SPOOL_MAX_AGE", SPOOL_DEFAULT_MAX_AGE);
    s.drain_rate = env_seconds("SPOOL_DRAIN_RATE", SPOOL_DEFAULT_DRAIN_RATE);
    return s;
}

Spool::Spool(SpoolSettings settings, const Clock* clock)
    : settings_(std::move(settings)), clock_(clock ? *clock : system_clock()) {
    // Zero asks for a derived size: a sixteenth of the limit, kept between 64 KiB and 8 MiB. A
    // limit of 32 MiB gives segments of 2 MiB, so dropping the oldest one costs a small share of
    // the data.
    if (settings_.segment_bytes == 0)
        settings_.segment_bytes = std::clamp<std::uint64_t>(settings_.max_bytes / 16, 64 * 1024, 8 << 20);
    std::error_code ec;
    if (!std::filesystem::exists(settings_.dir, ec)) {
        // Errors from creating the parents are not examined here; if they are missing, creating
        // the directory itself fails and throws.
        std::filesystem::create_directories(std::filesystem::path(settings_.dir).parent_path(), ec);
        if (!make_private_directory(settings_.dir))
            throw SpoolError("cannot create " + settings_.dir + ": " + std::strerror(errno));
    }
    bool is_dir = false;
    if (!stat_directory(settings_.dir, is_dir))
        throw SpoolError("cannot use " + settings_.dir + ": " + std::strerror(errno));
    if (!is_dir) throw SpoolError(settings_.dir + " is not a directory");
    // Samples are the host's data: for the agent's account alone.
    restrict_to_owner(settings_.dir);
    if (!can_read_directory(settings_.dir))
        throw SpoolError("cannot read " + settings_.dir + ": " + std::strerror(errno));
    // Not an error: what is already spooled can still be sent. The flag must be set before scan(),
    // which deletes files only when it is clear.
    if (!can_write_directory(settings_.dir)) {
        stats_.read_only = true;
        log("Spool directory " + settings_.dir + " is read-only: spooled samples are sent, none are added",
            LogLevel::warn);
    }
    scan();
}

Spool::~Spool() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both are forced because no later call could make up for a skipped write. sync_locked()
    // clears dirty_, so close_active() does not sync a second time.
    sync_locked(true);
    save_cursor_locked(true);
    close_active();
    if (head_fd_ >= 0) close_file(head_fd_);
}

std::string Spool::segment_path(std::uint64_t seq) const {
    char name[32];
    // Padding to 20 digits fits every 64-bit number and makes the order of the names the order of
    // the numbers.
    std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(seq));
    return settings_.dir + "/" + name + SEGMENT_SUFFIX;
}

// Rebuilds the segment list, the cursor and the record counts from the directory. Each segment
// from the cursor on is read through once, so damage is counted here and peek() need not count it
// again.
void Spool::scan() {
    int list_err = 0;
    auto names = list_dir(settings_.dir, &list_err);
    if (!names) throw SpoolError("cannot read " + settings_.dir + ": " + std::strerror(list_err));
    std::vector<std::uint64_t> seqs;
    for (const auto& name : *names)
        if (auto seq = segment_seq(name)) seqs.push_back(*seq);
    // The front of segments_ must be the oldest, as sending and dropping both start there.
    std::sort(seqs.begin(), seqs.end());

    // A missing or malformed cursor file leaves zeros, and every segment found is then sent from
    // its start: records may be repeated but are not lost.
    std::uint64_t cursor_seq = 0, cursor_off = 0;
    if (auto text = read_file(settings_.dir + "/" + CURSOR_FILE)) {
        unsigned long long a = 0, b = 0;
        if (std::sscanf(text->c_str(), "%llu %llu", &a, &b) == 2) {
            cursor_seq = a;
            cursor_off = b;
        }
    }

    // Numbers are never reused: a segment numbered below the cursor's
    // would be taken for one already sent.
    next_seq_ = std::max(next_seq_, cursor_seq + 1);
    for (std::uint64_t seq : seqs) {
        next_seq_ = std::max(next_seq_, seq + 1);
        std::string path = segment_path(seq);
        if (seq < cursor_seq) {  // wholly accepted before the last stop
            if (!stats_.read_only) remove_file(path);
            continue;
        }
        int fd = open_for_reading(path);
        if (fd < 0) {
            log("Spool segment " + path + " cannot be read: " + std::strerror(errno) + "; skipped", LogLevel::warn);
            ++stats_.damaged;
            continue;
        }
        Segment seg;
        seg.seq = seq;
        seg.size = file_size(fd).value_or(0);
        // Only the cursor's own segment starts part of the way in. The offset is capped at the
        // file's size, as the file may be shorter than the cursor says after a power loss.
        std::uint64_t pos = (seq == cursor_seq) ? std::min(cursor_off, seg.size) : 0;
        std::uint64_t start = pos, damaged_bytes = 0, regions = 0;
        while (pos < seg.size) {
            std::uint64_t skipped = 0;
            auto r = detail::read_record(fd, pos, seg.size, skipped);
            // One region is one unbroken stretch of damage, however many records it held. A frame
            // cut short at the end of the file counts as a region as well.
            if (skipped > 0) {
                ++regions;
                damaged_bytes += skipped;
            }
            if (!r) break;
            ++seg.records;
            // The maximum, not the last value: the wall clock may have been set back between two
            // records.
            seg.last_written = std::max(seg.last_written, r->written);
            pos = r->next;
        }
        close_file(fd);
        if (seg.size == 0) {
            // Created just before a crash (or emptied by damage).
            log("Spool segment " + path + " is empty; removed", LogLevel::info);
        } else if (regions > 0) {
            stats_.damaged += std::max<std::uint64_t>(regions, 1);
            stats_.damaged_bytes += damaged_bytes;
            log("Spool segment " + path + ": skipped " + std::to_string(damaged_bytes) + " damaged bytes, kept " +
                    std::to_string(seg.records) + " records",
                LogLevel::warn);
        }
        if (seg.records == 0) {
            if (!stats_.read_only) remove_file(path);
            continue;
        }
        // cursor_offset_ belongs to the front segment alone, so only the first one kept sets it.
        if (segments_.empty()) cursor_offset_ = start;
        segments_.push_back(seg);
    }
    for (const auto& s : segments_) stats_.records += s.records;
    if (stats_.records > 0)
        log("Spool " + settings_.dir + " holds " + std::to_string(stats_.records) + " samples to send", LogLevel::info);
}

// Bytes of the front segment before the cursor do not count, though they stay on disk until the
// whole segment goes. Segments of 100 and 50 bytes with the cursor at 30 hold 120.
std::uint64_t Spool::held_bytes() const {
    std::uint64_t total = 0;
    for (const auto& s : segments_) total += s.size;
    return total - std::min(total, cursor_offset_);
}

SpoolStats Spool::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    SpoolStats s = stats_;
    // Bytes and segments are worked out on request; the other figures are running counts in
    // stats_.
    s.bytes = held_bytes();
    s.segments = segments_.size();
    return s;
}

void Spool::log_drop(const std::string& why) {
    // One line per cause until the spool has been emptied by the API.
    if (std::find(drop_causes_.begin(), drop_causes_.end(), why) != drop_causes_.end()) return;
    drop_causes_.push_back(why);
    log("Spool " + why + ": dropping the oldest spooled samples", LogLevel::warn);
}

// Every refusal is counted, but only the first of a run is logged; the next successful append()
// ends the run.
void Spool::log_refusal(const std::string& why) {
    ++stats_.refused;
    if (refuse_episode_) return;
    refuse_episode_ = true;
    log("Spool cannot keep samples: " + why, LogLevel::error);
}

// Needs a non-empty list and mutex_ held. Callers that discard unsent records add them to
// stats_.dropped beforehand, because the count disappears with the segment. Segments that were
// sent to the end go through here too, and nothing is counted as dropped for them.
void Spool::drop_head_segment() {
    const Segment& head = segments_.front();
    if (head_fd_ >= 0 && head_fd_seq_ == head.seq) {
        close_file(head_fd_);
        head_fd_ = -1;
    }
    if (active_fd_ >= 0 && segments_.size() == 1) close_active();
    stats_.records -= std::min(stats_.records, head.records);
    // If the process dies before the cursor is saved, the old cursor names a missing segment, and
    // scan() then reads the next one from its start, which is right.
    remove_file(segment_path(head.seq));
    segments_.erase(segments_.begin());
    cursor_offset_ = 0;
    cursor_dirty_ = true;
    // The cursor must not name a deleted segment once a newer one is read.
    save_cursor_locked(true);
}

bool Spool::drop_expired() {
    if (!(settings_.max_age > 0)) return false;
    // With a max_age of 3600 and the clock at 10000 the cutoff is 6400: a segment last written at
    // 6399 goes, one written at 6400 stays. Older records inside a segment that stays are left to
    // peek().
    double cutoff = clock_.wall() - settings_.max_age;
    bool dropped = false;
    // Whole segments whose newest record is too old (never the active one).
    while (!segments_.empty() && !(active_fd_ >= 0 && segments_.size() == 1) &&
           segments_.front().last_written < cutoff) {
        stats_.dropped += segments_.front().records;
        drop_head_segment();
        dropped = true;
    }
    return dropped;
}

bool Spool::free_space_ok(std::uint64_t need) const {
    auto avail = available_bytes(settings_.dir);
    if (!avail) return true;  // unknown: let the write tell
    return *avail >= settings_.min_free_bytes + need;
}

// Frees space for a frame of need bytes, header included: first what has expired, then the oldest
// segments over the size limit, then more of them while the file system is too full. May close the
// active segment, so append() looks at active_fd_ only afterwards.
bool Spool::make_room(std::uint64_t need) {
    if (drop_expired()) log_drop("reached its age limit");
    // With a limit of 1000, 900 held and 200 needed, dropping a front segment that holds 300
    // leaves 600 + 200 = 800, and the loop ends.
    while (held_bytes() + need > settings_.max_bytes && segments_.size() > 1) {
        log_drop("reached its size limit");
        stats_.dropped += segments_.front().records;
        drop_head_segment();
    }
    if (held_bytes() + need > settings_.max_bytes) {
        // Only the segment being written is left (a limit smaller than a
        // segment): begin a new one so that the old can go.
        if (!segments_.empty()) {
            log_drop("reached its size limit");
            close_active();
            stats_.dropped += segments_.front().records;
            drop_head_segment();
        }
        if (need > settings_.max_bytes) {
            log_refusal("a sample of " + std::to_string(need) + " bytes is larger than the spool's size limit");
            return false;
        }
    }
    while (!free_space_ok(need)) {
        // The last segment is not given up for the free-space floor; the new sample is refused
        // instead.
        if (segments_.size() <= 1) {
            log_refusal("free space on the file system of " + settings_.dir + " is below " +
                        std::to_string(settings_.min_free_bytes) + " bytes");
            return false;
        }
        log_drop("reached the free-space floor");
        stats_.dropped += segments_.front().records;
        drop_head_segment();
    }
    return true;
}

bool Spool::open_active() {
    // The number is used up even when creation fails. Gaps do no harm, as only the order of the
    // numbers counts.
    std::uint64_t seq = next_seq_++;
    std::string path = segment_path(seq);
    int fd = create_for_appending(path);
    if (fd < 0) {
        log_refusal("cannot create " + path + ": " + std::strerror(errno));
        return false;
    }
    // The new name must survive a power loss as well as its records.
    sync_directory(settings_.dir);
    active_fd_ = fd;
    Segment seg;
    seg.seq = seq;
    if (segments_.empty()) cursor_offset_ = 0;
    segments_.push_back(seg);
    return true;
}

void Spool::close_active() {
    if (active_fd_ < 0) return;
    // No later sync reaches this file once its descriptor is gone, so pending data must go to disk
    // now.
    if (dirty_) sync_file_data(active_fd_);
    dirty_ = false;
    close_file(active_fd_);
    active_fd_ = -1;
}

// The order matters: make room, close a full segment, open a new one if none is active, then
// write. The counts change only after the whole frame is written, so peek() never reads beyond a
// complete record.
bool Spool::append(std::string_view body) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stats_.read_only) {
        log_refusal("its directory cannot be written");
        return false;
    }
    if (body.size() > SPOOL_MAX_RECORD_BYTES) {
        log_refusal("a sample of " + std::to_string(body.size()) + " bytes is too large");
        return false;
    }
    const double now = clock_.wall();
    // Converting a negative double to an unsigned type is undefined, so a clock before 1970 is
    // stored as 0.
    std::string frame = detail::frame_record(body, static_cast<std::uint64_t>(std::max(0.0, now) * 1000.0));
    if (!make_room(frame.size())) return false;
    // A frame larger than segment_bytes is still accepted; it gets a segment that exceeds the
    // limit.
    if (active_fd_ >= 0 && segments_.back().size + frame.size() > settings_.segment_bytes) close_active();
    if (active_fd_ < 0 && !open_active()) return false;

    Segment& seg = segments_.back();
    if (!write_all(active_fd_, frame.data(), frame.size())) {
        // Saved first, because the truncation below may change errno.
        int err = errno;
        // Never leave a partial frame behind a record that may follow.
        if (!truncate_file(active_fd_, seg.size)) close_active();
        log_refusal(std::string("writing to ") + segment_path(seg.seq) + " failed: " + std::strerror(err));
        return false;
    }
    seg.size += frame.size();
    ++seg.records;
    seg.last_written = std::max(seg.last_written, now);
    ++stats_.records;
    ++stats_.appended;
    dirty_ = true;
    refuse_episode_ = false;
    sync_locked(false);
    return true;
}

// Callers hold mutex_. No timer runs here: a record written within sync_interval of the last sync
// waits for a later append(), a flush() or the closing of the segment, and a power loss before
// that may take it.
void Spool::sync_locked(bool force) {
    if (!dirty_ || active_fd_ < 0) return;
    double now = clock_.monotonic();
    if (!force && now - last_sync_ < settings_.sync_interval) return;
    sync_file_data(active_fd_);
    dirty_ = false;
    last_sync_ = now;
}

void Spool::save_cursor_locked(bool force) {
    if (!cursor_dirty_ || stats_.read_only) return;
    double now = clock_.monotonic();
    if (!force && now - last_cursor_save_ < settings_.sync_interval) return;
    // An empty spool names the next unused number, so after a restart any older file left behind
    // counts as sent and numbering continues above it.
    std::string text = segments_.empty()
                           ? std::to_string(next_seq_) + " 0\n"
                           : std::to_string(segments_.front().seq) + " " + std::to_string(cursor_offset_) + "\n";
    std::string error;
    if (!write_file_atomic(settings_.dir + "/" + CURSOR_FILE, text, 0600, error))
        log("Spool cursor cannot be saved: " + error, LogLevel::warn);
    cursor_dirty_ = false;
    last_cursor_save_ = now;
}

void Spool::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    sync_locked(true);
    save_cursor_locked(true);
}

// Keeps one reading descriptor for the front segment and reopens it when the front changes. It is
// separate from active_fd_, as the front may also be the segment being written.
int Spool::head_fd() {
    const Segment& head = segments_.front();
    if (head_fd_ >= 0 && head_fd_seq_ == head.seq) return head_fd_;
    if (head_fd_ >= 0) close_file(head_fd_);
    head_fd_ = open_for_reading(segment_path(head.seq));
    head_fd_seq_ = head.seq;
    return head_fd_;
}

// Returns the oldest unsent record without consuming it: until remove() is called, or the record
// is dropped, the next call gives the same one.
std::optional<SpoolRecord> Spool::peek() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (drop_expired()) log_drop("reached its age limit");
    while (!segments_.empty()) {
        Segment& head = segments_.front();
        bool active = active_fd_ >= 0 && segments_.size() == 1;
        if (cursor_offset_ >= head.size) {
            // The active segment may still grow, so being at its end means nothing to send for
            // now, not that it is finished.
            if (active) return std::nullopt;
            drop_head_segment();
            continue;
        }
        int fd = head_fd();
        std::uint64_t skipped = 0;
        std::optional<SpoolRecord> r = fd >= 0 ? detail::read_record(fd, cursor_offset_, head.size, skipped)
                                               : std::nullopt;
        if (!r) {
            // The rest of this segment is unreadable (counted at the scan).
            stats_.records -= std::min(stats_.records, head.records);
            head.records = 0;
            // Moving to the end instead of deleting keeps records reachable that are appended to
            // an active segment later. Any other segment is dropped on the next turn of the loop.
            cursor_offset_ = head.size;
            cursor_dirty_ = true;
            if (active) return std::nullopt;
            continue;
        }
        // drop_expired() judges whole segments by their newest record, so single old records are
        // passed over here.
        if (settings_.max_age > 0 && r->written < clock_.wall() - settings_.max_age) {
            log_drop("reached its age limit");
            ++stats_.dropped;
            if (head.records > 0) --head.records;
            if (stats_.records > 0) --stats_.records;
            cursor_offset_ = r->next;
            cursor_dirty_ = true;
            continue;
        }
        // Together with the offset this identifies the record when it comes back to remove().
        r->segment = head.seq;
        // remove() compares the record's offset with the cursor and would refuse this record if
        // the cursor still stood before the damage.
        if (skipped > 0) {
            cursor_offset_ = r->offset;  // the damage before it is passed for good
            cursor_dirty_ = true;
        }
        return r;
    }
    return std::nullopt;
}

bool Spool::remove(const SpoolRecord& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The mutex is free while the caller sends, so append() may have dropped this segment
    // meanwhile. False means the record is no longer at the front, and nothing is changed.
    if (segments_.empty() || segments_.front().seq != record.segment || cursor_offset_ != record.offset) return false;
    Segment& head = segments_.front();
    cursor_offset_ = record.next;
    if (head.records > 0) --head.records;
    if (stats_.records > 0) --stats_.records;
    ++stats_.removed;
    cursor_dirty_ = true;
    bool active = active_fd_ >= 0 && segments_.size() == 1;
    // An active segment stays even when it is sent to its end, since append() goes on writing to
    // it. In a read-only spool the next peek() moves past a finished one.
    if (cursor_offset_ >= head.size && !active && !stats_.read_only) drop_head_segment();
    if (stats_.records == 0) drop_causes_.clear();
    // Not forced, so a crash may repeat records accepted since the last save; it cannot skip any
    // that were not sent.
    save_cursor_locked(false);
    return true;
}

// Turns every standard exception of the constructor into a null pointer, so callers must test the
// result and treat null as having no spool.
std::shared_ptr<Spool> open_spool(const SpoolSettings& settings, const Clock* clock) {
    try {
        return std::make_shared<Spool>(settings, clock);
    } catch (const std::exception& e) {
        log(std::string("Spool unavailable, running without it: ") + log_safe(e.what(), 512), LogLevel::error);
        return nullptr;
    }
}

}  // namespace qv::upload
