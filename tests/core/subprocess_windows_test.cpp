// needs: windows
// The command runner on Windows (run under Wine in the cross build): real
// children through CreateProcessW. This program starts itself as the child:
// with QV_RUNNER_CHILD set it does what the variable names and ends before
// the tests run.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/deadline.h"
#include "core/subprocess_utils.h"
#include "core/windows/windows_text.h"

using namespace qv;
using Status = CommandResult::Status;

namespace {

// Writes to the raw handle, so the C runtime cannot turn `\n` into CR LF and the byte counts stay
// exact. `WriteFile` may take less than it was given, hence the loop. On an error, such as a pipe
// whose reader has gone, it gives up silently.
void write_all(DWORD which, const std::string& data) {
    HANDLE h = ::GetStdHandle(which);
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        if (!::WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) return;
        done += n;
    }
}

// A string must not be built from a null pointer, so an unset variable reads as empty; callers
// cannot tell the two apart.
std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The count returned leaves out the final NUL, so it is the length of the path as it stands.
std::wstring own_path() {
    wchar_t path[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
}

// The child's part.
[[noreturn]] void child(const std::string& mode) {
    // Apart from `exit`, which ends with a status of its own, each mode runs on to the
    // `ExitProcess(0)` at the end; so does an unknown mode.
    if (mode == "args") {
        // The arguments as the C runtime parsed them, NUL after each.
        std::string text;
        // Starts at 1 to skip the program name. An argument cannot contain a NUL, so the separator
        // is unambiguous and even an empty argument leaves its mark.
        for (int i = 1; i < __argc; ++i) text += std::string(__argv[i]) + '\0';
        write_all(STD_OUTPUT_HANDLE, text);
    } else if (mode == "flood") {
        // Much on standard error before anything on standard output.
        write_all(STD_ERROR_HANDLE, std::string(1 << 20, 'e'));
        // 1048576 times `e`, then 300000 times `o`: the different letters show the reader which
        // stream each byte came through.
        write_all(STD_OUTPUT_HANDLE, std::string(300000, 'o'));
    } else if (mode == "stdin") {
        // Ends at a failed read as well as at one of zero bytes, since a closed pipe reports its
        // end as an error.
        char buf[256];
        DWORD n = 0, total = 0;
        while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) total += n;
        write_all(STD_OUTPUT_HANDLE, "read " + std::to_string(total));
    } else if (mode == "env") {
        wchar_t* block = ::GetEnvironmentStringsW();
        std::string text;
        // The block is a row of NUL-terminated strings closed by an empty one, so the step is the
        // length plus one and a NUL at `p` ends the loop.
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) text += narrow(p) + "\n";
        write_all(STD_OUTPUT_HANDLE, text);
    } else if (mode == "exit") {
        ::ExitProcess(static_cast<UINT>(std::stoul(env_text("QV_RUNNER_EXIT"))));
    } else if (mode == "tree") {
        // A grandchild that holds the output pipes too, its pid in a file.
        ::SetEnvironmentVariableW(L"QV_RUNNER_CHILD", L"sleep");
        // The mode was changed in this process's own environment, which the grandchild inherits
        // because no block is passed to `CreateProcessW`. The same program therefore starts again,
        // this time as `sleep`.
        std::wstring path = own_path();
        // Quoted since the path may contain blanks, and kept in a string of its own because
        // `CreateProcessW` may write into the command line it is given.
        std::wstring line = L"\"" + path + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // TRUE lets the grandchild inherit the pipe handles. Ending the child alone would leave
        // the pipes open, which is what the time-out tests rely on.
        if (::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            // The temporary stream closes at the end of this statement, so the pid is in the file
            // before `started` is sent.
            std::ofstream(env_text("QV_RUNNER_PID_FILE")) << pi.dwProcessId;
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
        }
        write_all(STD_OUTPUT_HANDLE, "started\n");
        ::Sleep(30000);
    } else if (mode == "sleep") {
        ::Sleep(30000);
    }
    ::ExitProcess(0);
}

// Set up before `main`, so a child never reaches the tests. `child` does not return; in the test
// process itself the variable is unset and the lambda just gives false. The value is not read,
// only its making matters.
[[maybe_unused]] const bool CHILD_DONE = [] {
    if (const char* mode = std::getenv("QV_RUNNER_CHILD")) child(mode);
    return false;
}();

// The environment of a child that does `mode`.
RunOptions child_options(const std::string& mode, std::optional<double> timeout = std::nullopt) {
    RunOptions options;
    // Starts from the clean environment so that the child keeps PATH and the system variables; an
    // `env` set in the options takes the place of the default one.
    options.env = get_clean_env();
    (*options.env)["QV_RUNNER_CHILD"] = mode;
    options.timeout = timeout;
    return options;
}

// The form in which `run_command` takes the program and quotes it in its messages, so the tests
// can compare whole error texts.
std::string self() { return narrow(own_path()); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether the process whose pid is in `file` has ended (within 3 s).
bool ended(const std::filesystem::path& file) {
    std::ifstream in(file);
    DWORD pid = 0;
    // No readable pid means the grandchild was perhaps never started, so this must not count as
    // ended.
    if (!(in >> pid)) return false;
    // Waiting needs no right beyond SYNCHRONIZE. A pid that cannot be opened is taken for a
    // process that is gone already.
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;
    // A process handle becomes signalled when the process ends; a wait that runs out gives another
    // value and so false.
    bool gone = ::WaitForSingleObject(h, 3000) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return gone;
}

// A directory for one test, removed with the object. The pid keeps test programs running side by
// side apart and the counter keeps objects within one program apart: the second object of process
// 1234 gets `qv-runner-1234-2`.
class ScratchDir {
public:
    ScratchDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("qv-runner-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count_));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        // The form with an error code does not throw on a failed removal, for instance while a
        // process still holds a file open; an exception leaving a destructor would end the
        // program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    std::string path() const { return path_.string(); }

private:
    static inline int count_ = 0;
    std::filesystem::path path_;
};

}  // namespace

TEST(WindowsRunner, RunsAProgramFoundOnThePathAndGivesItsExitStatus) {
    auto echo = run_command({"cmd", "/c", "echo", "hello"});
    ASSERT_TRUE(echo.ok()) << echo.error;
    // `echo` is built into `cmd`, hence the `/c`. Its CR LF arrives as written: the runner does
    // not translate line ends.
    EXPECT_EQ(echo.out, "hello\r\n");
    EXPECT_EQ(echo.err, "");

    // Windows exit codes have 32 bits, so 256 must not shrink to 0 as it would with 8 bits.
    // 0xC0000005 does not fit a positive `int` and comes back as -1073741819, which the cast below
    // yields too.
    for (unsigned code : {0u, 1u, 3u, 255u, 256u, 0xC0000005u}) {
        auto options = child_options("exit");
        (*options.env)["QV_RUNNER_EXIT"] = std::to_string(code);
        auto r = run_command({self()}, options);
        EXPECT_EQ(r.status, Status::completed) << r.error;
        EXPECT_EQ(r.returncode, static_cast<int>(code)) << "a non-zero status is a result, not a failure";
    }
    auto fails = run_command({"cmd", "/c", "exit 7"});
    EXPECT_EQ(fails.status, Status::completed);
    EXPECT_EQ(fails.returncode, 7);

    // Not captured: the child writes to the agent's own handles.
    RunOptions uncaptured;
    uncaptured.capture_output = false;
    auto own = run_command({"cmd", "/c", "exit 4"}, uncaptured);
    EXPECT_EQ(own.status, Status::completed) << own.error;
    EXPECT_EQ(own.returncode, 4);
}

TEST(WindowsRunner, TheChildReadsEveryArgumentBackUnchanged) {
    // A Windows command line is one string that the child splits again, so each entry tries a way
    // to break it: nothing at all, blanks, quotes, and backslashes, which count as escapes only
    // before a quote. `a b\` has to travel as `"a b\\"`, or its last backslash would swallow the
    // closing quote. The entries with `%PATH%`, `&` and `*` would change if a shell took part.
    const std::vector<std::string> args = {
        "plain", "", "a b", "a\tb", "\"", "a\"b", "a\\b", "a\\", "a b\\", "a b\\\\", "\\\"", "a\\\"b",
        "C:\\Program Files\\Tool\\", "-opt=\"x y\"", "%PATH% & echo injected | more < x > y ^", "*.txt",
    };
    // The program is the first element; the child prints from index 1, so `back` holds `args`
    // alone.
    std::vector<std::string> cmd{self()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = run_command(cmd, child_options("args"));
    ASSERT_TRUE(r.ok()) << r.error;
    std::vector<std::string> back;
    // Cuts at each NUL: from `plain\0\0a b\0` it takes 0 to 5 as `plain`, 6 to 6 as the empty
    // argument, then goes on at 7. Since a NUL follows each argument, the last one needs no
    // special case.
    for (std::size_t start = 0; start < r.out.size();) {
        std::size_t end = r.out.find('\0', start);
        back.push_back(r.out.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(back, args);
}

TEST(WindowsRunner, Failures) {
    auto missing = run_command({"no-such-program-qv"});
    EXPECT_EQ(missing.status, Status::not_found);
    EXPECT_EQ(missing.error, "ENOENT: No such file or directory: 'no-such-program-qv'");
    EXPECT_EQ(run_command({"C:\\no\\such\\dir\\tool.exe"}).status, Status::not_found);

    ScratchDir dir;
    // Not a program: the start fails, it is not "not found".
    std::ofstream(dir / "junk.exe") << "not a program";
    auto junk = run_command({(dir / "junk.exe").string()});
    EXPECT_EQ(junk.status, Status::failed_to_start) << junk.error;

    // A batch file would pass its arguments through cmd.exe: refused, and
    // nothing it says is run.
    std::ofstream(dir / "tool.cmd") << "@echo ran > \"" << (dir / "ran").string() << "\"\r\n";
    // The scratch directory is put in front of PATH, so the two bare names below are found there.
    RunOptions options;
    options.env = get_clean_env();
    (*options.env)["PATH"] = dir.path() + ";" + (*options.env)["PATH"];
    // The batch file is reached by a name without extension, by its full name and by its path; no
    // way in may get round the refusal.
    for (const std::string& name : {std::string("tool"), std::string("tool.cmd"), (dir / "tool.cmd").string()}) {
        auto batch = run_command({name, "&", "echo", "x"}, options);
        EXPECT_EQ(batch.status, Status::failed_to_start) << name;
        EXPECT_NE(batch.error.find("batch files are not run"), std::string::npos) << batch.error;
    }
    // The script would create `ran` as its first act, so its absence proves that none of the three
    // attempts ran it.
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));

    // Wine can start a program of its Linux host, outside of Windows: that
    // is no Windows program, and the run must not wait for it.
    if (std::filesystem::exists("/bin/true")) {
        // Should the run wait after all, the deadline ends it after 20 s with another status, so
        // the test fails instead of hanging.
        DeadlineScope rescue(20);
        auto host = run_command({"/bin/true"});
        EXPECT_EQ(host.status, Status::failed_to_start) << host.error;
        EXPECT_EQ(host.error, "ENOEXEC: Exec format error: '/bin/true'");
    }

    // An empty command has no program to start.
    EXPECT_EQ(run_command({}).status, Status::failed_to_start);
    // The length 3 keeps the NUL inside the string; built from the literal alone it would stop at
    // `a`. A command line ends at its first NUL, so such an argument could not be passed whole.
    EXPECT_EQ(run_command({"cmd", std::string("a\0b", 3)}).status, Status::failed_to_start);
}

TEST(WindowsRunner, ReadsBothPipesConcurrentlyAndBoundsThem) {
    auto r = run_command({self()}, child_options("flood", 30));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.err.size(), 1u << 20);
    EXPECT_EQ(r.out.size(), 300000u);
    // The default limit is thus at least the 1 MiB that the child sends to standard error.
    EXPECT_FALSE(r.truncated);

    auto options = child_options("flood", 30);
    options.max_output = 4096;
    auto bounded = run_command({self()}, options);
    ASSERT_TRUE(bounded.ok()) << bounded.error;
    // The beginning of each stream is kept, in its own letter. The child still ended well, so the
    // rest was read and dropped.
    EXPECT_EQ(bounded.err, std::string(4096, 'e'));
    EXPECT_EQ(bounded.out, std::string(4096, 'o'));
    EXPECT_TRUE(bounded.truncated);
}

TEST(WindowsRunner, StandardInputIsEmpty) {
    // A child left with an open console or pipe as its input would wait there until the 10 s run
    // out; `read 0` shows that it met the end at once.
    auto r = run_command({self()}, child_options("stdin", 10));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out, "read 0");
}

TEST(WindowsRunner, TheTimeOutEndsTheChildAndItsGrandchild) {
    ScratchDir dir;
    // Long enough for the child to start its grandchild under Wine.
    auto options = child_options("tree", 3.0);
    (*options.env)["QV_RUNNER_PID_FILE"] = (dir / "grandchild.pid").string();
    // Measured around the whole run, including the start of the child, so the upper bound of 8 s
    // is generous but still far from the 30 s sleep.
    auto start = std::chrono::steady_clock::now();
    auto r = run_command({self()}, options);
    double took = seconds_since(start);
    EXPECT_EQ(r.status, Status::timed_out);
    EXPECT_EQ(r.error, "TimeoutExpired: Command '" + self() + "' timed out after 3 seconds");
    // The child wrote this line after the pid file and then slept, so it was waiting in the pipe
    // when the time ran out.
    EXPECT_EQ(r.out, "started\n") << "what was read before the time-out is kept";
    EXPECT_GE(took, 2.95);
    EXPECT_LT(took, 8.0);
    ASSERT_TRUE(std::filesystem::exists(dir / "grandchild.pid"));
    EXPECT_TRUE(ended(dir / "grandchild.pid")) << "the grandchild went with the job";
}

TEST(WindowsRunner, TheThreadsDeadlineShortensTheTimeOut) {
    ScratchDir dir;
    auto options = child_options("tree", 30);
    (*options.env)["QV_RUNNER_PID_FILE"] = (dir / "grandchild.pid").string();
    // Counts from here, before the child is started, and is shorter than the 30 s of the options,
    // so it decides when the run ends.
    DeadlineScope deadline(3.0);
    auto start = std::chrono::steady_clock::now();
    auto r = run_command({self()}, options);
    double took = seconds_since(start);
    EXPECT_EQ(r.status, Status::timed_out);
    // What the deadline left once the child ran (starting one takes a while).
    EXPECT_EQ(r.error.rfind("TimeoutExpired: Command '" + self() + "' timed out after ", 0), 0u) << r.error;
    // Naming 30 would mean that the message quotes the option instead of the limit that really
    // ended the run.
    EXPECT_EQ(r.error.find("after 30"), std::string::npos) << r.error;
    EXPECT_GE(took, 2.95);
    EXPECT_LT(took, 8.0);
    ASSERT_TRUE(std::filesystem::exists(dir / "grandchild.pid"));
    EXPECT_TRUE(ended(dir / "grandchild.pid"));
}

TEST(WindowsRunner, TheExitRequestEndsTheTreeAndStartsNoOther) {
    ScratchDir dir;
    const auto pid_file = dir / "grandchild.pid";
    auto options = child_options("tree", 30);
    (*options.env)["QV_RUNNER_PID_FILE"] = pid_file.string();
    // The request comes once the grandchild runs.
    std::chrono::steady_clock::time_point requested;
    // Waits for the pid file at most 200 times 50 ms, about 10 s, then 100 ms more so that the pid
    // is written out. `requested` is set before the request and read only after `join`, so the two
    // threads do not race for it.
    std::thread requester([&] {
        for (int i = 0; i < 200 && !std::filesystem::exists(pid_file); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        requested = std::chrono::steady_clock::now();
        request_exit();
    });
    auto r = run_command({self()}, options);
    // Taken before `join`, so waiting for the other thread does not count as time the runner
    // needed.
    auto returned = std::chrono::steady_clock::now();
    requester.join();
    EXPECT_EQ(r.status, Status::timed_out);
    EXPECT_EQ(r.error, "Stopped: Command '" + self() + "' was ended as the agent is stopping");
    EXPECT_LT(std::chrono::duration<double>(returned - requested).count(), 2.0)
        << "within a slice of the request, not at the 30 s time-out";
    EXPECT_TRUE(ended(pid_file));

    // Once the agent is ending nothing new is started.
    const std::string marker = (dir / "started").string();
    // `mkdir` leaves a trace that can be checked afterwards; the status alone would not prove that
    // nothing ran.
    auto late = run_command({"cmd", "/c", "mkdir", marker});
    EXPECT_EQ(late.status, Status::timed_out);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The exit request holds for the whole process, so it is cleared for the tests that follow.
    // The same command then works, which rules out any other reason for the refusal.
    exit_event.clear();
    EXPECT_TRUE(run_command({"cmd", "/c", "mkdir", marker}).ok());
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(WindowsRunner, TheEnvironmentIsCleanedAndKeepsWhatWindowsNeeds) {
    ::SetEnvironmentVariableW(L"LD_PRELOAD", L"C:\\nonexistent\\preload.dll");
    ::SetEnvironmentVariableW(L"Qv_From_Env_File", L"kept");
    // Windows ignores case in variable names but the map does not, so `Qv_From_Env_File` must be
    // found under its upper-case form.
    auto env = get_clean_env();
    EXPECT_FALSE(env.count("LD_PRELOAD"));
    EXPECT_EQ(env["QV_FROM_ENV_FILE"], "kept") << "one spelling of each name: upper case";
    EXPECT_TRUE(env.count("PATH"));
    // Windows keeps hidden entries such as `=C:` for the current directory of each drive; these
    // must not be taken for variables.
    for (const auto& [name, value] : env) EXPECT_NE(name.front(), '=') << name;

    // LD_PRELOAD is still set in this process here and is removed only after the run, so the
    // filter is what keeps it from the child.
    auto r = run_command({self()}, child_options("env"));
    ::SetEnvironmentVariableW(L"LD_PRELOAD", nullptr);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.out.find("LD_PRELOAD"), std::string::npos);
    EXPECT_NE(r.out.find("QV_FROM_ENV_FILE=kept\n"), std::string::npos) << r.out;

    // A caller's own small environment still carries what Windows programs
    // need from the agent's, and PATH as the caller set it.
    RunOptions options;
    // `windir` is deliberately in lower case and has a value of its own, to show that the
    // additions from the agent do not replace what the caller gave.
    options.env = Environment{{"QV_RUNNER_CHILD", "env"}, {"PATH", "C:\\only\\this"}, {"windir", "C:\\caller"}};
    auto small = run_command({self()}, options);
    ASSERT_TRUE(small.ok()) << small.error;
    EXPECT_NE(small.out.find("PATH=C:\\only\\this\n"), std::string::npos) << small.out;
    EXPECT_NE(small.out.find("windir=C:\\caller\n"), std::string::npos) << "the caller's value wins";
    for (const char* name : WINDOWS_REQUIRED_ENV_VARS) {
        // A variable that this process lacks, or has empty, cannot be expected in the child.
        if (env_text(name).empty()) continue;
        EXPECT_NE(small.out.find(std::string(name) + "="), std::string::npos) << name;
    }
    // It is still set in this process, so its absence shows that the caller's environment replaces
    // the agent's and only the required names are added.
    EXPECT_EQ(small.out.find("QV_FROM_ENV_FILE"), std::string::npos);

    // The caller's PATH decides where a bare name is looked up.
    options.env = Environment{{"PATH", "C:\\nowhere"}};
    // `cmd` is on this process's own PATH, as the first test shows, so the failure comes from the
    // PATH in the options.
    EXPECT_EQ(run_command({"cmd", "/c", "echo"}, options).status, Status::not_found);
}

TEST(WindowsRunner, FindProgramUsesPathext) {
    wchar_t system[MAX_PATH];
    UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    const std::string sys = narrow(std::wstring_view(system, n));
    // The leading `;` makes an empty first entry, which must be passed over without ending the
    // search.
    auto cmd = find_program("cmd", ";" + sys);
    EXPECT_EQ(std::filesystem::path(cmd).filename().string().size(), 7u) << cmd;  // cmd.exe in some case
    // A name that already has its extension is found as it is, in whatever case it is written.
    EXPECT_FALSE(find_program("CMD.EXE", sys).empty());
    EXPECT_TRUE(find_program("cmd", "").empty());
    EXPECT_TRUE(find_program("no-such-program-qv", sys).empty());

    // An empty entry never means the working directory.
    ScratchDir dir;
    // The lookup goes by name only, so the content need not be a real program.
    std::ofstream(dir / "local-tool.exe") << "x";
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(find_program("local-tool", ""), "");
    EXPECT_EQ(find_program("local-tool", ";C:\\nonexistent;;"), "");
    EXPECT_FALSE(find_program("local-tool", dir.path()).empty());
    // Has to come before `dir` is destroyed: Windows does not remove a directory that is some
    // process's working directory.
    std::filesystem::current_path(previous);
}

TEST(WindowsRunner, PrivilegedCommandsRunDirectly) {
    // Windows has no `sudo` to put in front, so the command must come back unchanged.
    EXPECT_EQ(sudo_command({"powershell", "-NoProfile"}), (std::vector<std::string>{"powershell", "-NoProfile"}));
}
