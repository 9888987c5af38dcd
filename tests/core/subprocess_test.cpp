// needs: linux sh fork
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "core/deadline.h"
#include "core/subprocess_utils.h"
#include "support/temp_dir.h"

using namespace qv;
using Status = CommandResult::Status;

namespace {
// The `#!/bin/sh` line and mode 0755 together let the kernel start the file directly, by its path
// or through PATH, with no shell named in the command.
std::string script(const test::TempDir& dir, const std::string& name, const std::string& body) {
    auto path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Signal 0 delivers nothing; `kill` only checks that the pid exists and may be signalled. A zombie
// still passes this check, so the caller also reads the state from /proc.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }
}  // namespace

TEST(CleanEnv, DropsLoaderVariablesAndKeepsTheRest) {
    ::setenv("LD_PRELOAD", "/nonexistent/preload.so", 1);
    ::setenv("LD_LIBRARY_PATH", "/opt/agent/lib", 1);
    ::setenv("QV_FROM_ENV_FILE", "kept", 1);
    // Taken while both loader variables are set in this process, so their absence from the map can
    // only come from the filter.
    auto env = get_clean_env();
    EXPECT_FALSE(env.count("LD_PRELOAD"));
    EXPECT_FALSE(env.count("LD_LIBRARY_PATH"));
    EXPECT_EQ(env["QV_FROM_ENV_FILE"], "kept");
    EXPECT_NE(std::getenv("LD_PRELOAD"), nullptr) << "the agent's own environment is unchanged";

    // No options are given, so this checks the environment a child gets by default. The variables
    // are unset only after the run, or the child would lack them for the wrong reason.
    auto r = run_command({"env"});
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("LD_LIBRARY_PATH");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out.find("LD_PRELOAD"), std::string::npos);
    EXPECT_EQ(r.out.find("LD_LIBRARY_PATH"), std::string::npos);
    // The trailing newline pins the whole value: `kept` followed by anything else would not match.
    EXPECT_NE(r.out.find("QV_FROM_ENV_FILE=kept\n"), std::string::npos);
}

TEST(RunCommand, Outcomes) {
    test::TempDir dir;
    script(dir, "fails", "echo out; echo err >&2; exit 1\n");
    dir.write("not-executable", "#!/bin/sh\n");
    Environment env = get_clean_env();
    // The scratch directory comes first so that the bare name `fails` is found there; /usr/bin and
    // /bin stay so that `printf` is found as well.
    env["PATH"] = dir.path() + ":/usr/bin:/bin";
    RunOptions opts;
    opts.env = env;

    auto r = run_command({"fails", "a b", "$HOME;ls"}, opts);
    // A non-zero exit is still `completed`: the status tells how the run went, `returncode` what
    // the program said.
    EXPECT_EQ(r.status, Status::completed);
    EXPECT_EQ(r.returncode, 1);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

    // `printf` repeats its format for each argument left, so three arguments give three fields
    // ended by `|`. A shell would have expanded `$HOME`, cut the command at `;` and matched `*`
    // against file names.
    auto echo = run_command({"printf", "%s|", "a b", "$HOME;ls", "*"}, opts);
    EXPECT_EQ(echo.out, "a b|$HOME;ls|*|") << "arguments pass unchanged, no shell";

    auto missing = run_command({"no-such-program-qv"}, opts);
    EXPECT_EQ(missing.status, Status::not_found);
    EXPECT_NE(missing.error.find("ENOENT"), std::string::npos);
    // A path with a slash skips the PATH lookup but must be reported in the same way as an unknown
    // bare name.
    EXPECT_EQ(run_command({dir.file("absent")}, opts).status, Status::not_found);

    // The file exists but has no execute bit. Both the direct path and the PATH lookup must say
    // EACCES, not claim that the program is missing.
    for (const std::string& name : {dir.file("not-executable"), std::string("not-executable")}) {
        auto denied = run_command({name}, opts);
        EXPECT_EQ(denied.status, Status::failed_to_start) << name;
        EXPECT_NE(denied.error.find("EACCES"), std::string::npos) << denied.error;
    }
}

TEST(RunCommand, ReadsBothPipesConcurrently) {
    // 1 MiB on stderr before anything on stdout would deadlock a sequential reader.
    auto r = run_command({"sh", "-c", "head -c 1048576 /dev/zero >&2; head -c 300000 /dev/zero"});
    ASSERT_TRUE(r.ok()) << r.error;
    // Exact sizes on both streams show that neither was cut short when the other one ended.
    EXPECT_EQ(r.err.size(), 1048576u);
    EXPECT_EQ(r.out.size(), 300000u);
}

TEST(RunCommand, OutputBeyondTheLimitIsDroppedAndTheChildStillEnds) {
    // A child that writes far more than the limit must neither block on a
    // full pipe nor grow the caller: the first bytes are kept, the end is known.
    RunOptions options;
    // The limit holds for each stream by itself: 5000000 bytes on standard output are cut to 4096,
    // while the 100 bytes on standard error stay whole. One cut stream is enough to set
    // `truncated`.
    options.max_output = 4096;
    options.timeout = 30;
    auto r = run_command({"sh", "-c", "head -c 5000000 /dev/zero; head -c 100 /dev/zero >&2"}, options);
    // A child stuck on a full pipe would run into the 30 s time-out and fail here.
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out.size(), 4096u);
    EXPECT_EQ(r.err.size(), 100u);
    EXPECT_TRUE(r.truncated);
    EXPECT_FALSE(run_command({"sh", "-c", "echo hi"}).truncated);
}

TEST(RunCommand, TimeoutKillsTheChildAndEverythingItStarted) {
    test::TempDir dir;
    // The child ignores SIGTERM and starts a grandchild that ignores it too.
    script(dir, "stubborn",
           "trap '' TERM\n"
           "sh -c 'trap \"\" TERM; echo $$ > " + dir.file("grandchild.pid") + "; exec sleep 30' &\n"
           "echo started\n"
           "sleep 30\n");
    RunOptions opts;
    opts.timeout = 0.5;
    auto start = std::chrono::steady_clock::now();
    auto r = run_command({dir.file("stubborn")}, opts);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, Status::timed_out);
    EXPECT_NE(r.error.find("timed out"), std::string::npos);
    // Far below the 30 s sleep, so the return was caused by the time-out, yet with room for the
    // steps that end the tree. The lower bound of 0.45 shows that the child was not ended early.
    EXPECT_LT(took, 5.0);
    EXPECT_GE(took, 0.45);
    // The inner shell writes `$$` and then calls `exec sleep`, which keeps the pid, so the file
    // names the sleeping process itself.
    std::ifstream f(dir.file("grandchild.pid"));
    pid_t grandchild = 0;
    ASSERT_TRUE(f >> grandchild);
    // The grandchild was killed; it may linger a moment as a zombie of init.
    for (int i = 0; i < 100 && process_alive(grandchild); ++i) {
        // The file starts with the pid, the name in parentheses and the state. Splitting at blanks
        // works as `(sleep)` contains none.
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, comm, state;
        if (stat >> pid >> comm >> state && state == "Z") break;
        ::usleep(10000);
    }
    // Read afresh after the wait: either the entry is gone and the extraction fails, which passes,
    // or the state must be `Z`.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    if (stat >> pid >> comm >> state) {
        EXPECT_EQ(state, "Z");
    }
}

TEST(RunCommand, CompletesWithinTheTimeout) {
    RunOptions opts;
    opts.timeout = 10;
    auto r = run_command({"sh", "-c", "exit 7"}, opts);
    EXPECT_EQ(r.status, Status::completed);
    EXPECT_EQ(r.returncode, 7);
}

TEST(FindProgram, EmptyPathEntriesNeverMeanTheWorkingDirectory) {
    test::TempDir dir;
    script(dir, "local-tool", "exit 0\n");
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end for the tests that follow.
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // Shells read an empty PATH entry as the working directory, which now holds `local-tool`. An
    // empty PATH and the gap in `::` must both find nothing; the named directory below shows that
    // the tool can be found at all.
    EXPECT_EQ(find_program("local-tool", ""), "");
    EXPECT_EQ(find_program("local-tool", "/nonexistent::/also-not"), "");
    EXPECT_EQ(find_program("local-tool", dir.path()), dir.file("local-tool"));
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST(RunCommand, OnlyATimedChildGetsAProcessGroupOfItsOwn) {
    // Field 5 of /proc/PID/stat is the process group.
    const std::vector<std::string> cmd{"sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"};
    // `$$` stays the pid of the outer shell even inside `$(...)`, so `cut` reads that shell's
    // entry and the output is its pid followed by its group.
    auto plain = run_command(cmd);
    pid_t pid = 0, pgrp = 0;
    ASSERT_EQ(std::sscanf(plain.out.c_str(), "%d %d", &pid, &pgrp), 2) << plain.out;
    EXPECT_EQ(pgrp, ::getpgrp()) << "stays in the agent's group and keeps its terminal";
    RunOptions opts;
    // The value does not matter, as the command ends long before it; having a time-out at all is
    // what changes the group.
    opts.timeout = 10;
    auto timed = run_command(cmd, opts);
    ASSERT_EQ(std::sscanf(timed.out.c_str(), "%d %d", &pid, &pgrp), 2) << timed.out;
    EXPECT_EQ(pgrp, pid) << "a group of its own, so that a time-out reaches its children";
}

namespace {
// A child that starts a grandchild, both deaf to SIGTERM, and sleeps; the
// grandchild's pid goes to grandchild.pid.
std::string stubborn_script(const test::TempDir& dir) {
    // An ignored signal stays ignored across `exec`, unlike a caught one, so the `sleep` that
    // replaces the inner shell is deaf to SIGTERM as well.
    return script(dir, "stubborn-tree",
                  "trap '' TERM\n"
                  "sh -c 'trap \"\" TERM; echo $$ > " + dir.file("grandchild.pid") + "; exec sleep 30' &\n"
                  "sleep 30\n");
}

// Whether the process of the pid in `file` is gone (or a zombie of init).
bool ended(const std::string& file) {
    std::ifstream f(file);
    pid_t pid = 0;
    // Without a pid nothing is known about the grandchild, so the answer is no and the test fails
    // rather than passing by accident.
    if (!(f >> pid)) return false;
    // 100 looks with 10 ms between them give the kernel about one second to finish the kill.
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string p, comm, state;
        if (!(stat >> p >> comm >> state) || state == "Z") return true;
        ::usleep(10000);
    }
    return false;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

TEST(RunCommand, TheThreadsDeadlineShortensTheTimeOutAndEndsTheWholeTree) {
    test::TempDir dir;
    const std::string program = stubborn_script(dir);
    // With the 30 s time-out the shorter deadline must win; without any time-out the deadline
    // alone must bound the run.
    for (bool with_timeout : {true, false}) {
        SCOPED_TRACE(with_timeout);
        RunOptions opts;
        if (with_timeout) opts.timeout = 30;
        // Made anew in each pass, so the second run gets its full 0.5 s and not what the first one
        // left.
        DeadlineScope deadline(0.5);
        auto start = std::chrono::steady_clock::now();
        auto r = run_command({program}, opts);
        double took = seconds_since(start);
        EXPECT_EQ(r.status, Status::timed_out);
        EXPECT_NE(r.error.find("TimeoutExpired: Command '" + program + "' timed out after 0.5"), std::string::npos)
            << r.error;
        EXPECT_GE(took, 0.45);
        EXPECT_LT(took, 2.0);
        EXPECT_TRUE(ended(dir.file("grandchild.pid"))) << "the grandchild went with its group";
        // Otherwise the second pass could read the first pass's pid and pass on a process that
        // ended long ago.
        std::filesystem::remove(dir.file("grandchild.pid"));
    }
}

TEST(RunCommand, TheExitRequestEndsARunningChildAndStartsNoOther) {
    test::TempDir dir;
    const std::string program = stubborn_script(dir);
    RunOptions opts;
    opts.timeout = 30;
    // `run_command` blocks this thread, so the request has to come from another one. The 300 ms
    // let the script start its grandchild and write the pid first.
    std::thread requester([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        request_exit();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = run_command({program}, opts);
    double took = seconds_since(start);
    requester.join();
    EXPECT_EQ(r.status, Status::timed_out);
    // The status is the same as for a time-out; only the message tells the two apart.
    EXPECT_EQ(r.error, "Stopped: Command '" + program + "' was ended as the agent is stopping");
    EXPECT_LT(took, 1.0) << "within a slice of the request, not at the 30 s time-out";
    EXPECT_TRUE(ended(dir.file("grandchild.pid")));

    // Once the agent is ending nothing new is started.
    auto marker = dir.file("started");
    auto late = run_command({"sh", "-c", "touch " + marker}, opts);
    EXPECT_EQ(late.status, Status::timed_out);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The request is state of the whole process and would stop the runs of later tests too. The
    // same command as `late` then succeeds, so the request was all that held it back.
    exit_event.clear();
    EXPECT_TRUE(run_command({"sh", "-c", "touch " + marker}, opts).ok());
}
