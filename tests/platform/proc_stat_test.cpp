// needs: linux
// The /proc readers below host/ and virt/: the boot time and a process's
// start time, on captured-style files and on this live process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "platform/linux/proc_stat.h"
#include "support/temp_dir.h"

namespace qv::procfs {
namespace {

TEST(BootTime, TheBtimeLine) {
    const std::pair<const char*, std::optional<long long>> cases[] = {
        {"cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n", 1700000000},
        {"cpu  1 2 3\nbtime 1700000000", 1700000000},  // last line without a line feed
        {"cpu  1 2 3\nbtime  42 \n", 42},
        {"cpu  1 2 3\nprocesses 9\n", std::nullopt},  // no such line
        {"cpu  1 2 3\nbtime 17x\n", std::nullopt},
        {"cpu  1 2 3\nbtime -5\n", std::nullopt},
        {"cpu  1 btime 5\n", std::nullopt},  // only a whole line counts
    };
    for (const auto& [text, want] : cases) {
        test::TempDir dir;
        dir.write("stat", text);
        EXPECT_EQ(boot_time(dir.path()), want) << text;
    }
    test::TempDir empty;
    EXPECT_EQ(boot_time(empty.path()), std::nullopt);
}

TEST(ProcessStartTime, BootTimePlusTicks) {
    test::TempDir dir;
    const long tck = *clock_ticks();
    dir.write("stat", "cpu  1 2 3\nbtime 1700000000\n");
    // Field 22 (start time) 500 clock ticks after boot; a name with ") (".
    dir.write("4242/stat", "4242 (qemu) (odd name) S 1 2 3 0 -1 4 5 6 7 8 9 10 11 12 20 0 4 0 " +
                               std::to_string(500 * tck) + " 100 200\n");
    dir.write("4243/stat", "4243 (short) S 1 2 3\n");
    EXPECT_EQ(process_start_time(dir.path(), 4242), 1700000500.0);
    EXPECT_EQ(read_proc_stat(dir.path(), 4242)->comm, "qemu) (odd name");
    EXPECT_EQ(process_start_time(dir.path(), 4243), std::nullopt);  // malformed
    EXPECT_EQ(process_start_time(dir.path(), 4244), std::nullopt);  // gone

    test::TempDir no_boot_time;
    no_boot_time.write("4242/stat", "4242 (x) S 1 2 3 0 -1 4 5 6 7 8 9 10 11 12 20 0 4 0 5 100 200\n");
    EXPECT_EQ(process_start_time(no_boot_time.path(), 4242), std::nullopt);
}

TEST(ProcessStartTime, ThisProcess) {
    auto started = process_start_time(PROC_ROOT, ::getpid());
    ASSERT_TRUE(started);
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(*started, now + 1);
    EXPECT_GT(*started, now - 24 * 3600);
    ASSERT_TRUE(boot_time());
    EXPECT_LE(*boot_time(), *started);
}

}  // namespace
}  // namespace qv::procfs
