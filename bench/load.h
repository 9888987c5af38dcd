#pragma once
// Load put on the host while a benchmark runs: idle processes and
// established loopback connections, all undone by the destructors.
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cstdio>
#include <vector>

namespace qv::bench {

// Extra idle processes: forked children named "sleep" that wait for a signal.
class Sleepers {
public:
    explicit Sleepers(int count) {
        for (int i = 0; i < count; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_NAME, "sleep");
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;) ::pause();
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Sleepers() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// Established loopback connections: this process holds the accepted ends, a
// child holds the connecting ends (each process has its own descriptor limit).
class Connections {
public:
    explicit Connections(int count) {
        if (count <= 0) return;
        rlimit rl{};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4096) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::perror("listener");
            return;
        }
        int ready[2];
        if (::pipe(ready) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int made = 0;
            for (int i = 0; i < count; ++i) {
                int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
                ++made;
            }
            if (::write(ready[1], &made, sizeof made) != sizeof made) _exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        // Accept while the child connects (the backlog is smaller than the count).
        int made = -1;
        while (static_cast<int>(accepted_.size()) < count) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            accepted_.push_back(fd);
        }
        if (::read(ready[0], &made, sizeof made) != sizeof made) made = -1;
        ::close(ready[0]);
        if (made != count) std::fprintf(stderr, "only %d of %d connections made\n", made, count);
    }
    ~Connections() {
        for (int fd : accepted_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    size_t size() const { return accepted_.size(); }

private:
    int listener_ = -1;
    pid_t child_ = -1;
    std::vector<int> accepted_;
};

}  // namespace qv::bench
