#pragma once
// Real peers on loopback for the upload tests (and for any other test that
// needs a name server or an API to talk to):
//   make_test_ca() a throw-away CA and a server certificate signed by it
//   Dnsmasq        dnsmasq on 127.0.0.1 and ::1 answering for *.test names
//   ScopedDnsServers  points DnsResolver at a name server for one scope
//   DevApi         quorvanta-dev-api started from the build directory
// The servers run as support/server_process.h's ServerProcess and are stopped
// by their destructors; support/shared_server.h starts one once per program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "net/dns_resolver.h"
#include "support/fixtures.h"
#include "support/secret_scan.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

#ifndef QV_BINARY_DIR
#error "QV_BINARY_DIR must name the build directory"
#endif

namespace qv::test {

// ---------------------------------------------------------------------------
// Certificates

struct TestCa {
    std::string ca_pem;      // CA certificate (the trust anchor for clients)
    std::string server_pem;  // server certificate signed by the CA
    std::string server_key;  // its private key
};

namespace detail {

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

inline void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) throw std::runtime_error("bad certificate extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

inline X509Ptr new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quorvanta tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

inline void write_pem_cert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f || !PEM_write_X509(f, cert)) throw std::runtime_error("cannot write " + path);
    std::fclose(f);
}

inline std::string san_entry(const std::string& name) {
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
    return (ip ? "IP:" : "DNS:") + name;
}

}  // namespace detail

// Creates ca.pem, server.pem and server.key in `dir`: a fresh CA and a server
// certificate for `server_names` (host names and/or IP addresses, all in the
// subject alternative names; the first one is also the common name).
inline TestCa make_test_ca(const std::string& dir, const std::vector<std::string>& server_names) {
    using namespace detail;
    if (server_names.empty()) throw std::invalid_argument("make_test_ca needs at least one name");
    PkeyPtr ca_key(EVP_EC_gen("P-256"));
    PkeyPtr srv_key(EVP_EC_gen("P-256"));
    if (!ca_key || !srv_key) throw std::runtime_error("key generation failed");

    X509Ptr ca = new_cert(ca_key.get(), "quorvanta test CA", 1);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    if (!X509_sign(ca.get(), ca_key.get(), EVP_sha256())) throw std::runtime_error("signing the CA failed");

    X509Ptr srv = new_cert(srv_key.get(), server_names.front(), 2);
    X509_set_issuer_name(srv.get(), X509_get_subject_name(ca.get()));
    std::string san;
    for (const auto& n : server_names) {
        if (!san.empty()) san += ',';
        san += san_entry(n);
    }
    add_ext(srv.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
    add_ext(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(srv.get(), ca.get(), NID_subject_alt_name, san);
    add_ext(srv.get(), ca.get(), NID_subject_key_identifier, "hash");
    add_ext(srv.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (!X509_sign(srv.get(), ca_key.get(), EVP_sha256())) throw std::runtime_error("signing the server certificate failed");

    TestCa out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    write_pem_cert(out.ca_pem, ca.get());
    write_pem_cert(out.server_pem, srv.get());
    int fd = open(out.server_key.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f || !PEM_write_PrivateKey(f, srv_key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        throw std::runtime_error("cannot write " + out.server_key);
    std::fclose(f);
    return out;
}

// ---------------------------------------------------------------------------
// dnsmasq

// dnsmasq on a free port of 127.0.0.1 and ::1, without upstream servers:
// names under .test that the records do not name are NXDOMAIN. The default
// records give api.test the addresses 127.0.0.1 and ::1; pass other lines
// ("address=/x.test/192.0.2.1", ...) to replace them. dnsmasq follows a
// "cname=" only to names it holds as records of its own ("host-record=").
class Dnsmasq {
public:
    static std::vector<std::string> default_records() {
        return {"address=/api.test/127.0.0.1", "address=/api.test/::1"};
    }

    // `listen`: the addresses to serve on; `port` 0 picks a free one.
    explicit Dnsmasq(std::vector<std::string> records = default_records(),
                     std::vector<std::string> listen = {"127.0.0.1", "::1"}, int port = 0)
        : listen_(std::move(listen)) {
        const char* bin = "/usr/sbin/dnsmasq";
        if (access(bin, X_OK) != 0) throw std::runtime_error("dnsmasq is not installed (scripts/install-deps.sh)");
        std::string addresses;
        for (const auto& a : listen_) addresses += (addresses.empty() ? "" : ",") + a;
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = port ? port : free_port();
            std::ostringstream conf;
            conf << "port=" << port_ << "\n"
                 << "listen-address=" << addresses << "\n"
                 << "bind-interfaces\n"
                 << "no-resolv\n"
                 << "no-hosts\n"
                 << "local=/test/\n"
                 << "log-facility=" << dir_.file("dnsmasq.log") << "\n";
            for (const auto& r : records) conf << r << "\n";
            std::string conf_path = dir_.write("dnsmasq.conf", conf.str());
            std::vector<std::string> argv{bin, "-k", "-C", conf_path, "--pid-file=" + dir_.file("dnsmasq.pid")};
            if (geteuid() == 0) argv.push_back("--user=root");  // no switch to "nobody", who could not read dir_
            proc_.start(argv, -1, dir_.file("dnsmasq.err"));
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < until && proc_.running()) {
                bool up = true;
                for (const auto& a : listen_) up = up && tcp_connects(a, port_);
                if (up) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            proc_.stop();  // port taken in the meantime, or a start failure: try again
            if (port) break;
        }
        throw std::runtime_error("dnsmasq did not start: " + read_text(dir_.file("dnsmasq.err")) +
                                 read_text(dir_.file("dnsmasq.log")));
    }

    int port() const { return port_; }
    // The server list for DnsResolver::set_servers.
    std::string servers() const {
        std::string out;
        for (const auto& a : listen_) {
            if (!out.empty()) out += ",";
            out += (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(port_);
        }
        return out;
    }
    void stop() { proc_.stop(); }

private:
    TempDir dir_;
    std::vector<std::string> listen_;
    int port_ = 0;
    ServerProcess proc_;
};

// Makes every DnsResolver query `servers` (DnsResolver::set_servers) for the
// lifetime of the object, optionally with a resolver configuration file too.
class ScopedDnsServers {
public:
    explicit ScopedDnsServers(const std::string& servers, const std::string& resolv_conf = "") {
        net::DnsResolver::set_servers(servers);
        if (!resolv_conf.empty()) net::DnsResolver::set_resolv_conf(resolv_conf);
    }
    ~ScopedDnsServers() {
        net::DnsResolver::set_servers("");
        net::DnsResolver::set_resolv_conf("");
    }
    ScopedDnsServers(const ScopedDnsServers&) = delete;
    ScopedDnsServers& operator=(const ScopedDnsServers&) = delete;
};

// ---------------------------------------------------------------------------
// Development API server

struct DevApiOptions {
    std::string listen = "127.0.0.1";          // or "::1"
    int port = 0;                              // 0: any free port
    std::string token = "test-token";          // bearer token accepted
    std::string host_token;                    // handed out in /collect replies when set
    std::optional<Json> config;                // `config` answered (server default when unset)
    std::string tls_cert, tls_key;             // HTTPS when both are set
    std::string fault;                         // see tools/dev_api/README.md
    int fault_count = -1;                      // fault only the first N requests (-1: all)
    double max_seconds = 600;                  // the server stops by itself after this long
    std::vector<std::string> extra_args;
};

inline std::string dev_api_binary() { return std::string(QV_BINARY_DIR) + "/quorvanta-dev-api"; }

class DevApi {
public:
    explicit DevApi(DevApiOptions o = {}) : options_(std::move(o)) {
        register_secret(options_.token);
        register_secret(options_.host_token);
        std::string bin = dev_api_binary();
        if (access(bin.c_str(), X_OK) != 0)
            throw std::runtime_error(bin + " is missing: build the quorvanta-dev-api target first");
        std::vector<std::string> argv{bin, "--listen", options_.listen, "--port", std::to_string(options_.port),
                                      "--token-file", dir_.write("token", options_.token), "--log", log_path(),
                                      "--max-seconds", std::to_string(options_.max_seconds)};
        if (options_.config) {
            argv.insert(argv.end(), {"--config", config_path()});
            set_config(*options_.config);
        }
        if (!options_.host_token.empty()) argv.insert(argv.end(), {"--host-token", options_.host_token});
        if (!options_.tls_cert.empty()) argv.insert(argv.end(), {"--tls-cert", options_.tls_cert, "--tls-key", options_.tls_key});
        if (!options_.fault.empty()) {
            argv.insert(argv.end(), {"--fault", options_.fault});
            if (options_.fault_count >= 0) argv.insert(argv.end(), {"--fault-count", std::to_string(options_.fault_count)});
        }
        argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());

        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        proc_.start(argv, fds[1], stderr_path());
        close(fds[1]);
        out_fd_ = fds[0];

        // Wait for "listening on PORT".
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{out_fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        const std::string prefix = "listening on ";
        if (got.rfind(prefix, 0) != 0)
            throw std::runtime_error("quorvanta-dev-api did not start: " + got + read_text(stderr_path()));
        port_ = std::stoi(got.substr(prefix.size()));
    }
    ~DevApi() {
        proc_.stop();
        if (out_fd_ >= 0) close(out_fd_);
    }
    DevApi(const DevApi&) = delete;
    DevApi& operator=(const DevApi&) = delete;

    int port() const { return port_; }
    const DevApiOptions& options() const { return options_; }
    std::string log_path() const { return dir_.file("requests.jsonl"); }
    std::string config_path() const { return dir_.file("config.json"); }
    std::string stderr_path() const { return dir_.file("dev-api.err"); }
    ServerProcess& process() { return proc_; }

    // Replaces the configuration answered from the next request on (the
    // server reads its configuration file for every request). Only when the
    // server was started with a configuration.
    void set_config(const Json& config) const {
        std::string tmp = dir_.write("config.json.tmp", config.dump(2));
        std::filesystem::rename(tmp, config_path());
    }

    // The requests recorded so far, one object per request, in arrival order.
    std::vector<Json> records() const {
        std::vector<Json> out;
        std::istringstream in(read_text(log_path()));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }

private:
    DevApiOptions options_;
    TempDir dir_;
    ServerProcess proc_;
    int out_fd_ = -1;
    int port_ = 0;
};

}  // namespace qv::test
