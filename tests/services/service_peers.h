#pragma once
// Real servers on loopback for the service collector tests, each started once
// per test program (support/shared_server.h) and stopped by its destructor.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/subprocess_utils.h"
#include "core/text.h"
#include "net/http_client.h"
#include "support/fixtures.h"
#include "support/secret_scan.h"
#include "support/server_process.h"
#include "support/shared_server.h"
#include "support/temp_dir.h"

namespace qv::test {

// Runs a tool to the end and returns its standard output (throws on failure).
inline std::string tool_output(const std::vector<std::string>& argv, double timeout = 20.0) {
    RunOptions options;
    options.timeout = timeout;
    auto r = run_command(argv, options);
    if (!r.ok()) throw std::runtime_error(argv[0] + " failed: " + r.error + r.err);
    return r.out;
}

// Lines of `text` that contain `needle`.
inline size_t count_lines(const std::string& text, const std::string& needle) {
    size_t n = 0, pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        ++n;
        pos += needle.size();
    }
    return n;
}

class RedisServer : public LoopbackServer {
public:
    explicit RedisServer(const std::string& password = "") {
        std::vector<std::string> argv = {"/usr/bin/redis-server", "--bind", "127.0.0.1", "--port",
                                         std::to_string(port_), "--save", "", "--dir", dir_.path()};
        if (!password.empty()) {
            argv.push_back("--requirepass");
            argv.push_back(password);
        }
        launch(argv);
    }
    // redis-cli with the given arguments against this server.
    std::string cli(std::vector<std::string> args, const std::string& password = "") const {
        std::vector<std::string> argv = {"/usr/bin/redis-cli", "-p", std::to_string(port_), "--no-auth-warning"};
        if (!password.empty()) {
            argv.push_back("-a");
            argv.push_back(password);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return tool_output(argv);
    }
};

// nginx serving its stub status at /nginx_status and a 403 at /forbidden.
class NginxServer : public LoopbackServer {
public:
    NginxServer() {
        const std::string t = dir_.path();
        dir_.write("nginx.conf", "daemon off; worker_processes 1; pid " + t + "/nginx.pid; error_log " + t +
                                     "/error.log;\nevents { worker_connections 64; }\nhttp { access_log " + t +
                                     "/access.log;\n client_body_temp_path " + t + "/body; proxy_temp_path " + t +
                                     "/proxy; fastcgi_temp_path " + t + "/fcgi; uwsgi_temp_path " + t +
                                     "/uwsgi; scgi_temp_path " + t + "/scgi;\n server { listen 127.0.0.1:" +
                                     std::to_string(port_) +
                                     "; location = /nginx_status { stub_status; } location = /forbidden { return "
                                     "403; } } }\n");
        launch({"/usr/sbin/nginx", "-c", dir_.file("nginx.conf"), "-p", t});
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
};

// PostgreSQL 15 on 127.0.0.1 (password authentication over TCP, trust over
// its unix socket), logging every session.
class PostgresServer : public LoopbackServer {
public:
    static constexpr const char* BIN = "/usr/lib/postgresql/15/bin/";

    explicit PostgresServer(const std::string& password) {
        const passwd* pw = ::getpwnam("postgres");
        if (!pw || ::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("no postgres account");
        dir_.write("pw", password + "\n");
        tool_output({"runuser", "-u", "postgres", "--", std::string(BIN) + "initdb", "-D", dir_.file("data"), "-U",
                     "postgres", "--pwfile=" + dir_.file("pw"), "--auth-local=trust", "--auth-host=scram-sha-256",
                     "-E", "UTF8", "--locale=C.UTF-8"},
                    120);
        launch({"/usr/sbin/runuser", "-u", "postgres", "--", std::string(BIN) + "postgres", "-D", dir_.file("data"),
                "-c", "listen_addresses=127.0.0.1", "-p", std::to_string(port_), "-k", dir_.path(), "-c",
                "fsync=off", "-c", "log_connections=on", "-c", "logging_collector=off"});
        if (!wait_until([this] {
                try {
                    return trim_view(psql("SELECT 1")) == "1";
                } catch (const std::exception&) {
                    return false;
                }
            }))
            throw std::runtime_error("postgres did not accept queries: " + read_text(dir_.file("stderr.log")));
    }
    // A statement run as postgres over the unix socket, unaligned and tuples only.
    std::string psql(const std::string& sql, const std::string& database = "postgres") const {
        return tool_output({"psql", "-h", dir_.path(), "-p", std::to_string(port_), "-U", "postgres", "-d", database,
                            "-t", "-A", "-c", sql});
    }
    // The server's log (standard error).
    std::string log() const { return read_text(dir_.file("stderr.log")); }
};

// Caddy 2.6 with its admin API on port(), a reverse proxy to one live and one
// dead upstream (traffic has gone through it, so the dead one has failed),
// an internal CA and a TLS site.
class CaddyServer : public LoopbackServer {
public:
    CaddyServer() {
        if (!std::filesystem::exists("/usr/bin/caddy")) throw std::runtime_error("caddy is not installed");
        const std::string t = dir_.path();
        dir_.write("Caddyfile", "{\n\tadmin localhost:" + std::to_string(port_) +
                                    "\n\tskip_install_trust\n\tauto_https disable_redirects\n\tstorage file_system " + t +
                                    "/data\n\tpki {\n\t\tca local {\n\t\t\tname \"Test Local CA\"\n\t\t}\n\t}\n}\n"
                                    "http://127.0.0.1:" + std::to_string(proxy_) +
                                    " {\n\tbind 127.0.0.1\n\treverse_proxy 127.0.0.1:" + std::to_string(live_) +
                                    " 127.0.0.1:1 {\n\t\tfail_duration 30s\n\t}\n}\n"
                                    "http://127.0.0.1:" + std::to_string(live_) +
                                    " {\n\tbind 127.0.0.1\n\trespond \"up\"\n}\n"
                                    "https://localhost:" + std::to_string(tls_) +
                                    " {\n\tbind 127.0.0.1\n\ttls internal\n\trespond \"hello tls\"\n}\n");
        launch({"/usr/bin/env", "HOME=" + t, "XDG_CONFIG_HOME=" + t + "/config", "XDG_DATA_HOME=" + t + "/xdg",
                "/usr/bin/caddy", "run", "--config", t + "/Caddyfile", "--adapter", "caddyfile"},
               [this] {
                   return tcp_connects("127.0.0.1", port_) && tcp_connects("127.0.0.1", proxy_) &&
                          tcp_connects("127.0.0.1", live_) && net::http_get(admin_url() + "/pki/ca/local", 2).status == 200;
               });
        // Traffic through the proxy, so that the dead upstream has failed.
        for (int i = 0; i < 6; ++i) net::http_get("http://127.0.0.1:" + std::to_string(proxy_) + "/", 5);
    }
    std::string admin_url() const { return "http://localhost:" + std::to_string(port_); }
    // The live upstream's port.
    int live_port() const { return live_; }

private:
    int proxy_ = free_port();
    int live_ = free_port();
    int tls_ = free_port();
};

// dockerd on a unix socket of its scratch directory, with two running
// containers (qv-one, qv-two) of an imported static binary that keeps about
// a tenth of a CPU busy. Needs root, overlay and cgroups.
class DockerServer : public LocalServer {
public:
    DockerServer() {
        for (const char* tool : {"/usr/sbin/dockerd", "/usr/bin/docker", "/usr/bin/gcc"})
            if (!std::filesystem::exists(tool)) throw std::runtime_error(std::string(tool) + " is not installed");
        if (::geteuid() != 0) throw std::runtime_error("not root");
        const std::string t = dir_.path();
        launch({"/usr/sbin/dockerd", "--data-root", t + "/data", "--exec-root", t + "/exec", "--pidfile", t + "/pid",
                "-H", socket_url(), "--bridge=none", "--iptables=false"},
               [this] { return cli_ok({"version"}); }, 20);
        dir_.write("busy.c",
                   "#include <unistd.h>\nint main(void){volatile unsigned long x=0;for(;;){for(unsigned long "
                   "i=0;i<3000000UL;i++)x+=i;usleep(20000);}}\n");
        dir_.mkdir("rootfs");
        tool_output({"/usr/bin/gcc", "-static", "-O1", "-o", t + "/rootfs/busy", t + "/busy.c"}, 60);
        // docker import from a tar stream: tar's output piped by hand.
        tool_output({"tar", "-C", t + "/rootfs", "-cf", t + "/rootfs.tar", "."});
        cli({"import", t + "/rootfs.tar", "testimg:1"});
        for (const char* name : {"qv-one", "qv-two"})
            cli({"run", "-d", "--network", "none", "--name", name, "testimg:1", "/busy"});
    }
    ~DockerServer() { stop(); }
    DockerServer(const DockerServer&) = delete;
    DockerServer& operator=(const DockerServer&) = delete;

    // Removes the containers and stops the daemon.
    void stop() {
        if (!process_.running()) return;
        cli_ok({"rm", "-f", "qv-one", "qv-two"});
        process_.stop();
    }
    std::string socket_url() const { return "unix://" + dir_.path() + "/docker.sock"; }
    // The docker client against this daemon: its output (throws on failure),
    // or whether it succeeded.
    std::string cli(std::vector<std::string> args) const { return tool_output(argv(std::move(args)), 60); }
    bool cli_ok(std::vector<std::string> args) const {
        RunOptions o;
        o.timeout = 20;
        return run_command(argv(std::move(args)), o).ok();
    }

private:
    std::vector<std::string> argv(std::vector<std::string> args) const {
        args.insert(args.begin(), {"/usr/bin/docker", "-H", socket_url()});
        return args;
    }
};

// fail2ban-server with the jails sshd and recidive, two addresses banned in
// sshd (IPv4 and IPv6) and one failure seen, all files in its scratch
// directory (banning through the dummy action).
class Fail2banServer : public LocalServer {
public:
    Fail2banServer() {
        if (!std::filesystem::exists("/usr/bin/fail2ban-server") || !std::filesystem::exists("/etc/fail2ban"))
            throw std::runtime_error("fail2ban is not installed");
        const std::string t = dir_.path();
        std::filesystem::copy("/etc/fail2ban", conf(), std::filesystem::copy_options::recursive);
        for (const auto& entry : std::filesystem::directory_iterator(conf() + "/jail.d"))
            std::filesystem::remove_all(entry.path());
        dir_.write("conf/fail2ban.local", "[Definition]\nlogtarget = " + t + "/fail2ban.log\nsocket = " + t +
                                              "/f2b.sock\npidfile = " + t + "/f2b.pid\ndbfile = " + t +
                                              "/f2b.sqlite3\n");
        dir_.write("conf/jail.local", "[DEFAULT]\nbackend = polling\nbanaction = dummy[target=" + t +
                                          "/dummy.bans]\nbanaction_allports = dummy[target=" + t +
                                          "/dummy.bans]\n[sshd]\nenabled = true\nlogpath = " + t +
                                          "/auth.log\nmaxretry = 3\n[recidive]\nenabled = true\nlogpath = " + t +
                                          "/fail2ban.log\n");
        dir_.write("auth.log", "");
        dir_.write("fail2ban.log", "");
        launch({"/usr/bin/fail2ban-server", "-f", "-x", "-c", conf()},
               [this] { return std::filesystem::exists(dir_.file("f2b.sock")); }, 15);
        if (!wait_until([this] { return count_lines(own({"status"}), "sshd") > 0; }, 15))
            throw std::runtime_error("jails did not start: " + read_text(dir_.file("stderr.log")).substr(0, 2000));
        own({"set", "sshd", "banip", "192.0.2.1", "2001:db8::7"});
        // A failure of now (older lines are outside the jail's find time).
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", std::localtime(&now));
        std::ofstream(t + "/auth.log", std::ios::app)
            << stamp << " host sshd[123]: Failed password for root from 198.51.100.9 port 22 ssh2\n";
        if (!wait_until([this] { return count_lines(own({"status", "sshd"}), "Currently failed:\t1") > 0; }, 15))
            throw std::runtime_error("the failure was not seen");
    }
    ~Fail2banServer() { stop(); }
    Fail2banServer(const Fail2banServer&) = delete;
    Fail2banServer& operator=(const Fail2banServer&) = delete;

    // Stops the server as its client does; the files stay.
    void stop() {
        if (!process_.running()) return;
        RunOptions o;
        o.timeout = 15;
        run_command({"/usr/bin/fail2ban-client", "-c", conf(), "stop"}, o);
        wait_until([this] { return !process_.running(); }, 5);
        process_.stop();
    }
    // The configuration directory.
    std::string conf() const { return dir_.file("conf"); }
    // fail2ban-client against this server.
    std::string own(const std::vector<std::string>& args, double timeout = 20) const {
        std::vector<std::string> argv = {"/usr/bin/fail2ban-client", "-c", conf()};
        argv.insert(argv.end(), args.begin(), args.end());
        return tool_output(argv, timeout);
    }
};

}  // namespace qv::test
