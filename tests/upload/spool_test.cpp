// needs: fork root
// The disk spool on its own: records survive reopening, damage is skipped,
// caps drop the oldest, a full file system is survived, kill -9 loses at most
// the record being written. (On Windows: the cases that need no mount
// namespace, child process or POSIX modes.)
#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <windows.h>
#include <aclapi.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include "support/unprivileged.h"
#endif
#include "upload/spool.h"
#ifdef _WIN32
#include "core/windows/windows_text.h"
#endif
#include "upload/synchronization_queue.h"

namespace qv::upload {
namespace {

using test::LogLines;
using test::ManualClock;
using test::TempDir;

// A real request body (gzip of a sample's JSON) carrying `n`.
std::string body_of(long n, std::size_t pad = 0) {
    Json j = Json::object();
    j["n"] = n;
    j["ts"] = 1.7e9 + static_cast<double>(n);
    if (pad) j["pad"] = std::string(pad, 'x');
    return request_body(j);
}

// The number a body carries; throws when the body is not a valid sample.
long number_of(const std::string& body) { return parse_json(request_text(body)).at("n").get<long>(); }

SpoolSettings settings_for(const std::string& dir) {
    SpoolSettings s;
    s.dir = dir;
    s.min_free_bytes = 0;
    s.segment_bytes = 1024;
    return s;
}

// Drains the spool: the numbers, oldest first.
std::vector<long> drain(Spool& spool) {
    std::vector<long> out;
    while (auto r = spool.peek()) {
        out.push_back(number_of(r->body));
        EXPECT_TRUE(spool.remove(*r));
    }
    return out;
}

std::vector<long> range(long from, long to) {
    std::vector<long> v;
    for (long i = from; i < to; ++i) v.push_back(i);
    return v;
}

std::vector<std::string> segments(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".seg") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// The spool directory is for the agent's account (and the system's
// administrators) alone: mode 0700; on Windows no access entry for Everyone,
// the Users or the Authenticated Users.
::testing::AssertionResult only_the_agent_may_enter(const std::string& dir) {
#ifdef _WIN32
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code = ::GetNamedSecurityInfoW(widen(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return ::testing::AssertionFailure() << "no DACL: error " << code;
    std::string open_to;
    if (!dacl) open_to = "everyone (null DACL)";
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        for (WELL_KNOWN_SID_TYPE wide : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
            if (::IsWellKnownSid(sid, wide)) open_to += " sid-type-" + std::to_string(static_cast<int>(wide));
        }
    }
    ::LocalFree(descriptor);
    if (!open_to.empty()) return ::testing::AssertionFailure() << dir << " is open to" << open_to;
    return ::testing::AssertionSuccess();
#else
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return ::testing::AssertionFailure() << "cannot stat " << dir;
    if ((st.st_mode & 0777) != 0700) return ::testing::AssertionFailure() << "mode " << std::oct << (st.st_mode & 0777);
    return ::testing::AssertionSuccess();
#endif
}

TEST(Spool, KeepsOrderAcrossReopeningAndRemovesOnlyTheOldest) {
    TempDir tmp;
    const std::string dir = tmp / "spool";
    {
        Spool spool(settings_for(dir));
        for (long i = 0; i < 100; ++i) ASSERT_TRUE(spool.append(body_of(i)));
        EXPECT_EQ(spool.stats().records, 100u);
        EXPECT_GT(segments(dir).size(), 2u);  // several segments
        // Removing anything but the oldest is refused.
        auto first = spool.peek();
        ASSERT_TRUE(first);
        SpoolRecord other = *first;
        other.offset += 1;
        EXPECT_FALSE(spool.remove(other));
        for (long i = 0; i < 40; ++i) {
            auto r = spool.peek();
            ASSERT_TRUE(r);
            ASSERT_EQ(number_of(r->body), i);
            ASSERT_TRUE(spool.remove(*r));
        }
    }
    EXPECT_TRUE(only_the_agent_may_enter(dir));
    {
        Spool spool(settings_for(dir));
        EXPECT_EQ(spool.stats().records, 60u);
        EXPECT_EQ(spool.stats().damaged, 0u);
        for (long i = 100; i < 110; ++i) ASSERT_TRUE(spool.append(body_of(i)));
        EXPECT_EQ(drain(spool), range(40, 110));
    }
    Spool spool(settings_for(dir));
    EXPECT_EQ(spool.stats().records, 0u);
    EXPECT_FALSE(spool.peek());
    EXPECT_TRUE(segments(dir).size() <= 1);  // consumed segments are deleted
}

// Damage done to a spool of 60 records in 1024-byte segments; what is left
// must open, log one line per damaged segment and send the rest.
struct DamageCase {
    const char* name;
    std::function<void(const std::vector<std::string>& segs, const std::string& dir)> damage;
    std::size_t min_kept;  // records still readable (at least)
    std::size_t max_kept;
    std::size_t log_lines;  // lines about damaged segments
    const char* log_text = "damaged bytes";
};

void truncate_to(const std::string& path, off_t size) {
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
}
void overwrite(const std::string& path, off_t at, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open());
    f.seekp(at);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.flush());
}
off_t size_of(const std::string& path) { return static_cast<off_t>(std::filesystem::file_size(path)); }

TEST(Spool, DamageIsSkippedCountedAndTheRestSent) {
    const std::vector<DamageCase> cases = {
        {"torn last record", [](auto& s, auto&) { truncate_to(s.back(), size_of(s.back()) - 7); }, 59, 59, 1},
        {"truncated segment in the middle",
         [](auto& s, auto&) { truncate_to(s[1], size_of(s[1]) / 2 + 3); }, 45, 58, 1},
        {"flipped bytes inside a record body", [](auto& s, auto&) { overwrite(s[0], 200, "\xff\x00\xff"); }, 59, 59, 1},
        {"flipped length field", [](auto& s, auto&) { overwrite(s[0], 4, "\x7f\x7f"); }, 59, 59, 1},
        {"zero-length segment", [](auto& s, auto&) { truncate_to(s[1], 0); }, 40, 58, 1, "is empty; removed"},
        {"segment of garbage",
         [](auto& s, auto& dir) {
             std::string junk(5000, '\0');
             std::mt19937 rng(7);
             for (auto& c : junk) c = static_cast<char>(rng());
             junk.replace(100, 4, "QVSR");  // a magic that leads nowhere
             std::ofstream(dir + "/00000000000000000000.seg", std::ios::binary) << junk;
             (void)s;
         },
         60, 60, 1},
        {"cursor file of garbage", [](auto&, auto& dir) { std::ofstream(dir + "/cursor") << "zz\n"; }, 60, 60, 0},
        {"cursor beyond the end", [](auto& s, auto& dir) {
             std::ofstream(dir + "/cursor") << std::filesystem::path(s[0]).stem().string() << " 999999\n";
         }, 40, 58, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string dir = tmp / "spool";
        {
            Spool spool(settings_for(dir));
            for (long i = 0; i < 60; ++i) ASSERT_TRUE(spool.append(body_of(i, 100)));
        }
        auto segs = segments(dir);
        ASSERT_GE(segs.size(), 3u);
        c.damage(segs, dir);

        LogLines logs;
        Spool spool(settings_for(dir));  // never throws for damage
        auto lines = logs.lines();
        EXPECT_EQ(count_containing(lines, c.log_text), c.log_lines);
        std::vector<long> got = drain(spool);
        EXPECT_GE(got.size(), c.min_kept);
        EXPECT_LE(got.size(), c.max_kept);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        EXPECT_EQ(std::set<long>(got.begin(), got.end()).size(), got.size());
        // New records are still taken and come after the old.
        ASSERT_TRUE(spool.append(body_of(1000)));
        auto r = spool.peek();
        ASSERT_TRUE(r);
        EXPECT_EQ(number_of(r->body), 1000);
    }
}

#ifndef _WIN32
TEST(Spool, ReadOnlyDirectoryIsSentButNotWritten) {
    TempDir tmp;
    const std::string dir = tmp / "spool";
    {
        Spool spool(settings_for(dir));
        for (long i = 0; i < 20; ++i) ASSERT_TRUE(spool.append(body_of(i)));
    }
    // Root passes permission checks: make the directory read-only by a
    // read-only bind mount in a mount namespace of the child's own.
    auto prepare = [&] {
        if (::geteuid() != 0) return ::chmod(dir.c_str(), 0500) == 0;
        return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    };
    auto out = test::run_in_child(prepare, [&] {
        LogLines logs;
        Spool spool(settings_for(dir));
        std::string r = spool.stats().read_only ? "ro " : "rw ";
        r += spool.append(body_of(99)) ? "appended " : "refused ";
        r += std::to_string(drain(spool).size());
        r += " lines=" + std::to_string(count_containing(logs.lines(), "read-only"));
        return r;
    });
    ::chmod(dir.c_str(), 0700);
    ASSERT_TRUE(out) << "child failed";
    EXPECT_EQ(*out, "ro refused 20 lines=1");
}

#endif

TEST(Spool, UnusableDirectoryIsLoggedAndNoSpoolReturned) {
    TempDir tmp;
    tmp.write("file", "x");
    LogLines logs;
    SpoolSettings s = settings_for(tmp / "file");
    EXPECT_EQ(open_spool(s), nullptr);
    EXPECT_EQ(count_containing(logs.lines(), "Spool unavailable, running without it"), 1u);
}

TEST(Spool, CapsDropTheOldestWithOneLinePerEpisode) {
    TempDir tmp;
    ManualClock clock(1.7e9);
    LogLines logs;
    SpoolSettings s = settings_for(tmp / "spool");
    s.max_age = 3600;
    s.max_bytes = 40 * 1024;
    s.segment_bytes = 4096;
    Spool spool(s, &clock);

    // Age: a long outage on a hand-set clock. One sample a minute for 3 hours.
    for (long i = 0; i < 180; ++i) {
        ASSERT_TRUE(spool.append(body_of(i)));
        clock.advance(60);
    }
    // Nothing older than an hour is handed out.
    auto r = spool.peek();
    ASSERT_TRUE(r);
    EXPECT_GE(r->written, clock.wall() - 3600);
    EXPECT_LE(spool.stats().records, 61u);
    EXPECT_GE(spool.stats().records, 55u);  // by whole segments
    EXPECT_EQ(count_containing(logs.lines(), "reached its age limit"), 1u);

    // Bytes: large samples overflow the 40 KiB cap; the newest are kept.
    for (long i = 1000; i < 1100; ++i) ASSERT_TRUE(spool.append(body_of(i, 0) + std::string(900, 'z')));
    SpoolStats st = spool.stats();
    EXPECT_LE(st.bytes, s.max_bytes);
    EXPECT_EQ(count_containing(logs.lines(), "reached its size limit"), 1u);
    // The oldest held is recent: all old-number samples are gone.
    r = spool.peek();
    ASSERT_TRUE(r);
    EXPECT_GT(r->body.size(), 900u);
    EXPECT_GT(st.dropped, 100u);

    // The age limit also applies to what sits in the segment being written.
    clock.advance(7200);
    EXPECT_FALSE(spool.peek());
    EXPECT_EQ(spool.stats().records, 0u);
}

void set_variable(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");
#else
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

TEST(Spool, SettingsFromEnvironment) {
    set_variable("SPOOL_DIR", nullptr);
    EXPECT_FALSE(spool_settings_from_env());
    set_variable("SPOOL_DIR", "/var/lib/x");
    set_variable("SPOOL_MAX_BYTES", "1048576");
    set_variable("SPOOL_MIN_FREE_BYTES", "lots");
    set_variable("SPOOL_MAX_AGE", "3600");
    set_variable("SPOOL_DRAIN_RATE", "0");
    LogLines logs;
    auto s = spool_settings_from_env();
    for (const char* n : {"SPOOL_DIR", "SPOOL_MAX_BYTES", "SPOOL_MIN_FREE_BYTES", "SPOOL_MAX_AGE", "SPOOL_DRAIN_RATE"})
        set_variable(n, nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dir, "/var/lib/x");
    EXPECT_EQ(s->max_bytes, 1048576u);
    EXPECT_EQ(s->min_free_bytes, SPOOL_DEFAULT_MIN_FREE_BYTES);
    EXPECT_EQ(s->max_age, 3600);
    EXPECT_EQ(s->drain_rate, 0);
    EXPECT_EQ(count_containing(logs.lines(), "SPOOL_MIN_FREE_BYTES"), 1u);
}

// The queue with a spool: drops, failing uploads, the shutdown and the drain.
TEST(SpoolQueue, SamplesTheQueueCannotKeepGoToTheSpoolAndComeBackOldestFirst) {
    TempDir tmp;
    SpoolSettings s = settings_for(tmp / "spool");
    s.drain_rate = 0;
    auto spool = std::make_shared<Spool>(s);
    {
        SynchronizationQueue q(2);
        q.attach_spool(spool);
        Json config = Json::object();
        config["get_config"] = true;
        q.put(config);                                   // never spooled
        for (long i = 0; i < 5; ++i) q.put(Json{{"n", i}});
        EXPECT_EQ(spool->stats().records, 2u);  // config, 0, 1 were dropped; the config request is not kept
        q.note_upload(false);                            // uploads fail: the rest goes to disk
        EXPECT_EQ(q.size(), 0u);
        q.put(Json{{"n", 5}});
        EXPECT_EQ(spool->stats().records, 6u);
        q.note_upload(true);
        // Live samples first, then spooled ones oldest first.
        q.put(Json{{"n", 100}});
        QueueItem live = q.take_item();
        EXPECT_EQ(number_of(*live.body), 100);
        EXPECT_FALSE(live.spooled);
        q.settle(live, false);  // given up: spooled (behind the others)
        std::vector<long> got;
        for (int i = 0; i < 7; ++i) {
            QueueItem item = q.take_item();
            ASSERT_TRUE(item.spooled);
            got.push_back(number_of(*item.body));
            q.settle(item, true);
        }
        EXPECT_EQ(got, (std::vector<long>{0, 1, 2, 3, 4, 5, 100}));
        EXPECT_EQ(spool->stats().records, 0u);
        // Held at shutdown: spooled by clear().
        q.put(Json{{"n", 7}});
        q.put(config);
        q.clear();
        EXPECT_EQ(spool->stats().records, 1u);
    }
}

TEST(SpoolQueue, ASpooledSampleTheApiKeepsRefusingIsDroppedNotRetriedForever) {
    TempDir tmp;
    SpoolSettings s = settings_for(tmp / "spool");
    s.drain_rate = 0;
    auto spool = std::make_shared<Spool>(s);
    SynchronizationQueue q;
    q.attach_spool(spool);
    spool->append(body_of(1));
    spool->append(body_of(2));
    for (int i = 0; i < SPOOL_MAX_REFUSALS; ++i) {
        QueueItem item = q.take_item();
        ASSERT_EQ(number_of(*item.body), 1);
        q.settle(item, false);
        q.note_upload(true);  // other uploads went through meanwhile
    }
    QueueItem item = q.take_item();
    EXPECT_EQ(number_of(*item.body), 2);
}

#ifndef _WIN32
// A file system that fills: a 1 MiB tmpfs in a mount namespace of a child.
TEST(Spool, FullFileSystemKeepsTheFloorAndWhatFits) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
    TempDir tmp;
    const std::string mnt = tmp.mkdir("mnt");
    auto prepare = [&] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    };
    auto out = test::run_in_child(prepare, [&] {
        SpoolSettings s = settings_for(mnt + "/spool");
        s.min_free_bytes = 256 * 1024;
        s.segment_bytes = 64 * 1024;
        LogLines logs;
        Spool spool(s);
        long kept = 0, refused = 0;
        for (long i = 0; i < 3000; ++i) (spool.append(body_of(i, 0) + std::string(800, 'q')) ? kept : refused)++;
        struct statvfs v {};
        ::statvfs(mnt.c_str(), &v);
        std::uint64_t avail = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
        long readable = 0;
        long last = -1;
        while (auto r = spool.peek()) {
            long n = parse_json(request_text(r->body.substr(0, r->body.size() - 800))).at("n").get<long>();
            if (n <= last) return std::string("out of order");
            last = n;
            ++readable;
            spool.remove(*r);
        }
        return std::to_string(avail >= 200 * 1024) + " " + std::to_string(kept > 0) + " " +
               std::to_string(readable > 100) + " " + std::to_string(last == 2999) + " " +
               std::to_string(count_containing(logs.lines(), "free-space floor"));
    });
    ASSERT_TRUE(out) << "child failed";
    // Free space stays near the floor, the newest are kept, one log line.
    EXPECT_EQ(*out, "1 1 1 1 1");
}

// kill -9 at random moments of a writer that appends and removes: every
// record whose append had returned is there (unless removed), none is
// corrupted, and the spool always opens.
TEST(Spool, KillNineAtRandomMomentsLosesNothingWritten) {
    TempDir tmp;
    const std::string dir = tmp / "spool";
    std::set<long> appended, removed;
    long next = 0;
    int kills = 0, failed_starts = 0;
    std::mt19937 rng(12345);
    auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < 220; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::fflush(nullptr);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            try {
                SpoolSettings s = settings_for(dir);
                s.segment_bytes = 16 * 1024;
                Spool spool(s);
                for (long i = next;; ++i) {
                    if (!spool.append(body_of(i, static_cast<std::size_t>(i % 300)))) ::_exit(4);
                    long report = i;
                    if (::write(fds[1], &report, sizeof report) != sizeof report) ::_exit(5);
                    if (i % 3 == 0) {
                        // Reported before the removal: a kill may come
                        // after it and before any report.
                        if (auto r = spool.peek()) {
                            long gone = -1 - number_of(r->body);
                            if (::write(fds[1], &gone, sizeof gone) != sizeof gone) ::_exit(5);
                            spool.remove(*r);
                        }
                    }
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        ::close(fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 25000));
        ::kill(pid, SIGKILL);
        long v;
        while (::read(fds[0], &v, sizeof v) == sizeof v) {
            if (v >= 0) {
                appended.insert(v);
                next = std::max(next, v + 1);
            } else {
                removed.insert(-1 - v);
            }
        }
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++kills;
        else ++failed_starts;
        next += 1;  // the one that may have been cut off is not reused
    }
    EXPECT_EQ(failed_starts, 0);
    EXPECT_GE(kills, 200);

    LogLines logs;
    Spool spool(settings_for(dir));
    std::set<long> present;
    long corrupted = 0;
    while (auto r = spool.peek()) {
        try {
            present.insert(number_of(r->body));
        } catch (const std::exception&) {
            ++corrupted;
        }
        spool.remove(*r);
    }
    EXPECT_EQ(corrupted, 0);
    long missing = 0;
    for (long n : appended)
        if (!removed.count(n) && !present.count(n)) {
            ++missing;
            ADD_FAILURE() << "missing " << n;
        }
    EXPECT_EQ(missing, 0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[figures] kill -9 loop: %d kills in %.1f s; %zu appended whole, %zu removed, %zu read back after "
                "restart (%zu removed ones again: at least once), %ld missing, %ld corrupted, %llu damaged regions "
                "skipped\n",
                kills, secs, appended.size(), removed.size(), present.size(),
                static_cast<std::size_t>(std::count_if(present.begin(), present.end(),
                                                       [&](long n) { return removed.count(n) > 0; })),
                missing, corrupted, static_cast<unsigned long long>(spool.stats().damaged));
}

#endif

}  // namespace
}  // namespace qv::upload
