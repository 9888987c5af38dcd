#pragma once
// The one HTTP/1.1 test server: on loopback TCP (127.0.0.1 or ::1, optional
// TLS with a certificate and key given as PEM files) or on a unix socket. It
// records the raw bytes of every request and answers each one:
//   1. a path (with its query) put in the table with set() gets that reply;
//   2. any other path goes to the script, when the server has one;
//   3. without a script, a server that was given a table answers a 404
//      ({"message":"page not found"}), one without a table the plain Reply().
// A reply may also wait, reset or close the connection, or send an endless
// or a dripping body. Each connection is served on a thread of its own; the
// server stops in its destructor and never waits on a client for more than a
// few seconds.
//
//   test::HttpServer api;                                   // 200 and a configuration to every request
//   test::HttpServer echo({}, [](const test::RecordedRequest& r, int index) { return test::Reply::text(r.path, 200); });
//   test::HttpServer docker(test::UnixSocket{dir.file("docker.sock")});
//   docker.set("/version", 200, R"({"ApiVersion":"1.41"})");
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "net/gzip.h"
#include "support/server_process.h"

namespace qv::test {

struct RecordedRequest {
    std::string raw_head;  // request line and headers, as received (each line with its CRLF)
    std::string method;
    std::string path;                                          // with the query
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;                                          // raw (compressed) body
    std::string sni;                                           // server name sent by a TLS client
    std::string peer;                                          // address the client came from ("" on a unix socket)
    double at = 0;                                             // seconds since the server started

    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
        return {};
    }
    std::vector<std::string> header_names() const {
        std::vector<std::string> out;
        for (const auto& h : headers) out.push_back(h.first);
        return out;
    }
    // The body, gunzipped and parsed (the uploader's requests).
    Json json() const { return Json::parse(net::gzip_decompress(body)); }
};

struct Reply {
    enum class Kind {
        normal,     // status, headers and body
        reset,      // the connection reset without a reply
        close,      // the connection closed without a reply
        endless,    // a head, then up to 64 MiB of body without an end
        slow_drip,  // a body of 1000 bytes announced, one byte each 50 ms
    };
    Kind kind = Kind::normal;
    int status = 200;
    std::string body = R"({"config": {"enabled": true, "interval": 60}})";
    double delay = 0;  // seconds to wait before answering
    // Sent after "Content-Type: application/json", which they replace when
    // they name a Content-Type of their own.
    std::vector<std::pair<std::string, std::string>> headers;

    static Reply json(const Json& j, int status = 200) { return text(j.dump(), status); }
    static Reply text(std::string body, int status) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static Reply of(Kind k) {
        Reply r;
        r.kind = k;
        return r;
    }
    static Reply not_found() { return text(R"({"message":"page not found"})", 404); }
};

struct HttpServerOptions {
    std::string listen = "127.0.0.1";  // or "::1"
    int port = 0;                      // 0: any free port
    std::string cert, key;             // TLS when both are given
};

// Where a server on a unix socket listens.
struct UnixSocket {
    explicit UnixSocket(std::string socket_path) : path(std::move(socket_path)) {}
    std::string path;
};

class HttpServer {
public:
    using Options = HttpServerOptions;
    using Script = std::function<Reply(const RecordedRequest&, int index)>;

    explicit HttpServer(Options options = {}, Script script = {})
        : options_(std::move(options)), script_(std::move(script)) {
        // A client that hangs up mid-reply must not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        listen_tcp();
        start();
    }
    // Plain HTTP on a unix socket (a file left at that path is replaced).
    explicit HttpServer(UnixSocket socket, Script script = {})
        : script_(std::move(script)), unix_socket_(std::move(socket.path)) {
        ::signal(SIGPIPE, SIG_IGN);
        listen_unix();
        start();
    }

    ~HttpServer() {
        stopping_ = true;
        thread_.join();
        for (auto& w : workers_) w.thread.join();
        ::close(fd_);
        // The socket file, unless a later server has taken over the path.
        struct stat st{};
        if (!unix_socket_.empty() && ::stat(unix_socket_.c_str(), &st) == 0 && st.st_ino == socket_inode_)
            ::unlink(unix_socket_.c_str());
        if (ctx_) SSL_CTX_free(ctx_);
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The TCP port (0 on a unix socket).
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" (https with TLS, [::1] on IPv6) and `path`.
    std::string url(const std::string& path = "") const {
        std::string host = options_.listen.find(':') != std::string::npos ? "[" + options_.listen + "]" : options_.listen;
        return (ctx_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
    }

    // The reply for a path (query included), before the script.
    void set(const std::string& path, Reply reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[path] = std::move(reply);
        has_routes_ = true;
    }
    void set(const std::string& path, int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
        Reply r = Reply::text(std::move(body), status);
        r.headers = std::move(headers);
        set(path, std::move(r));
    }
    // Takes a path out of the table: from then on a 404 (or the script's).
    void remove(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_.erase(path);
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // The paths requested, in arrival order.
    std::vector<std::string> paths() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : requests_) out.push_back(r.path);
        return out;
    }
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_.size();
    }
    // Forgets the requests recorded so far (the script's index starts again at 0).
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }
    // Connections accepted, also those that never sent a whole request.
    int connections() const { return connections_; }
    // Waits (up to `seconds`) until `n` requests have been recorded.
    bool wait_for(std::size_t n, double seconds = 10) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (count() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    struct Conn {
        int fd = -1;
        SSL* ssl = nullptr;
        std::string sni;
        ssize_t read(char* buf, size_t n) {
            if (ssl) {
                int r = SSL_read(ssl, buf, static_cast<int>(n));
                return r > 0 ? r : -1;
            }
            return ::recv(fd, buf, n, 0);
        }
        bool write(const std::string& s) {
            size_t off = 0;
            while (off < s.size()) {
                ssize_t r = ssl ? SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off))
                                : ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
                if (r <= 0) return false;
                off += static_cast<size_t>(r);
            }
            return true;
        }
    };
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void start() {
        if (!options_.cert.empty()) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, options_.cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, options_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
                if (ctx_) SSL_CTX_free(ctx_);
                ::close(fd_);
                throw std::runtime_error("cannot load the test server certificate");
            }
            SSL_CTX_set_tlsext_servername_callback(ctx_, &HttpServer::on_servername);
        }
        started_ = std::chrono::steady_clock::now();
        thread_ = std::thread([this] { serve(); });
    }

    void listen_tcp() {
        sockaddr_storage ss;
        socklen_t len = socket_address(options_.listen, options_.port, ss);
        fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (ss.ss_family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0) fail(options_.listen);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }

    void listen_unix() {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (unix_socket_.size() >= sizeof a.sun_path)
            throw std::runtime_error("socket path too long: " + unix_socket_);
        std::memcpy(a.sun_path, unix_socket_.c_str(), unix_socket_.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        ::unlink(unix_socket_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            fail(unix_socket_);
        struct stat st{};
        if (::stat(unix_socket_.c_str(), &st) == 0) socket_inode_ = st.st_ino;
    }

    [[noreturn]] void fail(const std::string& where) {
        std::string err = std::strerror(errno);
        ::close(fd_);
        throw std::runtime_error("cannot listen on " + where + ": " + err);
    }

    static int on_servername(SSL* ssl, int*, void*) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        auto* conn = static_cast<Conn*>(SSL_get_app_data(ssl));
        if (conn && name) conn->sni = name;
        return SSL_TLSEXT_ERR_OK;
    }

    // Sleeps up to `seconds`, less when the server is being stopped.
    bool nap(double seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (stopping_) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void serve() {
        while (!stopping_) {
            // Threads of connections that have ended.
            for (auto it = workers_.begin(); it != workers_.end();) {
                if (it->done) {
                    it->thread.join();
                    it = workers_.erase(it);
                } else {
                    ++it;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            int cfd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
            if (cfd < 0) continue;
            ++connections_;
            char host[INET6_ADDRSTRLEN] = {0};
            if (ss.ss_family == AF_INET6)
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
            else if (ss.ss_family == AF_INET)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
            timeval tv{3, 0};
            ::setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            std::string peer = host;
            Worker& w = workers_.emplace_back();
            w.thread = std::thread([this, &w, cfd, peer] {
                handle(cfd, peer);
                w.done = true;
            });
        }
    }

    // Which reply a request gets (see the top of this file).
    Reply reply_for(const RecordedRequest& req, int index) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto it = routes_.find(req.path); it != routes_.end()) return it->second;
            if (!script_ && has_routes_) return Reply::not_found();
        }
        return script_ ? script_(req, index) : Reply();
    }

    void handle(int cfd, const std::string& peer) {
        Conn conn;
        conn.fd = cfd;
        if (ctx_) {
            conn.ssl = SSL_new(ctx_);
            SSL_set_app_data(conn.ssl, &conn);
            SSL_set_fd(conn.ssl, cfd);
            if (SSL_accept(conn.ssl) != 1) {
                ERR_clear_error();
                SSL_free(conn.ssl);
                ::close(cfd);
                return;
            }
        }
        RecordedRequest req;
        req.peer = peer;
        req.sni = conn.sni;
        req.at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        std::string data;
        char buf[16384];
        size_t head_end;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = conn.read(buf, sizeof buf);
            if (n <= 0) return finish(conn, false);
            data.append(buf, static_cast<size_t>(n));
        }
        req.raw_head = data.substr(0, head_end + 2);
        size_t line_end = data.find("\r\n");
        std::string request_line = data.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.find(' ', sp1 + 1);
        req.method = request_line.substr(0, sp1);
        req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end + 2;
        size_t content_length = 0;
        while (pos < head_end + 2) {
            size_t e = data.find("\r\n", pos);
            std::string line = data.substr(pos, e - pos);
            pos = e + 2;
            auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers.emplace_back(name, value);
            if (strcasecmp(name.c_str(), "Content-Length") == 0) content_length = std::strtoul(value.c_str(), nullptr, 10);
        }
        req.body = data.substr(head_end + 4);
        while (req.body.size() < content_length) {
            ssize_t n = conn.read(buf, sizeof buf);
            if (n <= 0) break;
            req.body.append(buf, static_cast<size_t>(n));
        }
        int index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
            index = static_cast<int>(requests_.size()) - 1;
        }
        Reply reply = reply_for(req, index);
        if (reply.delay > 0 && !nap(reply.delay)) return finish(conn, false);
        bool reset = false;
        switch (reply.kind) {
        case Reply::Kind::reset:
            reset = true;
            break;
        case Reply::Kind::close:
            break;
        case Reply::Kind::endless: {
            std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                               " OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[";
            if (!conn.write(head)) break;
            std::string chunk(64 * 1024, ' ');
            for (int i = 0; i < 1024 && !stopping_; ++i)  // up to 64 MiB
                if (!conn.write(chunk)) break;
            break;
        }
        case Reply::Kind::slow_drip: {
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
            if (!conn.write(head)) break;
            for (int i = 0; i < 1000 && !stopping_; ++i) {
                if (!conn.write(" ") || !nap(0.05)) break;
            }
            break;
        }
        case Reply::Kind::normal: {
            bool typed = false;
            for (const auto& h : reply.headers) typed = typed || strcasecmp(h.first.c_str(), "Content-Type") == 0;
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\n";
            if (!typed) out += "Content-Type: application/json\r\n";
            for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
            out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
            out += reply.body;
            conn.write(out);
            break;
        }
        }
        finish(conn, reset);
    }

    void finish(Conn& conn, bool reset) {
        if (reset) {
            linger l{1, 0};
            ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (conn.ssl) {
            SSL_shutdown(conn.ssl);
        }
        if (conn.ssl) SSL_free(conn.ssl);
        ::close(conn.fd);
    }

    Options options_;
    Script script_;
    std::string unix_socket_;  // empty on TCP
    int fd_ = -1;
    int port_ = 0;
    ino_t socket_inode_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::chrono::steady_clock::time_point started_;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    bool has_routes_ = false;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
    std::list<Worker> workers_;  // touched by the accepting thread only (and the destructor)
};

}  // namespace qv::test
