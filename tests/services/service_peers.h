#pragma once
// Real servers on loopback for the service collector tests, each started once
// per test program (support/shared_server.h) and stopped by its destructor.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/subprocess_utils.h"
#include "core/text.h"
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

}  // namespace qv::test
