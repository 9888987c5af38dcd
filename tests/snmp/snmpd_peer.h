#pragma once
// A real snmpd on 127.0.0.1 for the poller's tests: v2c community "tundra"
// and the v3 user mon3 (authPriv, SHA/AES). Started with fork/exec in its own
// process group, it dies with the thread that started it (PR_SET_PDEATHSIG)
// and is stopped by the destructor. `silent_port()` gives a UDP port that is
// bound but never answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/subprocess_utils.h"
#include "support/secret_scan.h"
#include "support/temp_dir.h"

namespace qv::test {

inline constexpr const char* SNMPD_COMMUNITY = "tundra";
inline constexpr const char* SNMPD_V3_USER = "mon3";
inline constexpr const char* SNMPD_AUTH_PASS = "authpass123";
inline constexpr const char* SNMPD_PRIV_PASS = "privpass123";

// A UDP socket bound to a free port on 127.0.0.1 that reads nothing.
class SilentUdpPort {
public:
    SilentUdpPort() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot bind a UDP port");
        port_ = ntohs(a.sin_port);
    }
    ~SilentUdpPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentUdpPort(const SilentUdpPort&) = delete;
    SilentUdpPort& operator=(const SilentUdpPort&) = delete;
    int port() const { return port_; }
    // Closes the socket and hands the port over (free for a moment).
    int release() {
        ::close(fd_);
        fd_ = -1;
        return port_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

class Snmpd {
public:
    // Starts snmpd; `error()` tells why when it did not come up.
    Snmpd() {
        for (const char* secret : {SNMPD_COMMUNITY, SNMPD_AUTH_PASS, SNMPD_PRIV_PASS}) register_secret(secret);
        std::string snmpd = find_program("snmpd", "/usr/sbin:/usr/bin:/sbin:/bin");
        if (snmpd.empty() || find_program("snmpget", "/usr/bin:/bin").empty()) {
            error_ = "snmpd or snmpget is not installed";
            return;
        }
        for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
            port_ = SilentUdpPort().release();
            tmp_.mkdir("p");
            tmp_.write("snmpd.conf", "agentAddress udp:127.0.0.1:" + std::to_string(port_) +
                                         "\n"
                                         "rocommunity tundra 127.0.0.1\n"
                                         "createUser mon3 SHA \"authpass123\" AES \"privpass123\"\n"
                                         "rouser mon3 priv\n"
                                         "sysName testhost\n");
            start({snmpd, "-f", "-C", "-c", tmp_ / "snmpd.conf", "-Lf", tmp_ / "log", "-p", tmp_ / "pid"});
            if (!wait_ready()) stop();
        }
        if (pid_ < 0) error_ = "snmpd did not answer on loopback (see its log)";
    }
    ~Snmpd() { stop(); }
    Snmpd(const Snmpd&) = delete;
    Snmpd& operator=(const Snmpd&) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // A net-snmp tool run against the daemon with v2c, the community given on
    // the command line (the test's own reference reading).
    CommandResult tool(const std::string& program, const std::vector<std::string>& oids) const {
        std::vector<std::string> argv = {program, "-t", "2", "-r", "1", "-On", "-v2c", "-c", SNMPD_COMMUNITY, address()};
        argv.insert(argv.end(), oids.begin(), oids.end());
        RunOptions options;
        options.timeout = 10;
        return run_command(argv, options);
    }

private:
    void start(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_text = {"MIBS=", "SNMP_PERSISTENT_DIR=" + tmp_ / "p",
                                             "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) _exit(127);
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        ::setpgid(pid, pid);
        ::close(null_fd);
        pid_ = pid;
    }

    bool wait_ready() {
        for (int i = 0; i < 50; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::vector<std::string> argv = {"snmpget", "-t", "0.2", "-r", "0", "-On", "-v2c", "-c", SNMPD_COMMUNITY,
                                             address(), "1.3.6.1.2.1.1.5.0"};
            RunOptions options;
            options.timeout = 3;
            if (run_command(argv, options).ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    TempDir tmp_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string error_;
};

}  // namespace qv::test
