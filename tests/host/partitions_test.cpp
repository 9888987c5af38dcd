// needs: linux fork root
// Partitions: the mount table and its escapes, the physical-device rule, the
// ignore rules, the usage formula, refused and hung usage reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "host/linux/partitions.h"
#include "inventory_support.h"

namespace qv {
namespace {

using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks the way from mount table text to the list of partitions and their disk usage, first in
// single steps and then end to end. Tests that need a whole set of sources take one from this
// helper, change a path or the root-device lookup where needed, and hand it to the metadata or
// usage functions. Usage also goes through a UsageReader, which asks either the real file system
// or a FakeStat that can refuse or hold a path. The fixture tables are shared, so their row order
// and the doubled /mnt/dup show up in the expected values of several tests.
PartitionSources fixture_sources() {
    PartitionSources s;
    s.mounts_path = test::fixture_path("host/inventory/mounts/mounts");
    s.filesystems_path = test::fixture_path("host/inventory/mounts/filesystems");
    s.root_device = [] { return std::optional<std::string>("/dev/vda"); };
    return s;
}

TEST(MountTable, EscapesCommentsAndShortLines) {
    auto m = parse_mounts(test::read_fixture("host/inventory/mounts/mounts"));
    // The checks below index into the list, so the size is asserted first: m[13] is the last of
    // the fourteen entries.
    ASSERT_EQ(m.size(), 14u);
    // Blanks separate the fields of a mount table, so a space inside a path is written \040, a tab
    // \011 and a backslash \134. The values expected here are the decoded ones.
    EXPECT_EQ(m[2].mountpoint, "/mnt/with space");
    EXPECT_EQ(m[3].mountpoint, "/mnt/tab\tand\\back");
    EXPECT_EQ(m[13].device, "tank/data");  // tab-separated, indented
    EXPECT_EQ(m[13].opts, "rw,xattr");
    // A backslash not followed by three octal digits stays as it is.
    auto odd = parse_mounts("/dev/x /a\\b\\09\\1 ext4 rw 0 0\n/dev/y /z ext4\n");
    ASSERT_EQ(odd.size(), 2u);
    // None of the three backslashes starts a full escape: \b has no digit, \09 fails on the 9,
    // which is not octal, and \1 has one digit where three are needed.
    EXPECT_EQ(odd[0].mountpoint, "/a\\b\\09\\1");
    // The second line stops after the type. It still makes an entry, with empty options.
    EXPECT_EQ(odd[1].opts, "");
}

TEST(MountTable, DeviceBackedTypes) {
    auto t = parse_filesystems(test::read_fixture("host/inventory/mounts/filesystems"));
    EXPECT_TRUE(t.count("ext4"));
    EXPECT_TRUE(t.count("vfat"));
    EXPECT_TRUE(t.count("zfs"));  // the one nodev type kept
    EXPECT_FALSE(t.count("tmpfs"));
    EXPECT_FALSE(t.count("proc"));
    EXPECT_FALSE(t.count("overlay"));
}

TEST(PartitionRules, ShouldIgnore) {
    struct Case {
        std::optional<std::string_view> fstype, opts;
        bool ignored;
    };
    // Type names are compared without regard to case, so TMPFS and Overlay go. The options are
    // searched for cdrom, also without regard to case and anywhere in the text: ro,CdRom matches,
    // and so does rw,nocdromx, where it sits inside a longer word. A missing or empty field alone
    // ignores nothing.
    const Case cases[] = {
        {"ext4", "rw", false},        {"TMPFS", "rw", true},          {"tmpfs", std::nullopt, true},
        {"Overlay", "", true},        {"fuse.squashfuse", "ro", false}, {"squashfs", "ro", true},
        {"vfat", "ro,CdRom", true},   {"ntfs", "rw,nocdromx", true},   {std::nullopt, std::nullopt, false},
        {"", "", false},              {"iso9660", "ro", true},        {"cagefs-skeleton", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::detail::should_ignore(c.fstype, c.opts), c.ignored) << c.fstype.value_or("<null>") << " " << c.opts.value_or("<null>");
}

TEST(PartitionRules, MetadataOfPhysicalDevicesOnly) {
    Json got = partitions_metadata_from(fixture_sources());
    std::vector<std::string> mps;
    for (const auto& p : got) mps.push_back(p["mountpoint"]);
    // Entries come out in table order. /mnt/dup is listed twice because this is a list of
    // partitions; the usage object is keyed by mount point and has it once.
    EXPECT_THAT(mps, ElementsAre("/", "/mnt/with space", "/mnt/tab\tand\\back", "/root-alias", "/mnt/dup", "/mnt/dup",
                                 "/tank"));
    // Comparing the whole object also shows that an entry has no further keys.
    EXPECT_EQ(got[0], Json::parse(R"J({"device": "/dev/vda", "mountpoint": "/", "fstype": "ext4", "opts": "rw,relatime,discard"})J"));
    EXPECT_EQ(got[3]["device"], "/dev/vda");  // the /dev/root alias resolved
    // Unresolvable alias: kept under its own name.
    auto s = fixture_sources();
    s.root_device = [] { return std::optional<std::string>(); };
    EXPECT_EQ(partitions_metadata_from(s)[3]["device"], "/dev/root");
}

TEST(PartitionRules, NothingKept) {
    TempDir dir;
    dir.write("mounts", "tmpfs /run tmpfs rw 0 0\nproc /proc proc rw 0 0\n");
    PartitionSources s = fixture_sources();
    s.mounts_path = dir / "mounts";
    UsageReader reader;
    // With no entry left the shapes stay as they are otherwise, an array for the metadata and an
    // object for the usage, so a reader of the result needs no special case.
    EXPECT_EQ(partitions_metadata_from(s), Json::array());
    EXPECT_EQ(partitions_usage_from(s, reader), Json::object());
    s.mounts_path = dir / "missing";
    // A table that cannot be opened is an error. Returning an empty list would make it look like a
    // host without partitions.
    EXPECT_THROW(partitions_metadata_from(s), std::system_error);
}

// A mounts table that is not a mount table of /proc cannot signal a change:
// it is read on every call, and a read that failed is tried again on the next.
TEST(PartitionTable, TablesElsewhereAreReadOnEveryCall) {
    TempDir dir;
    dir.write("mounts", "/dev/vda / ext4 rw 0 0\n");
    PartitionSources s = fixture_sources();
    s.mounts_path = dir / "mounts";
    PartitionTable table(s);
    EXPECT_EQ(table.partitions()->size(), 1u);
    EXPECT_FALSE(table.watching());
    dir.write("mounts", "/dev/vda / ext4 rw 0 0\n/dev/vdb /data ext4 rw 0 0\n");
    auto list = table.partitions();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].mountpoint, "/data");
    std::filesystem::remove(dir / "mounts");
    // The failed read surfaces as an error; the list from the read before it is not handed out in
    // its place.
    EXPECT_THROW(table.partitions(), std::system_error);
    dir.write("mounts", "/dev/vdc /srv ext4 rw 0 0\n");
    list = table.partitions();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].mountpoint, "/srv");
    // One read for each of the four partitions() calls above, the one that threw included.
    EXPECT_EQ(table.reads(), 4u);

    // A file of /proc without change events of its own is read every time too.
    s.mounts_path = "/proc/self/stat";
    PartitionTable other(s);
    EXPECT_TRUE(other.partitions()->empty());
    EXPECT_FALSE(other.watching());
}

// On /proc the tables are read again only after the kernel marks a change of
// the mount table: a bind mount and its removal are one change each. Run in
// a private mount namespace, where nothing else mounts.
TEST(PartitionTable, ProcMountsAreReadAgainOnlyAfterAChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir dir;
    dir.mkdir("source");
    dir.mkdir("target");
    const std::string source = dir / "source", target = dir / "target";
    // Joins the mount points in order, one per line, so that comparing two strings compares
    // number, order and names of the entries at once.
    auto mountpoints = [](const std::vector<MountEntry>& list) {
        std::string out;
        for (const auto& m : list) out += m.mountpoint + "\n";
        return out;
    };
    // The first function prepares the child. unshare gives it a mount table of its own, and the
    // recursive MS_PRIVATE then cuts propagation; without that, a mount below a shared tree would
    // still reach the namespace it was copied from.
    auto out = test::run_in_child(
        [] { return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0; },
        [&] {
            // Created inside the child, so it follows the mount table of the new namespace.
            PartitionTable table;
            std::string log;
            // Logs a name, the reads done so far, and whether the list matches a fresh one. The
            // count is taken after partitions(), so it includes a read made by this very step.
            auto step = [&](const char* name) {
                auto list = table.partitions();
                // What a fresh read of both tables gives now.
                const bool current = mountpoints(*list) == mountpoints(physical_partitions(PartitionSources{}));
                log += std::string(name) + " " + std::to_string(table.reads()) + (current ? " current" : " stale") + "\n";
                return list;
            };
            auto first = step("first");
            auto again = step("again");
            // Compares the two handles, not the contents: without a change the table hands out the
            // same list object again.
            log += std::string(first == again ? "kept" : "copied") + (table.watching() ? " watching\n" : "\n");
            // The child reports through its returned text. A failed mount therefore ends up in the
            // log, and the comparison in the parent fails with the reason visible.
            if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return log + "no bind mount";
            step("mounted");
            step("quiet");
            if (::umount(target.c_str()) != 0) return log + "no unmount";
            step("unmounted");
            return log;
        });
    if (!out) GTEST_SKIP() << "no private mount namespace here";
    // The read count goes 1, 1, 2, 2, 3: one for the first call, one after the mount and one after
    // the unmount, with nothing added by the two calls in between.
    EXPECT_EQ(*out,
              "first 1 current\nagain 1 current\nkept watching\nmounted 2 current\nquiet 2 current\n"
              "unmounted 3 current\n");
}

TEST(DiskUsage, Formula) {
    struct Case {
        unsigned long frsize, blocks, bfree, bavail;
        DiskUsage expected;
    };
    // Used is (blocks - bfree) * frsize and free is bavail * frsize. In the first row that is 700
    // * 4096 = 2867200 and 250 * 4096 = 1024000. The percentage leaves the root reserve out of its
    // base: 700 / 950 = 73.68, rounded to 73.7. With no blocks at all the base is 0, and the
    // result is 0.0 instead of a division by zero.
    const Case cases[] = {
        {4096, 1000, 300, 250, {4096000, 2867200, 1024000, 73.7}},  // 700 / (700 + 250)
        {4096, 1000, 50, 0, {4096000, 3891200, 0, 100.0}},          // only the root reserve left
        {1024, 0, 0, 0, {0, 0, 0, 0.0}},                            // empty file system
        {512, 2000, 2000, 2000, {1024000, 0, 1024000, 0.0}},
    };
    for (const auto& c : cases) {
        struct statvfs st {};
        st.f_frsize = c.frsize;
        st.f_blocks = c.blocks;
        st.f_bfree = c.bfree;
        st.f_bavail = c.bavail;
        auto u = disk_usage_from(st);
        EXPECT_EQ(u.total, c.expected.total);
        EXPECT_EQ(u.used, c.expected.used);
        EXPECT_EQ(u.free, c.expected.free);
        // An exact comparison works because the percentage is already rounded to one decimal.
        EXPECT_EQ(u.percent, c.expected.percent);
    }
}

// A statvfs stand-in: answers by path, counts calls, and can hold a path
// until released.
struct FakeStat {
    // Reads run on the reader's thread while release() is called from the test's, so both take
    // this lock.
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, int> errors;  // path -> errno
    std::map<std::string, int> calls;
    std::string hang;
    bool released = false;

    // The returned function keeps a bare pointer to this object, which must outlive every call
    // made through it. The tests create the fake before the reader, so it is destroyed after it.
    UsageReader::StatFn fn() {
        return [this](const char* path, DiskUsage* out) {
            std::unique_lock<std::mutex> lock(m);
            // Counted before anything can hold or refuse the call, so hung and refused reads count
            // too.
            ++calls[path];
            // The wait gives up the lock, which lets release() get in. The flag stays set
            // afterwards, so later reads of the same path pass straight through.
            if (path == hang) cv.wait(lock, [&] { return released; });
            // The result is an errno value, with 0 for success; on an error *out is left
            // untouched.
            if (errors.count(path)) return errors[path];
            *out = DiskUsage{409600, 204800, 204800, 50.0};
            return 0;
        };
    }
    // The flag changes under the lock, so a reader cannot miss the wake-up between testing it and
    // going to sleep.
    void release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
};

TEST(PartitionUsage, PermissionRefusalCostsOnlyThatMountPoint) {
    auto fake = std::make_shared<FakeStat>();
    fake->errors["/mnt/with space"] = EACCES;
    UsageReader reader(std::chrono::milliseconds(2000), fake->fn());
    test::LogLines logs{std::nullopt};
    Json got = partitions_usage_from(fixture_sources(), reader);
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    // The keys keep table order and are not sorted: /root-alias comes before /mnt/dup.
    EXPECT_THAT(keys, ElementsAre("/", "/mnt/tab\tand\\back", "/root-alias", "/mnt/dup", "/tank"));
    EXPECT_EQ(got["/"], Json::parse(R"J({"total": 409600, "used": 204800, "free": 204800, "percent": 50.0})J"));
    EXPECT_EQ(fake->calls["/mnt/dup"], 1);  // two partitions, one read
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], HasSubstr("[INFO]"));
    EXPECT_THAT(logs.lines()[0], HasSubstr("Error getting disk usage for /mnt/with space: Permission denied"));
    // ...while the metadata still lists it.
    EXPECT_EQ(partitions_metadata_from(fixture_sources())[1]["mountpoint"], "/mnt/with space");
}

TEST(PartitionUsage, OtherReadErrorsFailTheCollector) {
    auto fake = std::make_shared<FakeStat>();
    // /tank is the last mount point of the fixture, so the error arrives after the others were
    // read, and their figures are given up with it.
    fake->errors["/tank"] = EIO;
    UsageReader reader(std::chrono::milliseconds(2000), fake->fn());
    try {
        partitions_usage_from(fixture_sources(), reader);
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("/tank"));
    }
}

TEST(PartitionUsage, HungFileSystemIsReportedAndHoldsOneThreadAtMost) {
    auto fake = std::make_shared<FakeStat>();
    fake->hang = "/mnt/tab\tand\\back";
    UsageReader reader(std::chrono::milliseconds(100), fake->fn());
    test::LogLines logs{std::nullopt};
    auto keys_of = [](const Json& j) {
        std::vector<std::string> k;
        for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
        return k;
    };
    Json got = partitions_usage_from(fixture_sources(), reader);
    // The mount points after the hung one are still read.
    EXPECT_THAT(keys_of(got), ElementsAre("/", "/mnt/with space", "/root-alias", "/mnt/dup", "/tank"));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], HasSubstr("[ERROR]"));
    EXPECT_THAT(logs.lines()[0], HasSubstr("Error getting disk usage for /mnt/tab\tand\\back: no answer within 100 ms"));
    EXPECT_EQ(reader.outstanding(), 1u);

    // While the read hangs, later cycles report it at once without a new read.
    auto start = std::chrono::steady_clock::now();
    got = partitions_usage_from(fixture_sources(), reader);
    // The limit for a read is 100 ms. Staying under 90 shows that this cycle did not wait for the
    // hung path again.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(fake->calls[fake->hang], 1);

    // Once the file system answers, the next cycle reads it again.
    fake->release();
    // The freed read finishes on its own thread, so the test polls for it, for about a second at
    // most (500 * 2 ms).
    for (int i = 0; i < 500 && reader.outstanding() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(reader.outstanding(), 0u);
    got = partitions_usage_from(fixture_sources(), reader);
    EXPECT_EQ(got.size(), 6u);
    // The late answer to the first read does not stand in for a new one: the count goes from 1 to
    // 2.
    EXPECT_EQ(fake->calls[fake->hang], 2);
}

// Each entry of /proc/self/task is one thread of this process.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(PartitionUsage, OneReadingThreadServesEveryCycle) {
    auto fake = std::make_shared<FakeStat>();
    // Threads of earlier tests' readers may still be ending.
    for (int i = 0; i < 250 && thread_count() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Taken as a base instead of assuming 1, because the wait above gives up after 250 rounds.
    const size_t before = thread_count();
    {
        UsageReader reader(std::chrono::milliseconds(2000), fake->fn());
        // Seven partitions give six keys, as /mnt/dup is there twice.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(partitions_usage_from(fixture_sources(), reader).size(), 6u);
        EXPECT_EQ(thread_count(), before + 1);
    }
    // The reader's end lets its thread go.
    for (int i = 0; i < 500 && thread_count() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(thread_count(), before);
}

TEST(PartitionUsage, RealMountPointsWithSpacesAndRealRefusals) {
    TempDir dir;
    dir.mkdir("with space");
    dir.mkdir("private/inner");
    ::chmod((dir / "private").c_str(), 0700);
    // Writes a space the way the kernel does, so that "with space" becomes with\040space in the
    // table and the parser has to turn it back.
    auto escape = [](std::string s) {
        std::string out;
        for (char c : s) out += c == ' ' ? std::string("\\040") : std::string(1, c);
        return out;
    };
    dir.write("mounts", "/dev/vda " + escape(dir / "with space") + " ext4 rw 0 0\n/dev/vda " + (dir / "private/inner") +
                            " ext4 rw 0 0\n");
    PartitionSources s = fixture_sources();
    s.mounts_path = dir / "mounts";
    UsageReader reader;
    Json got = partitions_usage_from(s, reader);
    ASSERT_TRUE(got.contains(dir / "with space")) << got.dump();
    EXPECT_GT(got[dir / "with space"]["total"].get<uint64_t>(), 0u);

    // Root passes the 0700 mode of "private", so the refusal can only be seen as another user, in
    // a child process.
    auto out = test::run_as_nobody([&] {
        std::string text;
        {
            // The log is captured within the child, where it is written, and travels back behind
            // the JSON in the returned text.
            test::LogLines logs{std::nullopt};
            UsageReader r;
            text = partitions_usage_from(s, r).dump();
            for (const auto& l : logs.lines()) text += "\n" + l;
        }
        return text;
    });
    if (!out) GTEST_SKIP() << "cannot run as an unprivileged user";
    // dump() without an indent writes a single line, so the first line break ends the JSON and the
    // log lines follow it.
    Json child = Json::parse(out->substr(0, out->find('\n')));
    EXPECT_TRUE(child.contains(dir / "with space"));
    EXPECT_FALSE(child.contains(dir / "private/inner"));
    EXPECT_THAT(*out, HasSubstr("Error getting disk usage for " + (dir / "private/inner") + ": Permission denied"));
}

TEST(PartitionsLive, RootFileSystemListed) {
    Json meta = partitions_metadata();
    Json usage = partitions_usage();
    ASSERT_TRUE(meta.is_array());
    bool root_listed = false;
    for (const auto& p : meta) {
        EXPECT_EQ(p.size(), 4u);
        EXPECT_TRUE(usage.contains(p["mountpoint"].get<std::string>())) << p.dump();
        root_listed = root_listed || p["mountpoint"] == "/";
    }
    // Where / is on a device of a kept type (not an overlay, as in some
    // containers) it is listed.
    std::ifstream mounts("/proc/self/mounts");
    std::string dev, mp, type, opts, rest, root_type, root_opts;
    // A later row for / replaces an earlier one, since the last mount on a path is the one in
    // view. getline drops the remaining fields so that the next row starts clean.
    while (mounts >> dev >> mp >> type >> opts && std::getline(mounts, rest))
        if (mp == "/") root_type = type, root_opts = opts;
    struct stat st {};
    // Major number 0 marks file systems without a block device of their own, such as an overlay.
    // For those nothing is asserted about /.
    if (::stat("/", &st) == 0 && major(st.st_dev) != 0 && !root_type.empty() && !host::detail::should_ignore(root_type, root_opts)) {
        EXPECT_TRUE(root_listed) << meta.dump();
    }
}

TEST(DiskUsage, MoreFreeThanTotalIsNoUse) {
    struct statvfs st {};
    st.f_frsize = 4096;
    st.f_blocks = 100;
    // More free blocks than blocks: an unsigned 100 - 150 would wrap round to a huge number, so
    // used has to be held at 0. The percentage follows as 0 / (0 + 150).
    st.f_bfree = 150;
    st.f_bavail = 150;
    auto u = disk_usage_from(st);
    EXPECT_EQ(u.used, 0u);
    EXPECT_EQ(u.total, 409600u);
    EXPECT_EQ(u.percent, 0.0);
}

}  // namespace
}  // namespace qv
