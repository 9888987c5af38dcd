#pragma once
// Real servers on loopback that the tests start as child processes:
//   socket_address() the sockaddr of an IPv4 or IPv6 address text and a port
//   free_port()     a port that is free for TCP and UDP on 127.0.0.1 and ::1
//   tcp_connects()  whether something accepts connections on ip:port
//   wait_until()    polls a condition until it holds or time runs out
//   ServerProcess   a long-lived child in its own process group
//   LocalServer     a base for a server with a scratch directory, started and
//                   waited for until it is ready
//   LoopbackServer  the same for a server on a free port of 127.0.0.1
// A ServerProcess dies with the test process (PR_SET_PDEATHSIG: with the
// thread that started it, so start it from a thread that outlives it) and is
// stopped by its destructor. support/shared_server.h starts one once per test
// program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace qv::test {

// The socket address of `ip` (IPv4 or IPv6 text) and `port`; its length.
inline socklen_t socket_address(const std::string& ip, int port, sockaddr_storage& ss) {
    ss = sockaddr_storage{};
    if (ip.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
        return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    return sizeof *a;
}

namespace detail {

inline bool can_bind(int family, int type, int port) {
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss;
    socklen_t len = socket_address(family == AF_INET6 ? "::1" : "127.0.0.1", port, ss);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    close(fd);
    return ok;
}

inline int ephemeral_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind an ephemeral port");
    }
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace detail

// A port that is currently free for TCP and UDP on both 127.0.0.1 and ::1.
inline int free_port() {
    for (int i = 0; i < 100; ++i) {
        int p = detail::ephemeral_tcp_port();
        if (detail::can_bind(AF_INET, SOCK_DGRAM, p) && detail::can_bind(AF_INET6, SOCK_STREAM, p) &&
            detail::can_bind(AF_INET6, SOCK_DGRAM, p))
            return p;
    }
    throw std::runtime_error("no free port found");
}

// A long-lived server process in its own process group. SIGTERM, then
// SIGKILL, to the whole group on stop().
class ServerProcess {
public:
    ServerProcess() = default;
    // Starts argv with standard output to `stdout_fd` (or /dev/null when -1)
    // and standard error appended to `stderr_path` (or /dev/null when empty).
    // `env` ("NAME=value" lines) replaces the environment when given; the
    // sanitizers' option variables of this process are kept unless `env`
    // sets them (a ThreadSanitizer child would otherwise sleep a second at
    // exit, and a timed shutdown would measure that).
    void start(const std::vector<std::string>& argv, int stdout_fd, const std::string& stderr_path,
               const std::optional<std::vector<std::string>>& env = std::nullopt) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_lines;
        std::vector<char*> envp;
        if (env) {
            env_lines = *env;
            for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
                const char* value = std::getenv(name);
                const std::string prefix = std::string(name) + "=";
                bool set = false;
                for (const auto& e : env_lines) set = set || e.rfind(prefix, 0) == 0;
                if (value && !set) env_lines.push_back(prefix + value);
            }
            for (const auto& e : env_lines) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
        }
        int err_fd = stderr_path.empty() ? -1 : open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            dup2(null_fd, 0);
            dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
            dup2(err_fd >= 0 ? err_fd : null_fd, 2);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (env) execve(args[0], args.data(), envp.data());
            else execv(args[0], args.data());
            _exit(127);
        }
        setpgid(pid, pid);
        if (err_fd >= 0) close(err_fd);
        close(null_fd);
        pid_ = pid;
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True while the process has not ended.
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            exit_status_ = status;
            return false;
        }
        return r == 0;
    }
    // The wait status once the process has ended (see running()/stop()).
    std::optional<int> exit_status() const { return exit_status_; }
    void signal(int sig) const {
        if (pid_ > 0) kill(-pid_, sig);
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 300 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            exit_status_ = status;
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};

// Whether a plain (blocking) TCP connection to ip:port succeeds.
inline bool tcp_connects(const std::string& ip, int port) {
    sockaddr_storage ss;
    socklen_t len = socket_address(ip, port, ss);
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    close(fd);
    return ok;
}

// Polls `ready` every 20 ms for up to `seconds`; true as soon as it holds.
inline bool wait_until(const std::function<bool()>& ready, double seconds = 10.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

// A server process of the test's own with a scratch directory (its standard
// error goes to stderr.log there). Derived classes start it in their
// constructor with launch(); it stops when they are destroyed.
class LocalServer {
public:
    const TempDir& dir() const { return dir_; }
    ServerProcess& process() { return process_; }
    void stop() { process_.stop(); }

protected:
    // Starts argv and waits up to `seconds` until `ready` holds. Throws, with
    // the server's standard error, when it does not get there or ends first.
    void launch(const std::vector<std::string>& argv, const std::function<bool()>& ready, double seconds = 10.0) {
        process_.start(argv, -1, dir_.file("stderr.log"));
        if (!wait_until([&] { return ready() || !process_.running(); }, seconds) || !process_.running())
            throw std::runtime_error(argv[0] + " did not start: " + read_text(dir_.file("stderr.log")).substr(0, 2000));
    }
    TempDir dir_;
    ServerProcess process_;
};

// A server listening on a free port of 127.0.0.1.
class LoopbackServer : public LocalServer {
public:
    int port() const { return port_; }

protected:
    // Starts argv and waits until `ready` holds (by default, until the port
    // takes connections).
    void launch(const std::vector<std::string>& argv, std::function<bool()> ready = {}, double seconds = 10.0) {
        if (!ready) ready = [this] { return tcp_connects("127.0.0.1", port_); };
        LocalServer::launch(argv, ready, seconds);
    }
    int port_ = free_port();
};

}  // namespace qv::test
