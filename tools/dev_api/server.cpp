/*
 * Serves a small HTTP/1.x API on blocking sockets, with one detached thread and one request per
 * connection. run_server installs the signal handlers and calls Server::run, which sets up TLS,
 * the log and the listener, then accepts until a signal or the time limit. Each thread goes
 * through serve, which wraps the socket in a Connection, and handle, which reads the request,
 * decodes the body, may apply a fault and answers. Threads share the fault count, the package
 * hash, the issued-token flag and the log file under one mutex, and a lock-free count of active
 * connections.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"

namespace qv::dev_api {

namespace {

constexpr size_t MAX_HEADER_BYTES = 64 * 1024;
constexpr size_t MAX_HEADERS = 100;
constexpr size_t MAX_BODY_BYTES = 32 * 1024 * 1024;
// A separate bound for the decoded body: a few compressed bytes can inflate to a great many, so
// the limit on the wire size alone would not bound memory.
constexpr size_t MAX_INFLATED_BYTES = 256 * 1024 * 1024;
constexpr int MAX_CONNECTIONS = 64;
constexpr int SOCKET_TIMEOUT_SECONDS = 30;

// The only thing the signal handler touches, since little else may be done in one. The accept loop
// and the slow fault poll it.
volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig) { g_stop_signal = sig; }

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Takes the oldest error of this thread's queue and clears the rest, so that a later failure does
// not report a leftover from this one.
std::string openssl_error() {
    unsigned long e = ERR_get_error();
    if (!e) return "unknown TLS error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 415: return "Unsupported Media Type";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

// One accepted connection, plain or TLS.
class Connection {
public:
    // The TLS handshake runs here, on the connection's own thread, so a slow client does not hold
    // up accept. It relies on the time-outs that serve has already set on the socket.
    Connection(int fd, SSL_CTX* ctx) : fd_(fd) {
        if (ctx) {
            ssl_ = SSL_new(ctx);
            if (!ssl_) throw std::runtime_error("SSL_new: " + openssl_error());
            SSL_set_fd(ssl_, fd_);
            if (SSL_accept(ssl_) != 1) throw std::runtime_error("TLS handshake failed: " + openssl_error());
        }
    }
    ~Connection() {
        if (ssl_) {
            // Sends the TLS closing message, which must come before the SSL object is freed and
            // the socket closed. After reset_on_close it is left out, because an orderly end is
            // what that fault must not show.
            if (!reset_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Bytes read; 0 at the end of the stream; throws on errors and time-outs.
    size_t read_some(char* buf, size_t len) {
        if (ssl_) {
            // SSL_read takes an int, so the length is capped at 1 MiB; callers loop anyway and
            // accept short reads.
            int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1 << 20)));
            if (n > 0) return static_cast<size_t>(n);
            int err = SSL_get_error(ssl_, n);
            // The peer closed TLS in an orderly way. The next test counts a bare end of the TCP
            // stream as the end as well.
            if (err == SSL_ERROR_ZERO_RETURN) return 0;
            if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;
            throw std::runtime_error("TLS read failed: " + openssl_error());
        }
        for (;;) {
            ssize_t n = ::read(fd_, buf, len);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            // A receive time-out also lands here, as read then fails with EAGAIN.
            throw std::runtime_error(std::string("read failed: ") + std::strerror(errno));
        }
    }

    void write_all(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            if (ssl_) {
                int n = SSL_write(ssl_, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
                if (n <= 0) throw std::runtime_error("TLS write failed: " + openssl_error());
                off += static_cast<size_t>(n);
            } else {
                // The kernel may take only part of the data, so the loop goes on from off.
                // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
                ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
                off += static_cast<size_t>(n);
            }
        }
    }

    // Makes the close send a TCP reset instead of an orderly end.
    void reset_on_close() {
        // Linger on with a time of 0 makes close drop unsent data and send RST.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        reset_ = true;
    }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    bool reset_ = false;
};

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;

    // Names compare without regard to case, and the first of several equal headers wins.
    std::optional<std::string> header(const std::string& name) const {
        std::string want = lower(name);
        for (const auto& [n, v] : headers)
            if (lower(n) == want) return v;
        return std::nullopt;
    }
    // Drops the query: "/collect?x=1" gives "/collect". Without a question mark find returns npos
    // and substr keeps the whole target.
    std::string path() const { return target.substr(0, target.find('?')); }
};

// A request that cannot be served: answered with this status.
struct BadRequest {
    int status;
    std::string message;
};

// Throws BadRequest for a request that can be answered with an error status, and runtime_error
// when the connection failed or ended early and no answer makes sense. The buffer may already hold
// the start of the body when the header ends, so the body is begun from what is left over.
Request read_request(Connection& conn) {
    std::string buf;
    size_t header_end;
    char chunk[16 * 1024];
    for (;;) {
        header_end = buf.find("\r\n\r\n");
        if (header_end != std::string::npos) break;
        if (buf.size() > MAX_HEADER_BYTES) throw BadRequest{431, "request header too large"};
        size_t n = conn.read_some(chunk, sizeof chunk);
        if (n == 0) throw std::runtime_error(buf.empty() ? "connection closed before a request" : "request cut short");
        buf.append(chunk, n);
    }
    // The check in the loop sees only buffers without a blank line. With 65,000 bytes held and a
    // 16 KiB chunk that brings the blank line at 70,000, the loop ends without it, and this line
    // refuses the header.
    if (header_end > MAX_HEADER_BYTES) throw BadRequest{431, "request header too large"};

    Request req;
    std::istringstream head(buf.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    {
        std::istringstream rl(line);
        std::string version, extra;
        // Exactly three fields are accepted: a fourth word makes the second read succeed and the
        // line malformed.
        if (!(rl >> req.method >> req.target >> version) || (rl >> extra) || version.rfind("HTTP/1.", 0) != 0)
            throw BadRequest{400, "malformed request line"};
    }
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        // A line that starts with a space or tab would be a folded continuation of the header
        // before it; those are refused, not joined.
        if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
            throw BadRequest{400, "malformed header line"};
        std::string name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string::npos) throw BadRequest{400, "malformed header name"};
        req.headers.emplace_back(name, trim(line.substr(colon + 1)));
        if (req.headers.size() > MAX_HEADERS) throw BadRequest{431, "too many headers"};
    }

    // With chunked bodies ruled out, Content-Length alone decides where the body ends.
    if (req.header("Transfer-Encoding")) throw BadRequest{501, "transfer encodings are not supported"};
    auto length_text = req.header("Content-Length");
    size_t length = 0;
    if (length_text) {
        // Digits only, so no sign or space gets through, and at most 12 of them, so stoull cannot
        // overflow before the size is compared.
        if (length_text->empty() || length_text->size() > 12 ||
            length_text->find_first_not_of("0123456789") != std::string::npos)
            throw BadRequest{400, "bad Content-Length"};
        length = std::stoull(*length_text);
        if (length > MAX_BODY_BYTES) throw BadRequest{413, "body too large"};
    } else if (req.method == "POST") {
        throw BadRequest{411, "Content-Length required"};
    }

    auto expect = req.header("Expect");
    // The go-ahead is sent only while part of the body is still to come: with a length of 500 and
    // 200 bytes already read it is sent, with all 500 read it is not. A client that waits for it
    // would otherwise stall.
    if (expect && lower(*expect) == "100-continue" && buf.size() - (header_end + 4) < length)
        conn.write_all("HTTP/1.1 100 Continue\r\n\r\n");

    req.body = buf.substr(header_end + 4);
    while (req.body.size() < length) {
        // Asks for no more than the missing bytes, so only the first chunks, read before the
        // length was known, can hold more than the body.
        size_t n = conn.read_some(chunk, std::min(sizeof chunk, length - req.body.size()));
        if (n == 0) throw std::runtime_error("body cut short");
        req.body.append(chunk, n);
    }
    if (req.body.size() > length) req.body.resize(length);  // no pipelining: one request per connection
    return req;
}

// Each reply announces the close, which fits one request per connection. extra_headers is put in
// as it stands, so each header in it must end with its own CRLF.
std::string response(int status, const std::string& body, const std::string& content_type = "application/json",
                     const std::string& extra_headers = "") {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
                       status, reason_phrase(status), content_type, body.size(), extra_headers, body);
}

// What --log-summary records of a body: its members' names, its ts and
// get_config members when present, and its size on the wire.
Json summary_of(const Json& body, size_t wire_bytes) {
    Json out = Json::object();
    if (body.is_object()) {
        out["keys"] = Json::array();
        for (auto it = body.begin(); it != body.end(); ++it) out["keys"].push_back(it.key());
        for (const char* key : {"ts", "get_config"})
            if (auto m = body.find(key); m != body.end()) out[key] = *m;
    } else {
        // A body that could not be decoded is still null here, and is recorded with the type
        // "null".
        out["type"] = body.type_name();
    }
    out["wire_bytes"] = wire_bytes;
    return out;
}

std::string detail(const std::string& text) { return Json{{"detail", text}}.dump(); }

Json default_config() {
    return Json{{"enabled", true},
                {"interval", 60},
                {"request_options", {{"timeout", 5}, {"retry", 3}, {"retry_interval", 5}}}};
}

// The comparison takes the same time wherever the bytes differ; a different length returns at
// once. Two empty strings do not match, so an unset host token cannot be matched by an empty
// "Bearer " header.
bool constant_time_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

class Server {
public:
    explicit Server(const Settings& s) : settings_(s) {}

    int run();

private:
    void serve(int fd);
    void handle(Connection& conn);
    bool take_fault();
    void record(const Json& line);
    std::optional<std::string> credential(const Request& req);
    Json load_config();

    // A reference, so the Settings must outlive the server and its threads. They are only read,
    // which is why no lock is taken for them.
    const Settings& settings_;
    // Null means plain HTTP. Set before the first thread starts and not changed afterwards.
    SSL_CTX* ctx_ = nullptr;
    std::mutex lock_;  // guards the members below and the log file
    long faults_served_ = 0;
    bool host_token_issued_ = false;
    std::optional<std::string> last_packages_hash_;
    int log_fd_ = -1;
    // Atomic because connection threads lower it without taking the lock.
    std::atomic<int> active_{0};
};

bool Server::take_fault() {
    if (settings_.fault.kind == Fault::Kind::none) return false;
    std::lock_guard<std::mutex> g(lock_);
    // With a count of 2 the first two calls return true and later ones false. A negative count
    // sets no limit.
    if (settings_.fault_count >= 0 && faults_served_ >= settings_.fault_count) return false;
    ++faults_served_;
    return true;
}

void Server::record(const Json& line) {
    if (log_fd_ < 0) return;
    // The replace handler swaps invalid UTF-8 for a substitute character; by default dump would
    // throw on such bytes in a header name or path. The text is built before the lock is taken to
    // keep the locked part short.
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    // Held over the whole loop, so that a line written in several pieces is not mixed with another
    // thread's.
    std::lock_guard<std::mutex> g(lock_);
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(log_fd_, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::cerr << "dev-api: cannot write the request log: " << std::strerror(errno) << std::endl;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

// Which accepted credential the request carries: "token", "host_token", or none.
std::optional<std::string> Server::credential(const Request& req) {
    auto auth = req.header("Authorization");
    const std::string prefix = "Bearer ";
    if (!auth || auth->rfind(prefix, 0) != 0) return std::nullopt;
    std::string presented = auth->substr(prefix.size());
    if (constant_time_equal(presented, settings_.token)) return "token";
    std::lock_guard<std::mutex> g(lock_);
    // The host token counts only once a /collect reply has been prepared with it; before that a
    // client presenting it gets 401.
    if (host_token_issued_ && constant_time_equal(presented, settings_.host_token)) return "host_token";
    return std::nullopt;
}

// Reads the file anew on each call, so an edit takes effect with the next /collect. Failures
// throw, and handle answers them with 500.
Json Server::load_config() {
    if (settings_.config_path.empty()) return default_config();
    std::ifstream in(settings_.config_path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + settings_.config_path);
    Json config = Json::parse(in);  // throws on invalid JSON
    if (!config.is_object()) throw std::runtime_error(settings_.config_path + " does not hold a JSON object");
    return config;
}

void Server::handle(Connection& conn) {
    Request req;
    // BadRequest does not derive from std::exception, so serve would not catch it and it would end
    // the process. Other exceptions pass through to serve, which logs them and closes the
    // connection.
    try {
        req = read_request(conn);
    } catch (const BadRequest& b) {
        conn.write_all(response(b.status, detail(b.message)));
        std::cerr << "dev-api: rejected request: " << b.message << std::endl;
        return;
    }

    Json line = Json::object();
    line["endpoint"] = req.path();
    line["method"] = req.method;
    line["headers"] = Json::array();
    // Only header names are recorded, not their values; the credential appears just as its kind.
    for (const auto& h : req.headers) line["headers"].push_back(h.first);
    auto host = req.header("Host");
    line["host"] = host ? Json(*host) : Json(nullptr);
    auto cred = credential(req);
    line["credential"] = cred ? Json(*cred) : Json(nullptr);
    line["status"] = nullptr;

    // The body, decoded; recorded only for authenticated requests.
    Json body = nullptr;
    // A bad body is remembered, not answered at once, so that faults and the checks of path,
    // method and credential come first.
    std::optional<BadRequest> body_error;
    try {
        auto encoding = req.header("Content-Encoding");
        std::string raw;
        if (!encoding || encoding->empty() || lower(*encoding) == "identity") raw = req.body;
        else if (lower(*encoding) == "gzip") raw = gunzip(req.body, MAX_INFLATED_BYTES);
        else throw BadRequest{415, "unsupported Content-Encoding " + *encoding};
        body = Json::parse(raw);
    } catch (const BadRequest& b) {
        body_error = b;
    } catch (const std::exception& e) {
        body_error = BadRequest{400, std::string("body is not gzip-compressed JSON: ") + e.what()};
    }
    // Logs the request and then replies, so a client that has its answer can already find the line
    // in the log. A status of 0 means that no reply is sent, and then a fault text must be given,
    // since the console line prints it.
    auto finish = [&](int status, const std::string& reply, std::optional<std::string> fault = std::nullopt) {
        if (status) line["status"] = status;
        if (fault) line["fault"] = *fault;
        line["body"] = !cred ? Json(nullptr) : settings_.log_summary ? summary_of(body, req.body.size()) : body;
        if (body_error && cred) line["error"] = body_error->message;
        record(line);
        std::cerr << "dev-api: " << req.method << " " << req.target << " -> "
                  << (status ? std::to_string(status) : *fault) << std::endl;
        if (!reply.empty()) conn.write_all(reply);
    };

    // Reached by requests of any path or credential, so each of them uses up one of the counted
    // faults. Those rejected while being read do not.
    if (take_fault()) {
        const Fault& f = settings_.fault;
        switch (f.kind) {
            case Fault::Kind::status:
                finish(f.status, response(f.status, reason_phrase(f.status), "text/plain"), f.text);
                return;
            case Fault::Kind::not_json:
                finish(200, response(200, "<html><body>not JSON</body></html>", "text/html"), f.text);
                return;
            case Fault::Kind::reset:
                finish(0, "", f.text);
                // Only sets the socket option; the reset goes out when the Connection is destroyed
                // after this return.
                conn.reset_on_close();
                return;
            case Fault::Kind::close:
                finish(0, "", f.text);
                return;
            case Fault::Kind::slow: {
                auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(f.seconds);
                // Sleeps in short steps so that a stop signal ends the wait early.
                while (std::chrono::steady_clock::now() < until && !g_stop_signal)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Set directly because finish is called later by the usual path, without a fault
                // text.
                line["fault"] = f.text;
                break;  // then answered as usual
            }
            case Fault::Kind::none:
                break;
        }
    }

    const std::string path = req.path();
    // The order of these checks decides the status when several apply: an unknown path gives 404
    // even without a token, and a bad body is reported only to a client with a valid credential.
    if (path != "/collect" && path != "/packages") return finish(404, response(404, detail("not found")));
    if (req.method != "POST") return finish(405, response(405, detail("method not allowed"), "application/json", "Allow: POST\r\n"));
    if (!cred) return finish(401, response(401, detail("Invalid token")));
    if (body_error) return finish(body_error->status, response(body_error->status, detail(body_error->message)));
    if (!body.is_object()) return finish(400, response(400, detail("body is not a JSON object")));

    if (path == "/packages") {
        Json reply = {{"status", "ok"}};
        if (body.contains("packages_hash") && body["packages_hash"].is_string()) {
            std::lock_guard<std::mutex> g(lock_);
            last_packages_hash_ = body["packages_hash"].get<std::string>();
            reply["packages_hash"] = *last_packages_hash_;
        }
        return finish(200, response(200, reply.dump()));
    }

    Json config;
    try {
        config = load_config();
    } catch (const std::exception& e) {
        std::cerr << "dev-api: configuration: " << e.what() << std::endl;
        return finish(500, response(500, detail("configuration unavailable")));
    }
    Json reply = Json::object();
    {
        std::lock_guard<std::mutex> g(lock_);
        // The server holds the inventory it was last sent.
        if (last_packages_hash_ && config.contains("packages") && config["packages"].is_object())
            config["packages"]["last_package_hash"] = *last_packages_hash_;
        // Set before the reply is written, so the client can use the new token as soon as it reads
        // it.
        if (!settings_.host_token.empty()) host_token_issued_ = true;
    }
    reply["config"] = config;
    if (!settings_.host_token.empty()) reply["token"] = settings_.host_token;
    finish(200, response(200, reply.dump()));
}

void Server::serve(int fd) {
    // Set before the Connection is made, so the TLS handshake is covered too. The limit holds for
    // each blocking call, not for the request as a whole.
    timeval tv{SOCKET_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    try {
        Connection conn(fd, ctx_);  // owns fd from here on
        handle(conn);
    } catch (const std::exception& e) {
        std::cerr << "dev-api: connection: " << e.what() << std::endl;
    }
}

int Server::run() {
    sockaddr_storage addr{};
    socklen_t addr_len;
    int family;
    // A colon occurs in IPv6 addresses only, so it picks the family. The text has to be a valid
    // address already, as main has checked it, because the results of inet_pton are not looked at.
    if (settings_.listen.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(settings_.port));
        inet_pton(AF_INET6, settings_.listen.c_str(), &a->sin6_addr);
        addr_len = sizeof *a;
        family = AF_INET6;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(settings_.port));
        inet_pton(AF_INET, settings_.listen.c_str(), &a->sin_addr);
        addr_len = sizeof *a;
        family = AF_INET;
    }

    // Certificate, key and log file are opened before the socket, so a wrong path ends the start
    // before a port is announced.
    if (!settings_.tls_cert.empty()) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_) throw std::runtime_error("SSL_CTX_new: " + openssl_error());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_chain_file(ctx_, settings_.tls_cert.c_str()) != 1)
            throw std::runtime_error("cannot load certificate " + settings_.tls_cert + ": " + openssl_error());
        if (SSL_CTX_use_PrivateKey_file(ctx_, settings_.tls_key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load key " + settings_.tls_key + ": " + openssl_error());
        if (SSL_CTX_check_private_key(ctx_) != 1)
            throw std::runtime_error("the key does not match the certificate: " + openssl_error());
    }

    if (!settings_.log_path.empty()) {
        log_fd_ = open(settings_.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log_fd_ < 0) throw std::runtime_error("cannot open " + settings_.log_path + ": " + std::strerror(errno));
    }

    int lfd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    // Allows a restart on the same port while old connections are still in TIME_WAIT.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0)
        throw std::runtime_error(fmt::format("cannot listen on {} port {}: {}", settings_.listen, settings_.port,
                                             std::strerror(errno)));
    if (listen(lfd, 64) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    // Asks for the bound address because port 0 lets the kernel choose one; the number printed
    // below is the real port.
    addr_len = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &addr_len);
    int port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

    // Printed after listen, so whoever reads this line can connect at once; endl flushes it even
    // into a pipe.
    std::cout << "listening on " << port << std::endl;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(settings_.max_seconds);
    while (!g_stop_signal) {
        if (settings_.max_seconds > 0 && std::chrono::steady_clock::now() >= deadline) {
            std::cerr << "dev-api: --max-seconds reached, stopping" << std::endl;
            break;
        }
        pollfd p{lfd, POLLIN, 0};
        // Waits at most 100 ms, which bounds how late a stop signal or the deadline is noticed
        // when no client connects.
        int r = poll(&p, 1, 100);
        if (r <= 0) continue;
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Only this thread raises the count, and it does so before starting the worker, so the
        // limit cannot be passed between test and increase. Extra clients are closed without a
        // reply.
        if (active_.load() >= MAX_CONNECTIONS) {
            close(fd);
            continue;
        }
        ++active_;
        std::thread([this, fd] {
            serve(fd);
            --active_;
        }).detach();
    }
    close(lfd);
    // Let requests in progress finish briefly; then end without running
    // destructors under the feet of the remaining threads.
    for (int i = 0; i < 25 && active_.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::cout.flush();
    std::cerr.flush();
    // _Exit flushes no streams, hence the two flushes before it. Detached threads may still be
    // using this Server and its settings, which stay in place as the function does not return.
    std::_Exit(0);
}

}  // namespace

Fault parse_fault(const std::string& text) {
    Fault f;
    f.text = text;
    // Accepts a whole, non-negative number. stod stops at the first character it cannot use, so
    // "5x" is caught by comparing lengths; writing the test as !(v >= 0) refuses NaN as well.
    auto number = [&](const std::string& s) {
        size_t used = 0;
        double v = std::stod(s, &used);
        if (used != s.size() || !(v >= 0)) throw std::invalid_argument("bad number");
        return v;
    };
    try {
        if (text.empty()) {
            f.kind = Fault::Kind::none;
        } else if (text == "not-json") {
            f.kind = Fault::Kind::not_json;
        } else if (text == "reset") {
            f.kind = Fault::Kind::reset;
        } else if (text == "close") {
            f.kind = Fault::Kind::close;
        } else if (text.rfind("slow:", 0) == 0) {
            f.kind = Fault::Kind::slow;
            f.seconds = number(text.substr(5));
        } else {
            // "503" and "status:503" mean the same. "404.5" fails the whole-number test and "99"
            // the range.
            std::string code = text.rfind("status:", 0) == 0 ? text.substr(7) : text;
            double v = number(code);
            if (v != static_cast<int>(v) || v < 100 || v > 599) throw std::invalid_argument("bad status");
            f.kind = Fault::Kind::status;
            f.status = static_cast<int>(v);
        }
    } catch (const std::exception&) {
        throw std::invalid_argument("unknown fault \"" + text +
                                    "\" (401, 500, status:N, not-json, slow:SECONDS, reset, close)");
    }
    return f;
}

// Inflates one or more gzip members laid end to end and throws when the data is invalid, cut short
// or larger than limit.
std::string gunzip(const std::string& data, size_t limit) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept only the gzip format, not a bare zlib stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    char buf[64 * 1024];
    bool ended = false;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        int rc = inflate(&zs, Z_NO_FLUSH);
        size_t produced = sizeof buf - zs.avail_out;
        // Tested before the append, so the output never grows past the limit; the excess is at
        // most one 64 KiB buffer.
        if (out.size() + produced > limit) {
            inflateEnd(&zs);
            throw std::runtime_error("inflated body too large");
        }
        out.append(buf, produced);
        if (rc == Z_STREAM_END) {
            ended = true;
            if (zs.avail_in == 0) break;
            // Another gzip member follows.
            if (inflateReset(&zs) != Z_OK) break;
            ended = false;
            continue;
        }
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_out == 0)) {
            std::string msg = zs.msg ? zs.msg : "invalid gzip data";
            inflateEnd(&zs);
            throw std::runtime_error(msg);
        }
        // Space left in the output buffer shows that zlib has nothing more to give. With a full
        // buffer the loop goes round again, as output may still be pending after the last input
        // byte.
        if (zs.avail_in == 0 && zs.avail_out != 0) break;  // input ends inside a member
    }
    inflateEnd(&zs);
    if (!ended) throw std::runtime_error("truncated gzip data");
    return out;
}

bool is_loopback_address(const std::string& address) {
    in_addr v4;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

int run_server(const Settings& settings) {
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // OpenSSL writes to the socket without MSG_NOSIGNAL, so a client that has gone away would
    // otherwise end the process during a TLS write.
    signal(SIGPIPE, SIG_IGN);
    Server server(settings);
    return server.run();
}

}  // namespace qv::dev_api
