// The command runner on Linux: posix_spawn, pipes read through poll, a
// process group of its own for a timed child.
#include "core/subprocess_utils.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/deadline.h"
#include "core/fs.h"

extern char** environ;

namespace qv {

Environment get_clean_env() {
    Environment env;
    // environ itself can be null, for example after clearenv().
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        // Splits at the first '=', so a value may contain more of them: "A=b=c" gives the name A
        // and the value "b=c".
        env.emplace(std::string(static_cast<const char*>(*e), eq), std::string(eq + 1));
    }
    detail::remove_loader_variables(env);
    return env;
}

// Returns the first executable regular file on the path, or an empty string. A match without
// execute permission sets denied but does not end the search, so denied has a clear meaning only
// when the result is empty.
std::string find_program(const std::string& name, const std::string& path_env, bool* denied) {
    if (denied) *denied = false;
    if (name.empty()) return {};
    size_t start = 0;
    while (start <= path_env.size()) {
        size_t end = path_env.find(':', start);
        if (end == std::string::npos) end = path_env.size();
        std::string dir = path_env.substr(start, end - start);
        // Past the last entry this becomes size + 1, which ends the loop: for "/bin" end is 4 and
        // start becomes 5.
        start = end + 1;
        // An empty entry would mean the working directory: never search it.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (denied) *denied = true;
    }
    return {};
}

std::vector<std::string> sudo_command(std::vector<std::string> cmd) {
    // With -n sudo fails instead of asking for a password, which could otherwise block the
    // command.
    cmd.insert(cmd.begin(), {"sudo", "-n"});
    return cmd;
}

namespace {

// Owns one descriptor. Copying is off because two owners would close the same number twice, and
// reset() may be called early or repeatedly because it leaves -1 behind.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A pidfd becomes readable when the process ends, which lets one poll wait for output and exit
// together. The result is -1 where the call is not available, and run_command() then looks for the
// exit at short intervals.
int pidfd_open_compat(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// The sign separates the two endings: exit code 3 gives 3, death by SIGKILL (9) gives -9.
int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return -WTERMSIG(wstatus);
    return -1;
}

}  // namespace

// Resolves the program, spawns it and then loops over three event sources: the two output pipes
// and the child's exit. The loop leaves with a finished child, or with timed_out set for a passed
// limit or a stop request, in which case the child is killed and reaped before returning.
CommandResult run_command(const std::vector<std::string>& cmd, const RunOptions& options) {
    using Status = CommandResult::Status;
    using detail::failure;
    if (auto refused = detail::refuse_to_start(cmd)) return std::move(*refused);

    Environment env = options.env ? *options.env : get_clean_env();

    std::string program = cmd[0];
    // A name with a slash is taken as a path and skips the search. Otherwise PATH comes from the
    // environment the child will get, which may differ from ours.
    if (program.find('/') == std::string::npos) {
        auto it = env.find("PATH");
        std::string path = it != env.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
        bool denied = false;
        program = find_program(cmd[0], path, &denied);
        // As exec does: a match that may not be run is a failure to start.
        if (program.empty() && denied) return failure(Status::failed_to_start, errno_text(EACCES) + ": '" + cmd[0] + "'");
        if (program.empty())
            return failure(Status::not_found, "ENOENT: No such file or directory: '" + cmd[0] + "'");
    }

    std::vector<std::string> env_strings;
    env_strings.reserve(env.size());
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp and argv hold raw pointers into env_strings and args. They are collected only once
    // those vectors are complete, since growth could move the strings, and both vectors have to
    // live until posix_spawn returns.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(cmd);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (options.capture_output) {
        // Close-on-exec keeps these ends out of children that other threads start meanwhile. The
        // dup2 copies made for this child do not carry the flag, so its stdout and stderr survive
        // the exec.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failure(Status::failed_to_start, errno_text(errno));
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
            int e = errno;
            ::close(out_pipe[0]);
            ::close(out_pipe[1]);
            return failure(Status::failed_to_start, errno_text(e));
        }
    }
    // From here on the guards close the pipes on each return path; without capture they hold -1
    // and do nothing.
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.capture_output) {
        posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // With a time limit the child gets a process group of its own, so that
    // the time-out or the agent's exit can end everything it started. Without
    // one it stays in ours (and keeps the terminal, should the agent run in
    // one); the exit request then ends the child alone.
    // Default signal dispositions and an empty mask for the child.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // The thread's deadline counts as a time-out (every collector runs
    // under one).
    const bool own_group = options.timeout || current_deadline().is_set();
    if (own_group) {
        // Group 0 makes the child the leader of a new group whose id is its own pid, which the
        // kill(-pid) below relies on.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // Our copies of the write ends have to go before the loop: while one is open here, reading
    // would not reach end of file even after the child has ended.
    out_w.reset();
    err_w.reset();
    if (rc != 0) {
        // posix_spawn returns the error number instead of setting errno, so rc is what gets
        // decoded.
        if (rc == ENOENT) return failure(Status::not_found, errno_text(rc) + ": '" + cmd[0] + "'");
        return failure(Status::failed_to_start, errno_text(rc) + ": '" + cmd[0] + "'");
    }

    const detail::RunLimit limit(options);
    bool stopped = false;  // ended by should_stop() (the exit request)

    CommandResult result;
    Fd pidfd(pidfd_open_compat(pid));
    bool exited = false;
    int wstatus = 0;
    bool timed_out = false;

    auto try_reap = [&]() {
        // A child can be reaped only once; a second waitpid for the same pid would fail.
        if (exited) return;
        pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) exited = true;
    };

    char buf[65536];
    while (true) {
        try_reap();
        bool pipes_open = out_r.fd >= 0 || err_r.fd >= 0;
        // Exit alone is not enough: output may still sit in the pipes, and a process started by
        // the child may hold them open.
        if (exited && !pipes_open) break;

        // A stop request takes the time-out path below, and stopped keeps the two apart for the
        // error text. When the limit has passed as well, it is reported as a plain time-out.
        if (!exited && should_stop() && !limit.passed()) {
            stopped = true;
            timed_out = true;
            break;
        }
        long long left = limit.wait_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        int wait_ms = static_cast<int>(left);
        pollfd fds[3];
        nfds_t n = 0;
        // Only open descriptors get a slot, so the positions shift: with stdout already closed,
        // stderr is at 0 and the pidfd at 1. An index of -1 marks a source that is not polled.
        int out_i = -1, err_i = -1, pid_i = -1;
        if (out_r.fd >= 0) { out_i = static_cast<int>(n); fds[n++] = {out_r.fd, POLLIN, 0}; }
        if (err_r.fd >= 0) { err_i = static_cast<int>(n); fds[n++] = {err_r.fd, POLLIN, 0}; }
        if (!exited) {
            if (pidfd.fd >= 0) {
                pid_i = static_cast<int>(n);
                fds[n++] = {pidfd.fd, POLLIN, 0};
            } else if (wait_ms > 20) {
                wait_ms = 20;  // no pidfd: look for the child's end now and then
            }
        }
        int pr = ::poll(fds, n, wait_ms);
        if (pr < 0) {
            // Starting the turn again rechecks the exit, the stop request and the remaining time.
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, Fd& fd, std::string& sink) {
            // A hang-up or error also leads to a read, because a pipe closed by the writer may
            // report POLLHUP without POLLIN, and it is the read returning 0 that closes our end.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(fd.fd, buf, sizeof buf);
            // Reading goes on after the output has been truncated, so that the child does not
            // block on a full pipe.
            if (r > 0) detail::append_bounded(sink, buf, static_cast<std::size_t>(r), options.max_output, result.truncated);
            else if (r == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
        };
        drain(out_i, out_r, result.out);
        drain(err_i, err_r, result.err);
        if (pid_i >= 0 && (fds[pid_i].revents & POLLIN)) try_reap();
    }

    if (timed_out) {
        // A negative pid addresses the whole group, which also ends what the child has started.
        if (own_group) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this waits for the end; without it the child would remain a
        // zombie.
        if (!exited) ::waitpid(pid, &wstatus, 0);
        CommandResult r = failure(Status::timed_out, limit.timeout_error(cmd[0], stopped, options));
        // Output collected before the end is handed over with the failure.
        r.out = std::move(result.out);
        r.err = std::move(result.err);
        r.truncated = result.truncated;
        return r;
    }
    // Only a failed poll leads here with the child not yet reaped.
    if (!exited) ::waitpid(pid, &wstatus, 0);
    result.status = Status::completed;
    result.returncode = decode_status(wstatus);
    return result;
}

}  // namespace qv
