#pragma once
// A real snmpd on 127.0.0.1 for the poller's tests: v2c community "tundra"
// and the v3 user mon3 (authPriv, SHA/AES), a ServerProcess stopped by the
// destructor (support/shared_server.h starts it once per test program).
// SilentUdpPort gives a UDP port that is bound but never answers.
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
#include "support/fixtures.h"
#include "support/secret_scan.h"
#include "support/server_process.h"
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
    // Starts snmpd and waits until it answers; throws with the reason when it
    // does not come up.
    Snmpd() {
        for (const char* secret : {SNMPD_COMMUNITY, SNMPD_AUTH_PASS, SNMPD_PRIV_PASS}) register_secret(secret);
        std::string snmpd = find_program("snmpd", "/usr/sbin:/usr/bin:/sbin:/bin");
        if (snmpd.empty() || find_program("snmpget", "/usr/bin:/bin").empty())
            throw std::runtime_error("snmpd or snmpget is not installed");
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = SilentUdpPort().release();
            tmp_.mkdir("p");
            tmp_.write("snmpd.conf", "agentAddress udp:127.0.0.1:" + std::to_string(port_) +
                                         "\n"
                                         "rocommunity tundra 127.0.0.1\n"
                                         "createUser mon3 SHA \"authpass123\" AES \"privpass123\"\n"
                                         "rouser mon3 priv\n"
                                         "sysName testhost\n");
            process_.start({snmpd, "-f", "-C", "-c", tmp_ / "snmpd.conf", "-Lf", tmp_ / "log", "-p", tmp_ / "pid"}, -1,
                           "",
                           std::vector<std::string>{"MIBS=", "SNMP_PERSISTENT_DIR=" + tmp_ / "p",
                                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
            if (wait_until([this] { return !process_.running() || answers(); }, 6.0) && process_.running()) return;
            process_.stop();  // port taken in the meantime, or a start failure: try again
        }
        throw std::runtime_error("snmpd did not answer on loopback: " + read_text(tmp_ / "log"));
    }
    Snmpd(const Snmpd&) = delete;
    Snmpd& operator=(const Snmpd&) = delete;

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
    bool answers() const {
        std::vector<std::string> argv = {"snmpget", "-t", "0.2", "-r", "0", "-On", "-v2c", "-c", SNMPD_COMMUNITY,
                                         address(), "1.3.6.1.2.1.1.5.0"};
        RunOptions options;
        options.timeout = 3;
        return run_command(argv, options).ok();
    }

    TempDir tmp_;
    int port_ = 0;
    ServerProcess process_;
};

}  // namespace qv::test
