// needs: linux sh fork root
// The process list: stat parsing, names, owners, CPU percentages across
// cycles, vanished and unreadable processes, and this process as listed live.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/linux/processes.h"
#include "core/text.h"
#include "inventory_support.h"
#include "support/manual_clock.h"

namespace qv {
namespace {

using test::TempDir;
using procfs::parse_proc_stat;
using procfs::ProcStat;

std::string fixture_stat(const char* name) { return test::read_fixture(std::string("host/inventory/stat/") + name); }

// ------------------------------------------------------------------ parsing

TEST(ProcStatParsing, CapturedLines) {
    ProcStat st;
    ASSERT_TRUE(parse_proc_stat(fixture_stat("paren_name.txt"), st));
    EXPECT_EQ(st.comm, "a) (b c");  // first "(" to last ")"
    EXPECT_EQ(st.state, 'R');
    EXPECT_EQ(st.ppid, 19530);
    EXPECT_EQ(st.utime, 2u);
    EXPECT_EQ(st.stime, 1u);
    EXPECT_EQ(st.cutime, 4u);
    EXPECT_EQ(st.cstime, 0u);
    EXPECT_EQ(st.num_threads, 1);
    EXPECT_EQ(st.starttime, 95274u);
    EXPECT_EQ(st.rss_pages, 3340);

    ASSERT_TRUE(parse_proc_stat(fixture_stat("kthread.txt"), st));
    EXPECT_EQ(st.comm, "kthreadd");
    EXPECT_EQ(st.ppid, 0);
    ASSERT_TRUE(parse_proc_stat(fixture_stat("zombie.txt"), st));
    EXPECT_EQ(process_status_word(st.state), std::string("zombie"));
    ASSERT_TRUE(parse_proc_stat(fixture_stat("stopped.txt"), st));
    EXPECT_EQ(process_status_word(st.state), std::string("stopped"));

    for (const char* bad : {"", "12 (x", "12 x) S 1", "12 (x) S 1 2 3", "12 (x) S one 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22",
                            "12 (x) SS 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22"}) {
        EXPECT_FALSE(parse_proc_stat(bad, st)) << bad;
    }
}

TEST(ProcStatParsing, StatusWords) {
    const std::pair<char, const char*> cases[] = {
        {'R', "running"}, {'S', "sleeping"}, {'D', "disk-sleep"}, {'T', "stopped"}, {'t', "tracing-stop"},
        {'Z', "zombie"},  {'X', "dead"},     {'x', "dead"},       {'K', "wake-kill"}, {'W', "waking"},
        {'I', "idle"},    {'P', "parked"},   {'Q', "?"}};
    for (const auto& [letter, word] : cases) EXPECT_STREQ(process_status_word(letter), word) << letter;
}

TEST(ProcStatParsing, NamesTruncatedByTheKernelAreExtendedFromTheCommandLine) {
    using namespace std::string_literals;
    struct Case {
        std::string comm, cmdline, expected;
    };
    const Case cases[] = {
        {"gnome-keyring-d", "/usr/bin/gnome-keyring-daemon\0--start\0"s, "gnome-keyring-daemon"},
        {"gnome-keyring-d", "gnome-keyring-daemon --start"s, "gnome-keyring-daemon"},  // title rewritten with spaces
        {"gnome-keyring-d", "/usr/bin/other\0"s, "gnome-keyring-d"},
        {"gnome-keyring-d", ""s, "gnome-keyring-d"},  // zombie: empty command line
        {"short", "/usr/bin/shortly\0"s, "short"},    // not truncated: the command line is not read
    };
    for (const auto& c : cases) EXPECT_EQ(extended_process_name(c.comm, c.cmdline), c.expected) << c.cmdline;
}

TEST(RecordFormat, RoundingAndText) {
    EXPECT_EQ(round1(16.94), 16.9);
    EXPECT_EQ(round1(16.95), 16.9);  // 16.95 is stored just below the half
    EXPECT_EQ(round1(0.25), 0.2);    // exact half: to even
    EXPECT_EQ(round1(0.35), 0.3);
    EXPECT_EQ(round1(99.99), 100.0);
    EXPECT_EQ(utf8_replace_invalid("plain"), "plain");
    EXPECT_EQ(utf8_replace_invalid("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(utf8_replace_invalid("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
    EXPECT_EQ(utf8_replace_invalid("\xc3"), "\xef\xbf\xbd");               // cut short
    EXPECT_EQ(utf8_replace_invalid("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
}

// ------------------------------------------------------------------ user names

TEST(UserNames, NamesNumbersAndInvalidation) {
    ASSERT_EQ(::getpwuid(4242), nullptr) << "uid 4242 exists on this host";
    TempDir dir;
    dir.write("passwd", "root:x:0:0::/root:/bin/sh\n");
    UserNameCache users(dir / "passwd");
    users.refresh();
    EXPECT_EQ(users.name(0), "root");
    EXPECT_EQ(users.name(4242), "4242");
    EXPECT_EQ(users.size(), 2u);
    users.refresh();
    EXPECT_EQ(users.size(), 2u);  // unchanged file: names kept
    dir.write("passwd", "root:x:0:0::/root:/bin/sh\nsomeone:x:4242:4242::/:/bin/sh\n");
    users.refresh();
    EXPECT_EQ(users.size(), 0u);  // the account file changed: asked afresh
}

// ------------------------------------------------------------------ a prepared tree

// A /proc-like tree of processes with stat files taken from real ones.
class ProcessTree : public ::testing::Test {
protected:
    TempDir root;
    test::ManualClock clock{5000.0};
    UserNameCache users;
    ProcessHostFacts facts;

    void SetUp() override {
        facts.clock_ticks = 100;
        facts.page_size = 4096;
        facts.total_memory = 3340ull * 4096 * 4;  // the sample's rss is a quarter of it
        facts.cpu_count = 2;
    }

    // A process whose stat line is `line` with pid, name, times and start
    // time replaced.
    void put(int pid, const std::string& name, uint64_t utime, uint64_t starttime = 95274,
             const char* base = "paren_name.txt") {
        std::string line = fixture_stat(base);
        size_t rpar = line.rfind(')');
        std::string rest = line.substr(rpar + 2);
        std::vector<std::string> f;
        size_t i = 0;
        while (i < rest.size()) {
            size_t j = rest.find(' ', i);
            if (j == std::string::npos) j = rest.size();
            f.push_back(rest.substr(i, j - i));
            i = j + 1;
        }
        f[11] = std::to_string(utime);
        f[19] = std::to_string(starttime);
        std::string out = std::to_string(pid) + " (" + name + ")";
        for (const auto& x : f) out += " " + x;
        root.write(std::to_string(pid) + "/stat", out);
    }
    void put_cmdline(int pid, const std::string& text) { root.write(std::to_string(pid) + "/cmdline", text); }
    // The owner of a process is that of its directory; its files keep the
    // test's owner, as those of a process that is not dumpable belong to root.
    void chown_dir(int pid, uid_t uid) { ASSERT_EQ(::chown((root / std::to_string(pid)).c_str(), uid, 0), 0); }

    Json collect(ProcessTable& table) { return table.collect(root.path(), facts, users); }
};

TEST_F(ProcessTree, RecordsInPidOrderWithOwnersAndValues) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners";
    put(10, "ten", 2);
    put(9, "nine", 2);
    put(2, "two", 2);
    root.mkdir("0");           // never listed
    root.mkdir("abc");         // not a process
    root.write("77/status", "");  // a process that ended before its stat was read
    chown_dir(10, 4242);
    chown_dir(9, 0);
    test::LogLines logs{std::nullopt};
    ProcessTable table(clock);
    Json got = collect(table);
    EXPECT_TRUE(logs.lines().empty());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["pid"], 2);
    EXPECT_EQ(got[1]["pid"], 9);
    EXPECT_EQ(got[2]["pid"], 10);
    EXPECT_EQ(got[1]["username"], "root");
    EXPECT_EQ(got[2]["username"], "4242");  // no account: the uid as text
    const Json expected = Json::parse(R"J({"pid": 10, "ppid": 19530, "name": "ten", "username": "4242",
        "memory_percent": 25.0, "cpu_percent": 0.0, "cpu_times": [0.02, 0.01, 0.04, 0.0, 0.0],
        "num_threads": 1, "status": "running"})J");
    EXPECT_EQ(got[2], expected);
    EXPECT_TRUE(got[2]["cpu_percent"].is_number_float());
}

TEST_F(ProcessTree, CpuPercentAgainstThePreviousCycle) {
    put(5, "worker", 100);
    put(6, "idle", 100);
    ProcessTable table(clock);
    Json first = collect(table);
    EXPECT_EQ(first[0]["cpu_percent"], 0.0);  // nothing to compare with yet

    // 5 s of CPU in 10 s on a 2-CPU host: 50 % of one CPU.
    put(5, "worker", 600);
    clock.advance(10);
    Json second = collect(table);
    EXPECT_EQ(second[0]["cpu_percent"], 50.0);
    EXPECT_EQ(second[1]["cpu_percent"], 0.0);

    // 1/3 s of CPU in 10 s: rounded to one decimal.
    put(5, "worker", 600 + 33);
    clock.advance(10);
    EXPECT_EQ(collect(table)[0]["cpu_percent"], 3.3);

    // The pid reused by a new process (another start time) starts afresh.
    put(5, "newcomer", 5000, 99999);
    clock.advance(10);
    EXPECT_EQ(collect(table)[0]["cpu_percent"], 0.0);

    // An ended process is forgotten.
    EXPECT_EQ(table.tracked(), 2u);
    std::filesystem::remove_all(root / "6");
    collect(table);
    EXPECT_EQ(table.tracked(), 1u);

    // No time elapsed (same clock reading): 0.0 rather than a division by zero.
    Json again = collect(table);
    EXPECT_EQ(again[0]["cpu_percent"], 0.0);
}

TEST_F(ProcessTree, LongAndUndecodableNames) {
    put(3, "gnome-keyring-d", 1);
    put_cmdline(3, std::string("/usr/bin/gnome-keyring-daemon\0--start\0", 39));
    put(4, "abcdefghijklmno", 1);  // truncated, command line unreadable (missing)
    put(8, "bad\xff\xfe", 1);
    ProcessTable table(clock);
    Json got = collect(table);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["name"], "gnome-keyring-daemon");
    EXPECT_EQ(got[1]["name"], "abcdefghijklmno");
    EXPECT_EQ(got[2]["name"], "bad\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_NO_THROW(got.dump());
}

// Kernel threads are root's and keep their stat name, whatever their
// directory or a command line file say; a user process with the same long
// name is still named from its command line, also one past a page in size.
TEST_F(ProcessTree, KernelThreadsNeedOnlyTheirStatLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners";
    const std::string name = "abcdefghijklmno";
    put(30, name, 1, 95274, "kthread.txt");
    put_cmdline(30, name + "pqrs");
    chown_dir(30, 4242);
    put(31, name, 1);
    put_cmdline(31, "/usr/sbin/" + name + "pqrs" + std::string(1, '\0') + std::string(10000, 'a') + std::string(1, '\0'));
    chown_dir(31, 4242);
    ProcessTable table(clock);
    Json got = collect(table);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["name"], name);
    EXPECT_EQ(got[0]["username"], "root");
    EXPECT_EQ(got[0]["status"], "sleeping");
    EXPECT_EQ(got[1]["name"], name + "pqrs");
    EXPECT_EQ(got[1]["username"], "4242");
}

TEST_F(ProcessTree, UnreadableOrMalformedStatIsListedWithNulls) {
    put(20, "secret", 1);
    put(21, "open", 1);
    root.write("22/stat", "22 garbage without the name\n");
    ::chmod((root / "20/stat").c_str(), 0600);
    auto out = test::run_as_nobody([&] {
        UserNameCache u;
        ProcessTable table(clock);
        return table.collect(root.path(), facts, u).dump();
    });
    if (!out) GTEST_SKIP() << "cannot run as an unprivileged user";
    Json got = Json::parse(*out);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]["pid"], 20);
    EXPECT_EQ(got[0]["name"], nullptr);
    EXPECT_EQ(got[0]["cpu_times"], nullptr);
    EXPECT_EQ(got[0]["status"], nullptr);
    EXPECT_TRUE(got[0]["username"].is_string());  // the directory's owner is still known
    EXPECT_EQ(got[1]["name"], "open");
    EXPECT_EQ(got[2]["name"], nullptr);
    EXPECT_EQ(got[2].size(), 9u);
}

// ------------------------------------------------------------------ the live host

TEST(ProcessesLive, ThisProcessAndItsParent) {
    Json got = processes();
    const Json* self = nullptr;
    int previous = 0;
    for (const auto& p : got) {
        EXPECT_NE(p["pid"], 0);
        EXPECT_GT(p["pid"].get<int>(), previous);  // pid order
        previous = p["pid"].get<int>();
        if (p["pid"] == ::getpid()) self = &p;
    }
    ASSERT_NE(self, nullptr);
    EXPECT_EQ((*self)["name"], "test_host_processes");  // longer than the kernel keeps
    EXPECT_EQ((*self)["ppid"], ::getppid());
    EXPECT_EQ((*self)["status"], "running");
    EXPECT_EQ((*self)["username"], ::getpwuid(::geteuid())->pw_name);
    EXPECT_GE((*self)["num_threads"].get<int>(), 1);
    EXPECT_GT((*self)["memory_percent"].get<double>(), 0.0);
    EXPECT_EQ((*self)["cpu_times"].size(), 5u);
}

// A process that changed its user is not dumpable (unless fs.suid_dumpable
// is 1): the kernel gives its files to root, and only its directory still
// shows the user it runs as.
TEST(ProcessesLive, ProcessThatChangedItsUserIsListedUnderThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a child's user";
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        char c = ::setgid(test::NOBODY) == 0 && ::setuid(test::NOBODY) == 0 ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        const ssize_t ended = ::read(hold[0], &c, 1);  // until the parent closes its end
        ::_exit(ended < 0 ? 1 : 0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 0;
    const bool changed = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    Json got = processes();
    ::close(hold[1]);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(changed);
    const passwd* pw = ::getpwuid(test::NOBODY);
    const std::string expected = pw ? pw->pw_name : std::to_string(test::NOBODY);
    bool listed = false;
    for (const auto& p : got) {
        if (p["pid"] != child) continue;
        listed = true;
        EXPECT_EQ(p["username"], expected);
    }
    EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace qv
