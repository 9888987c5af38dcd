#pragma once
// Running a piece of a test in a child process: as an unprivileged account,
// in a namespace of its own, with other groups.
#include <cstdio>
#include <functional>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

inline constexpr uid_t NOBODY = 65534;

// Forks; in the child runs `prepare` and, when it succeeds, `body`, whose
// text comes back through a pipe. nullopt when `prepare` failed or the child
// did not end normally.
inline std::optional<std::string> run_in_child(const std::function<bool()>& prepare,
                                               const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (!prepare()) ::_exit(3);
        std::string out;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
        }
        const char* p = out.data();
        size_t left = out.size();
        while (left > 0) {
            ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

inline bool drop_to_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0 && ::geteuid() != 0;
}

// Runs `fn` as the unprivileged user 65534 when this process is root; a
// non-root test process runs `fn` as it is.
inline std::optional<std::string> run_unprivileged(const std::function<std::string()>& fn) {
    if (::geteuid() != 0) return fn();
    return run_in_child(drop_to_nobody, fn);
}

// Runs `fn` as the unprivileged user 65534; nullopt when this process cannot
// change user (it is not root), so that the test can skip.
inline std::optional<std::string> run_as_nobody(const std::function<std::string()>& fn) {
    if (::geteuid() != 0) return std::nullopt;
    return run_in_child(drop_to_nobody, fn);
}

}  // namespace qv::test
