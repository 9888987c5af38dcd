// quorvanta-bench --loop N: what a user pays for the service loop as a whole.
//
// Pass 1, the real loop: the Agent class as it runs as a service (its
// collection step, the queue, which serialises and compresses each sample,
// and the Synchronizer's uploader thread) against a quorvanta-dev-api started
// on loopback with a configuration of the host groups and the given interval.
// Per cycle (between the starts of two collections) it records the process's
// CPU time, the main thread's CPU time and the collection step's CPU time:
//   collection             = the collection step (main thread)
//   serialise+compress     = the rest of the main thread's cycle (queue put:
//                            JSON text and gzip, plus the loop's own steps)
//   transfer               = every other thread (the uploader: request,
//                            reply, configuration hand-over)
// Pass 2, step by step: the same functions called one after the other on this
// thread (collection step, JSON text, gzip, Synchronizer::send_queued) so that
// serialisation and compression are told apart.
// Pass 2 also splits one upload into its steps (name look-up, TCP connect,
// TLS handshake, request and reply, and building the trust store from the
// CA bundle, which every request paid before the store was shared), and
// measures the floor of collection: only opening, reading and closing the
// files one collection opened (file_floor.h), no parsing. The floor is read
// after the upload in every cycle and, every other cycle, also first after
// the interval's sleep, where the collection runs (its collection is then
// not counted): both figures are printed.
//
// With --tls the loop is measured twice, each in a child process of its own:
// the loopback path (plain HTTP to localhost, as above) and the production
// path: the dev API serves HTTPS with a certificate of a throw-away CA under
// the name api.test; the agent looks that name up through a dnsmasq on
// 127.0.0.53 named in /etc/resolv.conf, and trusts the CA through the system
// trust store (/etc/ssl/certs/ca-certificates.crt, plus the agent's own
// bundle file when one is installed). The production child runs in a private
// mount namespace (root only) where both files are bind-mounted copies: the
// host's files are not changed.
// Then, in the same run, psutil doing the same collection + JSON + gzip
// (bench/psutil_cycle.py) and default node_exporter scrapes when the program
// is installed (it is optional: prometheus-node-exporter).
#include "loop_mode.h"
#include "server.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "agent/agent.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/json.h"
#include "build_config.h"
#include "core/subprocess_utils.h"
#include "file_floor.h"
#include "load.h"
#include "net/dns_resolver.h"
#include "net/gzip.h"
#include "net/http_client.h"
#include "net/system_resolver.h"
#include "net/tcp_connect.h"
#include "net/trust_store.h"
#include "upload/synchronizer.h"

namespace qv::bench {

std::string self_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

namespace {

constexpr const char* BENCH_TOKEN = "bench-token";
const char* const HOST_GROUPS[] = {"cpu", "memory", "network", "partitions", "io",
                                   "processes", "ports", "temperatures", "fans"};

double cpu_clock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double process_cpu() { return cpu_clock(CLOCK_PROCESS_CPUTIME_ID); }
// Minor page faults of the process so far (fresh pages the kernel had to
// find and zero): a figure that, unlike CPU time, does not move with the
// machine's load.
double page_faults() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_minflt);
}
double thread_cpu() { return cpu_clock(CLOCK_THREAD_CPUTIME_ID); }

double mean(const std::vector<double>& v) {
    return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
std::vector<double> tail_from(const std::vector<double>& v, size_t from) {
    return from < v.size() ? std::vector<double>(v.begin() + static_cast<long>(from), v.end()) : std::vector<double>{};
}

struct Memory {
    long rss_kib = 0;
    long anon_kib = 0;
};

// VmRSS and RssAnon of /proc/<pid>/status ("self" for this process).
Memory memory_of(const std::string& pid) {
    Memory m;
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = std::atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) m.anon_kib = std::atol(line.c_str() + 8);
    }
    return m;
}

// utime + stime of /proc/<pid>/stat in seconds.
double process_cpu_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15) ticks += std::atof(f.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

size_t host_processes() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        n += !name.empty() && std::all_of(name.begin(), name.end(), ::isdigit) ? 1 : 0;
    }
    return n;
}

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qv-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() { qv::run_command({"/bin/rm", "-rf", "--", path_}); }
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The agent as it runs as a service, with its collection step timed and the
// loop ended after the wanted number of cycles.
class MeasuredAgent : public Agent {
public:
    explicit MeasuredAgent(int cycles, int warmup) : cycles_(cycles), warmup_(warmup) {}

    // One cycle = from the start of a collection to the start of the next;
    // the loop stops at the start of the (cycles+1)-th.
    std::vector<double> cycle_process, cycle_main, collection, cycle_faults;
    Memory after_warmup, at_end;
    std::vector<long> anon_trace;  // RssAnon (KiB) at every cycle

    void collect_once(const Json& config, Json& sample) { Agent::collect(config, sample); }

protected:
    void collect(const Json& config, Json& sample) override {
        const double p = process_cpu(), t = thread_cpu();
        if (started_ > 0) {
            cycle_process.push_back(p - last_process_);
            cycle_main.push_back(t - last_main_);
            cycle_faults.push_back(page_faults() - last_faults_);
        }
        // The memory readings are the bench's own work: left out of the
        // next cycle's figures by starting it after them.
        const Memory now = memory_of("self");
        if (started_ > 0) anon_trace.push_back(now.anon_kib);
        if (started_ == warmup_) after_warmup = now;
        if (started_ == cycles_) {
            at_end = now;
            exit_event.set();
            return;
        }
        ++started_;
        last_faults_ = page_faults();
        last_process_ = process_cpu();
        last_main_ = thread_cpu();
        Agent::collect(config, sample);
        collection.push_back(thread_cpu() - last_main_);
    }

private:
    int cycles_;
    int warmup_;
    int started_ = 0;
    double last_process_ = 0, last_main_ = 0, last_faults_ = 0;
};

size_t count_lines_with(const std::string& path, const std::string& needle) {
    std::ifstream in(path);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

double ms(double seconds) { return seconds * 1000.0; }

// --- the production path ---------------------------------------------------

constexpr const char* API_NAME = "api.test";
constexpr const char* NAME_SERVER = "127.0.0.53";

bool run_ok(const std::vector<std::string>& argv) {
    auto r = run_command(argv);
    if (!r.ok()) std::fprintf(stderr, "%s failed: %s %s\n", argv[0].c_str(), r.error.c_str(), r.err.c_str());
    return r.ok();
}

// A private mount namespace for this process and the threads and children
// it starts from now on: mounts made later are seen by nobody else.
bool enter_private_mounts() {
    if (::unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWNS): %s (the production path needs root)\n", std::strerror(errno));
        return false;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "making / private: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

bool bind_over(const std::string& source, const std::string& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) return true;
    std::fprintf(stderr, "bind-mounting %s over %s: %s\n", source.c_str(), target.c_str(), std::strerror(errno));
    return false;
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the production path runs against, set up in the private namespace.
struct ProductionSetup {
    std::string cert, key;                 // the API's certificate (for api.test) and key
    std::string trust_route;               // which bundle files carry the test CA
    std::unique_ptr<Server> dnsmasq;
};

std::optional<ProductionSetup> set_up_production(const TempDir& dir) {
    ProductionSetup p;
    const std::string d = dir.path();
    const std::string openssl = "/usr/bin/openssl";
    dir.write("ext.cnf", std::string("subjectAltName=DNS:") + API_NAME +
                             "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    p.cert = d + "/server.pem";
    p.key = d + "/server.key";
    if (!run_ok({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=quorvanta bench CA"}) ||
        !run_ok({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", p.key,
                 "-out", d + "/server.csr", "-subj", std::string("/CN=") + API_NAME}) ||
        !run_ok({openssl, "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                 "-CAcreateserial", "-out", p.cert, "-days", "2", "-extfile", d + "/ext.cnf"}))
        return std::nullopt;
    const std::string ca = read_whole(d + "/ca.pem");

    // The system trust store with the test CA added, and the agent's own
    // bundle likewise when one is installed.
    const std::string system_copy = dir.write("system-bundle.pem", read_whole(net::SYSTEM_CA_BUNDLE) + ca);
    if (!bind_over(system_copy, net::SYSTEM_CA_BUNDLE)) return std::nullopt;
    p.trust_route = std::string("system trust store ") + net::SYSTEM_CA_BUNDLE;
    if (::access(QV_CA_BUNDLE_PATH, R_OK) == 0) {
        const std::string own_copy = dir.write("agent-bundle.pem", read_whole(QV_CA_BUNDLE_PATH) + ca);
        if (!bind_over(own_copy, QV_CA_BUNDLE_PATH)) return std::nullopt;
        p.trust_route += std::string(" and the agent's bundle ") + QV_CA_BUNDLE_PATH;
    } else {
        p.trust_route += std::string(" (no agent bundle at ") + QV_CA_BUNDLE_PATH + ")";
    }

    dir.write("dnsmasq.conf", std::string("port=53\nlisten-address=") + NAME_SERVER +
                                  "\nbind-interfaces\nno-resolv\nno-hosts\nlocal=/test/\naddress=/" + API_NAME +
                                  "/127.0.0.1\n");
    p.dnsmasq = std::make_unique<Server>(std::vector<std::string>{"/usr/sbin/dnsmasq", "-k", "-C", d + "/dnsmasq.conf",
                                                                  "--pid-file=" + d + "/dnsmasq.pid", "--user=root"},
                                         false);
    const std::string resolv = dir.write("resolv.conf", std::string("nameserver ") + NAME_SERVER + "\n");
    if (!bind_over(resolv, "/etc/resolv.conf")) return std::nullopt;
    for (int i = 0; i < 50; ++i) {
        auto found = net::DnsResolver(API_NAME).resolve("A", 1.0);
        if (found && !found->empty()) return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "dnsmasq on %s did not answer for %s\n", NAME_SERVER, API_NAME);
    return std::nullopt;
}

// One upload cut into its steps (CPU of this thread).
struct Steps {
    std::vector<double> lookup, connect, handshake, request, store_build, store_shared;
    // The same request by a bare OpenSSL client (production path only).
    std::vector<double> bare_handshake, bare_request;
};

// The floor of an HTTPS request here: a bare OpenSSL client that keeps one
// context for every connection (no new context per connection, as libcurl
// makes) and resumes its last session, verifying against the shared trust
// store, and sends the same request with the same headers. Adds its
// handshake's and its request's CPU (this thread) to `s`.
void measure_bare_tls(Steps& s, const sockaddr_in& address, int port, const net::HttpRequest& r) {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        X509_STORE* store = net::shared_trust_store("").acquire();
        SSL_CTX_set_cert_store(c, store);  // takes the reference
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT);
        return c;
    }();
    static SSL_SESSION* session = nullptr;
    auto c = net::tcp_connect(reinterpret_cast<const sockaddr&>(address), sizeof address,
                              std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (c.fd < 0) return;
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);  // connected without blocking
    const double t0 = thread_cpu();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c.fd);
    SSL_set_tlsext_host_name(ssl, API_NAME);
    SSL_set1_host(ssl, API_NAME);
    if (session) SSL_set_session(ssl, session);
    bool ok = SSL_connect(ssl) == 1;
    const double t1 = thread_cpu();
    if (ok) {
        std::string head = "POST /collect HTTP/1.1\r\nHost: " + std::string(API_NAME) + ":" + std::to_string(port) +
                           "\r\nAccept: */*\r\nConnection: close\r\nContent-Length: " + std::to_string(r.body.size()) +
                           "\r\n";
        for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
        head += "\r\n";
        const std::string request = head + r.body;
        ok = SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
        char buf[16384];
        size_t got = 0;
        int n = 0;
        while (ok && (n = SSL_read(ssl, buf, sizeof buf)) > 0) got += static_cast<size_t>(n);
        ok = ok && got > 0;
        if (SSL_SESSION* fresh = SSL_get1_session(ssl)) {
            if (session) SSL_SESSION_free(session);
            session = fresh;
        }
        SSL_shutdown(ssl);
    }
    const double t2 = thread_cpu();
    SSL_free(ssl);
    ::close(c.fd);
    if (!ok) {
        std::fprintf(stderr, "bare TLS request failed\n");
        return;
    }
    s.bare_handshake.push_back(t1 - t0);
    s.bare_request.push_back(t2 - t1);
}

void measure_steps(Steps& s, bool production, int port, const std::string& body) {
    const std::string host = production ? API_NAME : "localhost";
    double t0 = thread_cpu();
    std::string address;
    if (production) {
        auto found = net::DnsResolver(host).resolve("A", 5.0);
        if (found && !found->empty()) address = found->front();
    } else {
        std::string error;
        auto found = net::system_resolve(host, error);
        if (found)
            for (const auto& a : *found)
                if (a.find(':') == std::string::npos) address = a;
    }
    double t1 = thread_cpu();
    if (address.empty()) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    auto c = net::tcp_connect(reinterpret_cast<const sockaddr&>(a), sizeof a,
                              std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (c.fd >= 0) ::close(c.fd);
    double t2 = thread_cpu();

    net::HttpRequest r;
    r.method = "POST";
    r.url = (production ? "https://" : "http://") + host + ":" + std::to_string(port) + "/collect";
    r.pinned_address = address;
    r.ip_version = 4;
    r.body = body;
    r.headers = {{"Authorization", std::string("Bearer ") + BENCH_TOKEN},
                 {"Content-Type", "application/json"},
                 {"Content-Encoding", "gzip"}};
    double connected = 0;
    r.on_connected = [&connected] { connected = thread_cpu(); };
    double t3 = thread_cpu();
    auto reply = net::http_request(r);
    double t4 = thread_cpu();
    if (!reply.ok || connected == 0) {
        std::fprintf(stderr, "step-by-step request failed: %s\n", reply.error.c_str());
        return;
    }
    s.lookup.push_back(t1 - t0);
    s.connect.push_back(t2 - t1);
    // Until the connection is up: libcurl's set-up, the connect and (HTTPS) the handshake.
    s.handshake.push_back(std::max(0.0, (connected - t3) - (t2 - t1)));
    s.request.push_back(t4 - connected);

    double t5 = thread_cpu();
    if (production) {
        net::TrustStore fresh(net::SYSTEM_CA_BUNDLE);
        X509_STORE_free(fresh.acquire());
    }
    double t6 = thread_cpu();
    if (production) X509_STORE_free(net::shared_trust_store("").acquire());
    double t7 = thread_cpu();
    s.store_build.push_back(t6 - t5);
    s.store_shared.push_back(t7 - t6);
    if (production) measure_bare_tls(s, a, port, r);
}

// The figures of one path, printed as they come.
Json measure_path(const LoopBenchOptions& o, bool production) {
    const int split_cycles = o.split_cycles > 0 ? o.split_cycles : o.cycles;
    const int warmup = std::min(o.warmup, o.cycles - 1);
    TempDir dir;

    std::optional<ProductionSetup> prod;
    if (production) {
        prod = set_up_production(dir);
        if (!prod) return Json();
    }

    Json config = Json::object();
    config["enabled"] = true;
    config["interval"] = o.interval;
    config["request_options"] = {{"timeout", 5}, {"retry", 3}, {"retry_interval", 5}};
    for (const char* g : HOST_GROUPS) config[g] = true;
    const std::string config_path = dir.write("config.json", config.dump());
    const std::string token_path = dir.write("token", BENCH_TOKEN);
    const std::string request_log = dir.path() + "/requests.jsonl";
    const std::string dev_api_bin = o.dev_api.empty() ? self_dir() + "/quorvanta-dev-api" : o.dev_api;
    if (::access(dev_api_bin.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s is missing: build the quorvanta-dev-api target\n", dev_api_bin.c_str());
        return Json();
    }
    const double limit = o.interval * (o.cycles + split_cycles) * 3 + 600;
    std::vector<std::string> api_argv = {dev_api_bin, "--port", "0", "--token-file", token_path, "--config", config_path,
                                         "--log", request_log, "--log-summary", "--max-seconds",
                                         std::to_string(static_cast<long>(limit))};
    if (production) api_argv.insert(api_argv.end(), {"--tls-cert", prod->cert, "--tls-key", prod->key});
    Server api(api_argv, true);
    const std::string prefix = "listening on ";
    if (api.first_line().rfind(prefix, 0) != 0) {
        std::fprintf(stderr, "quorvanta-dev-api did not start\n");
        return Json();
    }
    const int port = std::atoi(api.first_line().c_str() + prefix.size());
    const std::string api_url = std::string(production ? API_NAME : "localhost") + ":" + std::to_string(port);

    const std::string conf_dir = dir.path() + "/conf";
    ::mkdir(conf_dir.c_str(), 0700);
    dir.write("conf/TOKEN", BENCH_TOKEN);
    ::setenv("CONFIG_DIR", conf_dir.c_str(), 1);
    ::setenv("API_URL", api_url.c_str(), 1);
    set_config_dir(conf_dir);
    set_log_level("info");
    // The agent's own lines (banner, start-up) go to standard error, the
    // figures to standard output.
    set_log_sink([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    });

    // Pass 1: the real loop.
    const Memory before_agent = memory_of("self");
    // The capability banner goes to standard output: send it to standard
    // error with the agent's other lines.
    std::fflush(stdout);
    const int saved_stdout = ::dup(1);
    ::dup2(2, 1);
    MeasuredAgent agent(o.cycles, warmup);
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    const int loop_status = agent.run();
    // The loop was ended through the exit request; the passes below must not
    // see it (every request would end at once as "Cancelled").
    exit_event.clear();
    const size_t received = count_lines_with(request_log, "\"/collect\"");
    const size_t hosts = host_processes();

    const auto cyc_process = tail_from(agent.cycle_process, static_cast<size_t>(warmup));
    const auto cyc_main = tail_from(agent.cycle_main, static_cast<size_t>(warmup));
    const auto cyc_collect = tail_from(agent.collection, static_cast<size_t>(warmup));
    const double loop_faults = mean(tail_from(agent.cycle_faults, static_cast<size_t>(warmup)));
    const double loop_total = mean(cyc_process), loop_main = mean(cyc_main), loop_collect = mean(cyc_collect);
    long anon_min = LONG_MAX, anon_max = 0;
    for (size_t i = static_cast<size_t>(warmup); i < agent.anon_trace.size(); ++i) {
        anon_min = std::min(anon_min, agent.anon_trace[i]);
        anon_max = std::max(anon_max, agent.anon_trace[i]);
    }
    if (anon_min == LONG_MAX) anon_min = 0;

    // Pass 2: the same steps one by one on this thread (the uploader thread
    // has ended; a Synchronizer that is not started does the transfer).
    SynchronizationQueue unused_queue{1};
    SynchronizerOptions sync_options;
    sync_options.api_url = api_url;
    sync_options.token_path = conf_dir + "/TOKEN";
    Synchronizer sync(BENCH_TOKEN, unused_queue, agent.static_data(), sync_options);
    std::vector<double> s_collect, s_serialise, s_compress, s_transfer, s_floor;
    // The floor read first, right after the interval's sleep, as the
    // collection is: caches cooled by the sleep the same way.
    std::vector<double> s_floor_first;
    Steps steps;
    const int split_warmup = std::min(warmup, split_cycles / 2);
    size_t json_bytes = 0, wire_bytes = 0, floor_bytes = 0;
    // The files one collection opens: the floor reads just these.
    std::vector<FileRead> files;
    {
        Json sample = agent.static_data()->copy();
        start_file_recording();
        agent.collect_once(config, sample);
        files = stop_file_recording();
    }
    for (int c = 0; c < split_cycles; ++c) {
        Json sample = agent.static_data()->copy();
        sample["ts"] = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()) /
                       1e6;
        // Every other cycle reads the floor before collecting as well (and
        // its collection, warmed by that read, is not counted).
        const bool floor_first = (c - split_warmup) % 2 == 1;
        double f0 = process_cpu();
        if (floor_first) floor_bytes = read_all(files);
        double f1 = process_cpu();
        double t0 = process_cpu();
        agent.collect_once(config, sample);
        double t1 = process_cpu();
        std::string text = sample.dump(-1, ' ', false, Json::error_handler_t::replace);
        double t2 = process_cpu();
        std::string body = net::gzip_compress(text);
        double t3 = process_cpu();
        sync.send_queued(body);
        double t4 = process_cpu();
        floor_bytes = read_all(files);
        double t5 = process_cpu();
        if (c >= split_warmup) {
            // The collection is counted when it ran first after the sleep.
            if (!floor_first) s_collect.push_back(t1 - t0);
            s_serialise.push_back(t2 - t1);
            s_compress.push_back(t3 - t2);
            s_transfer.push_back(t4 - t3);
            s_floor.push_back(t5 - t4);
            if (floor_first) s_floor_first.push_back(f1 - f0);
            measure_steps(steps, production, port, body);
        }
        json_bytes = text.size();
        wire_bytes = body.size();
        std::this_thread::sleep_for(std::chrono::duration<double>(o.interval));
    }
    const Memory after_split = memory_of("self");
    const double split_total = mean(s_collect) + mean(s_serialise) + mean(s_compress) + mean(s_transfer);

    std::printf("== %s path: %s\n", production ? "production" : "loopback",
                production ? ("HTTPS to " + api_url + ", name via dnsmasq on " + NAME_SERVER + ", CA via " +
                              prod->trust_route)
                                 .c_str()
                           : ("plain HTTP to " + api_url).c_str());
    std::printf("machine: %zu processes\n", hosts);
    std::printf("service loop: %d cycles of %.3f s, %d warm-up cycles left out; %zu samples received by the API; "
                "loop exit status %d\n",
                o.cycles, o.interval, warmup, received, loop_status);
    std::printf("  CPU per cycle (mean)      %8.3f ms (median %.3f)\n", ms(loop_total), ms(median(cyc_process)));
    std::printf("    collection              %8.3f ms\n", ms(loop_collect));
    std::printf("    serialise + compress    %8.3f ms  (main thread outside collection)\n", ms(loop_main - loop_collect));
    std::printf("    transfer                %8.3f ms  (other threads: uploader)\n", ms(loop_total - loop_main));
    std::printf("  minor page faults per cycle %.1f\n", loop_faults);
    std::printf("  memory: RSS %.2f MiB, anonymous %.2f MiB at the end; anonymous after warm-up %.2f MiB, "
                "range over the measured cycles %.2f .. %.2f MiB (before the agent: RSS %.2f, anonymous %.2f)\n",
                agent.at_end.rss_kib / 1024.0, agent.at_end.anon_kib / 1024.0, agent.after_warmup.anon_kib / 1024.0,
                anon_min / 1024.0, anon_max / 1024.0, before_agent.rss_kib / 1024.0, before_agent.anon_kib / 1024.0);
    if (agent.anon_trace.size() >= 8) {
        // Quarter by quarter after the warm-up: growth shows as a rising row.
        std::printf("  anonymous memory by quarter of the measured cycles (mean, MiB):");
        const size_t from = std::min(static_cast<size_t>(warmup), agent.anon_trace.size() - 4);
        const size_t quarter = (agent.anon_trace.size() - from) / 4;
        for (int q = 0; q < 4; ++q) {
            double sum = 0;
            for (size_t i = from + q * quarter; i < from + (q + 1) * quarter; ++i) sum += static_cast<double>(agent.anon_trace[i]);
            std::printf(" %.3f", sum / static_cast<double>(quarter) / 1024.0);
        }
        std::printf("\n");
    }
    std::printf("step by step: %d cycles, same functions on one thread (mean CPU per cycle)\n", split_cycles);
    std::printf("    collection              %8.3f ms\n", ms(mean(s_collect)));
    std::printf("    serialise (JSON text)   %8.3f ms  %zu bytes\n", ms(mean(s_serialise)), json_bytes);
    std::printf("    compress (gzip)         %8.3f ms  %zu bytes\n", ms(mean(s_compress)), wire_bytes);
    std::printf("    transfer (POST, reply)  %8.3f ms\n", ms(mean(s_transfer)));
    std::printf("    total                   %8.3f ms; outside collection %.0f%%; RSS %.2f MiB, anonymous %.2f MiB\n",
                ms(split_total), split_total > 0 ? 100.0 * (split_total - mean(s_collect)) / split_total : 0.0,
                after_split.rss_kib / 1024.0, after_split.anon_kib / 1024.0);
    std::printf("  floor: open, read, close of the %zu files and directories one collection opens (%zu bytes): "
                "%.3f ms; collection / floor %.2f (target <= 1.3)\n",
                files.size(), floor_bytes, ms(mean(s_floor)), mean(s_floor) > 0 ? mean(s_collect) / mean(s_floor) : 0.0);
    std::printf("  floor read first after the sleep, as the collection is (every other cycle): %.3f ms; "
                "collection / that floor %.2f\n",
                ms(mean(s_floor_first)), mean(s_floor_first) > 0 ? mean(s_collect) / mean(s_floor_first) : 0.0);
    std::printf("  one upload step by step (this thread's CPU): look-up %.3f ms, connect %.3f ms, "
                "libcurl set-up + handshake %.3f ms, request + reply %.3f ms; trust store: built from the bundle "
                "%.3f ms (once per process now), taken from the shared store %.3f ms (per request)\n",
                ms(mean(steps.lookup)), ms(mean(steps.connect)), ms(mean(steps.handshake)), ms(mean(steps.request)),
                ms(mean(steps.store_build)), ms(mean(steps.store_shared)));
    if (production)
        std::printf("  the same request by a bare OpenSSL client (one context for every connection, its session "
                    "resumed, no libcurl): handshake %.3f ms, request + reply %.3f ms\n",
                    ms(mean(steps.bare_handshake)), ms(mean(steps.bare_request)));

    return Json{{"path", production ? "production" : "loopback"},
                {"processes", hosts},
                {"cycles", o.cycles},
                {"interval", o.interval},
                {"received", received},
                {"loop_cpu_ms", ms(loop_total)},
                {"loop_collection_ms", ms(loop_collect)},
                {"loop_serialise_compress_ms", ms(loop_main - loop_collect)},
                {"loop_transfer_ms", ms(loop_total - loop_main)},
                {"page_faults", loop_faults},
                {"rss_kib", agent.at_end.rss_kib},
                {"anon_kib", agent.at_end.anon_kib},
                {"anon_after_warmup_kib", agent.after_warmup.anon_kib},
                {"anon_min_kib", anon_min},
                {"anon_max_kib", anon_max},
                {"split_collection_ms", ms(mean(s_collect))},
                {"split_serialise_ms", ms(mean(s_serialise))},
                {"split_compress_ms", ms(mean(s_compress))},
                {"split_transfer_ms", ms(mean(s_transfer))},
                {"floor_ms", ms(mean(s_floor))},
                {"floor_files", files.size()},
                {"ratio_floor", mean(s_floor) > 0 ? mean(s_collect) / mean(s_floor) : 0.0},
                {"floor_first_ms", ms(mean(s_floor_first))},
                {"ratio_floor_first", mean(s_floor_first) > 0 ? mean(s_collect) / mean(s_floor_first) : 0.0},
                {"lookup_ms", ms(mean(steps.lookup))},
                {"connect_ms", ms(mean(steps.connect))},
                {"handshake_ms", ms(mean(steps.handshake))},
                {"request_ms", ms(mean(steps.request))},
                {"trust_store_build_ms", ms(mean(steps.store_build))},
                {"trust_store_shared_ms", ms(mean(steps.store_shared))},
                {"bare_handshake_ms", production ? ms(mean(steps.bare_handshake)) : 0.0},
                {"bare_request_ms", production ? ms(mean(steps.bare_request)) : 0.0},
                {"json_bytes", json_bytes},
                {"wire_bytes", wire_bytes}};
}

// Runs this program again for one path; its figures (the last line it prints).
Json measure_path_in_child(const LoopBenchOptions& o, const char* path) {
    std::vector<std::string> argv = {self_dir() + "/quorvanta-bench", "--loop", std::to_string(o.cycles),
                                     "--interval", std::to_string(o.interval), "--warmup", std::to_string(o.warmup),
                                     "--split-cycles", std::to_string(o.split_cycles), "--loop-path", path};
    if (!o.dev_api.empty()) argv.insert(argv.end(), {"--dev-api", o.dev_api});
    RunOptions ro;
    ro.timeout = o.interval * (o.cycles + o.split_cycles + o.cycles) * 4 + 900;
    auto res = run_command(argv, ro);
    std::string out = res.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const auto last = out.rfind('\n');
    const std::string figures = last == std::string::npos ? out : out.substr(last + 1);
    std::fwrite(out.data(), 1, last == std::string::npos ? 0 : last + 1, stdout);
    if (!res.ok() || figures.empty() || figures.front() != '{') {
        std::fprintf(stderr, "the %s pass failed: %s\n%s\n", path, res.error.c_str(), res.err.c_str());
        return Json();
    }
    return Json::parse(figures);
}

}  // namespace

int run_loop_bench(const LoopBenchOptions& o) {
    // One path in a process of its own (started by --tls below).
    if (!o.path.empty()) {
        const bool production = o.path == "production";
        if (production && !enter_private_mounts()) return 1;
        Json figures = measure_path(o, production);
        std::fflush(stdout);
        if (figures.is_null()) return 1;
        std::printf("%s\n", figures.dump().c_str());
        return 0;
    }

    Sleepers idle(o.sleepers);
    Connections conns(o.connections);
    std::printf("load: %zu extra idle processes, %zu established loopback connections added\n", idle.size(),
                conns.size());
    Json figures;
    if (o.tls) {
        Json loopback = measure_path_in_child(o, "loopback");
        Json production = measure_path_in_child(o, "production");
        if (loopback.is_null() || production.is_null()) return 1;
        std::printf("== side by side (mean CPU per cycle, ms)   loopback  production\n");
        for (const auto& [label, key] : std::vector<std::pair<const char*, const char*>>{
                 {"service loop", "loop_cpu_ms"},
                 {"  collection", "loop_collection_ms"},
                 {"  serialise + compress", "loop_serialise_compress_ms"},
                 {"  transfer (uploader thread)", "loop_transfer_ms"},
                 {"one upload: look-up", "lookup_ms"},
                 {"  connect", "connect_ms"},
                 {"  libcurl set-up + handshake", "handshake_ms"},
                 {"  request + reply", "request_ms"},
                 {"  trust store per request", "trust_store_shared_ms"},
                 {"  trust store built (once)", "trust_store_build_ms"},
                 {"bare OpenSSL client: handshake", "bare_handshake_ms"},
                 {"  request + reply", "bare_request_ms"},
                 {"collection, step by step", "split_collection_ms"},
                 {"floor (open, read, close)", "floor_ms"},
                 {"floor read first, as the collection", "floor_first_ms"}})
            std::printf("  %-38s %9.3f %11.3f\n", label, loopback[key].get<double>(), production[key].get<double>());
        std::printf("  %-38s %9.2f %11.2f\n", "anonymous memory at the end (MiB)",
                    loopback["anon_kib"].get<double>() / 1024, production["anon_kib"].get<double>() / 1024);
        const double extra = production["loop_cpu_ms"].get<double>() - loopback["loop_cpu_ms"].get<double>();
        // The two paths do the same collection and serialisation; only the
        // upload differs. Their loops run one after the other, so the load
        // of the machine moves the whole-loop difference more than the
        // uploader thread's.
        const double extra_transfer =
            production["loop_transfer_ms"].get<double>() - loopback["loop_transfer_ms"].get<double>();
        std::printf("production - loopback: %+.3f ms of CPU per cycle (target <= +1 ms); uploader thread only: "
                    "%+.3f ms\n",
                    extra, extra_transfer);
        // One upload step by step, libcurl's and the bare client's, each
        // against the loopback path's plain HTTP.
        auto upload = [](const Json& f, const char* handshake, const char* request) {
            return f["lookup_ms"].get<double>() + f["connect_ms"].get<double>() + f[handshake].get<double>() +
                   f[request].get<double>();
        };
        const double plain = upload(loopback, "handshake_ms", "request_ms");
        const double with_libcurl = upload(production, "handshake_ms", "request_ms") - plain;
        const double bare = upload(production, "bare_handshake_ms", "bare_request_ms") - plain;
        std::printf("one upload, production - loopback: %+.3f ms with libcurl; %+.3f ms with the bare OpenSSL client "
                    "(the floor of TLS here)\n",
                    with_libcurl, bare);
        figures = production;
        figures["loopback"] = loopback;
        figures["upload_extra_libcurl_ms"] = with_libcurl;
        figures["upload_extra_bare_tls_ms"] = bare;
        figures["production_minus_loopback_ms"] = extra;
        figures["production_minus_loopback_transfer_ms"] = extra_transfer;
    } else {
        figures = measure_path(o, false);
        if (figures.is_null()) return 1;
    }
    const double loop_total_ms = figures["loop_cpu_ms"].get<double>();
    const char* path_name = o.tls ? "production path" : "loopback path";

    if (!o.psutil_script.empty()) {
        RunOptions ro;
        ro.timeout = 1800;
        auto res = run_command({"/usr/bin/python3", o.psutil_script, std::to_string(o.psutil_cycles)}, ro);
        if (!res.ok()) {
            std::fprintf(stderr, "psutil run failed: %s %s\n", res.error.c_str(), res.err.c_str());
        } else {
            auto theirs = Json::parse(res.out);
            const double cycle = theirs["cycle_ms"].get<double>();
            std::printf("psutil: %d cycles, median CPU per cycle %.3f ms (collection %.3f, JSON %.3f, gzip %.3f); "
                        "RSS %.2f MiB, anonymous %.2f MiB\n",
                        theirs["cycles"].get<int>(), cycle, theirs["cpu_ms"].get<double>(),
                        theirs["json_ms"].get<double>(), theirs["gzip_ms"].get<double>(),
                        theirs["rss_kib"].get<double>() / 1024.0, theirs["anon_kib"].get<double>() / 1024.0);
            std::printf("ratio service loop (%s) / psutil (collection + JSON + gzip): %.3f (target <= 0.15)\n",
                        path_name, loop_total_ms / cycle);
            figures["psutil_cycle_ms"] = cycle;
            figures["psutil_rss_kib"] = theirs["rss_kib"];
            figures["ratio_psutil"] = loop_total_ms / cycle;
        }
    }

    if (::access(o.node_exporter.c_str(), X_OK) == 0) {
        const int ne_port = free_loopback_port();
        const std::string url = "http://127.0.0.1:" + std::to_string(ne_port) + "/metrics";
        Server ne({o.node_exporter, "--web.listen-address=127.0.0.1:" + std::to_string(ne_port)}, false);
        const net::Headers headers = {{"Accept-Encoding", "gzip"}};
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            up = net::http_get(url, 5, headers).status == 200;
        }
        if (!up) {
            std::printf("node_exporter: did not answer on %s; skipped\n", url.c_str());
        } else {
            for (int i = 0; i < 3; ++i) net::http_get(url, 10, headers);  // warm-up
            size_t bytes = 0;
            const double c0 = process_cpu_of(ne.pid());
            for (int i = 0; i < o.scrapes; ++i) {
                bytes = net::http_get(url, 10, headers).body.size();
                std::this_thread::sleep_for(std::chrono::duration<double>(o.interval));
            }
            const double per = (process_cpu_of(ne.pid()) - c0) / o.scrapes;
            const Memory m = memory_of(std::to_string(ne.pid()));
            std::printf("node_exporter: %d default scrapes (gzip, %zu bytes), CPU per scrape %.3f ms; RSS %.2f MiB, "
                        "anonymous %.2f MiB\n",
                        o.scrapes, bytes, ms(per), m.rss_kib / 1024.0, m.anon_kib / 1024.0);
            if (per > 0)
                std::printf("ratio service loop (%s) / node_exporter scrape: %.3f (target <= 0.2)\n", path_name,
                            loop_total_ms / ms(per));
            figures["node_exporter_ms"] = ms(per);
            figures["node_exporter_rss_kib"] = m.rss_kib;
            figures["ratio_node_exporter"] = per > 0 ? loop_total_ms / ms(per) : 0.0;
        }
    } else {
        std::printf("node_exporter: %s not installed (optional: apt-get install prometheus-node-exporter)\n",
                    o.node_exporter.c_str());
    }
    std::printf("collection / floor (%s): %.2f (target <= 1.3); against the floor read first after the sleep as "
                "the collection is: %.2f\n",
                path_name, figures["ratio_floor"].get<double>(), figures["ratio_floor_first"].get<double>());
    std::printf("anonymous memory target (<= 3 MiB, flat): %.2f MiB at the end, %+.0f KiB since warm-up\n",
                figures["anon_kib"].get<double>() / 1024.0,
                figures["anon_kib"].get<double>() - figures["anon_after_warmup_kib"].get<double>());
    if (o.json) std::printf("%s\n", figures.dump().c_str());
    std::fflush(stdout);
    return figures["received"].get<size_t>() > 0 ? 0 : 1;
}

}  // namespace qv::bench
