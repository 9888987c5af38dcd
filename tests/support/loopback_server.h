#pragma once
// A small plain HTTP/1.1 server on 127.0.0.1 for the tests of the HTTP
// client and its users on every system (Winsock on Windows, BSD sockets
// elsewhere): one thread accepts and serves connections one at a time,
// records each request's raw head and body, and answers as its handler says
// (a reply, a delay, a body that never ends, a stall in the middle of the
// body, a closed or a reset connection). TLS, unix sockets and servers that
// answer many connections at once are support/http_server.h's (Linux only).
#include <atomic>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace qv::net::test {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket BAD_SOCKET = INVALID_SOCKET;
inline void close_socket(Socket s) { ::closesocket(s); }
inline void start_sockets() {
    static bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
#else
using Socket = int;
inline constexpr Socket BAD_SOCKET = -1;
inline void close_socket(Socket s) { ::close(s); }
inline void start_sockets() {}
#endif

// Waits up to `ms` for `s` to become readable.
inline bool readable(Socket s, int ms) {
#ifdef _WIN32
    WSAPOLLFD p{s, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, ms) > 0;
#else
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
#endif
}

inline bool send_all(Socket s, const std::string& data) {
    std::size_t at = 0;
    while (at < data.size()) {
        int n = ::send(s, data.data() + at, static_cast<int>(data.size() - at), 0);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

struct Received {
    std::string head;  // request line and headers, each ending in CRLF, without the blank line
    std::string body;
    // The value of the first header `name` (letter case aside), or "".
    std::string header(const std::string& name) const {
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos && at + 2 < head.size()) {
            std::size_t end = head.find("\r\n", at + 2);
            std::string line = head.substr(at + 2, end - at - 2);
            std::size_t colon = line.find(':');
            if (colon != std::string::npos && colon == name.size() &&
                std::equal(name.begin(), name.end(), line.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                std::size_t v = line.find_first_not_of(' ', colon + 1);
                return v == std::string::npos ? std::string() : line.substr(v);
            }
            at = end;
        }
        return {};
    }
    bool has_header(const std::string& name) const {
        std::string lower;
        for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string wanted = "\r\n";
        for (char c : name) wanted += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower.find(wanted + ":") != std::string::npos;
    }
};

struct Answer {
    enum class Kind { reply, close, reset, endless, stall_in_body };
    Kind kind = Kind::reply;
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    double delay = 0;  // seconds before answering

    static Answer text(std::string body, int status = 200) {
        Answer a;
        a.status = status;
        a.reason = status == 200 ? "OK" : "Other";
        a.body = std::move(body);
        return a;
    }
    static Answer of(Kind kind) {
        Answer a;
        a.kind = kind;
        return a;
    }
};

class LoopbackServer {
public:
    using Handler = std::function<Answer(const Received&)>;

    explicit LoopbackServer(Handler handler = [](const Received&) { return Answer::text("{}"); })
        : handler_(std::move(handler)) {
        start_sockets();
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        close_socket(listener_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int connections() const { return connections_; }
    std::vector<Received> requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    // Sleeps `seconds` unless the server is being stopped.
    void pause(double seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void serve() {
        while (!stop_) {
            if (!readable(listener_, 50)) continue;
            Socket c = ::accept(listener_, nullptr, nullptr);
            if (c == BAD_SOCKET) continue;
            ++connections_;
            // A client that stops reading cannot hold the server up for long.
#ifdef _WIN32
            DWORD send_ms = 2000;
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_ms), sizeof send_ms);
#else
            timeval send_tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &send_tv, sizeof send_tv);
#endif
            serve_one(c);
            close_socket(c);
        }
    }

    void serve_one(Socket c) {
        std::string data;
        char buf[8192];
        std::size_t head_end = std::string::npos;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::size_t body_length = 0;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            if (head_end == std::string::npos) {
                head_end = data.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    Received probe;
                    probe.head = data.substr(0, head_end + 2);
                    std::string length = probe.header("Content-Length");
                    body_length = length.empty() ? 0 : std::stoul(length);
                }
            }
            if (head_end != std::string::npos && data.size() >= head_end + 4 + body_length) break;
            if (!readable(c, 50)) continue;
            int n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<std::size_t>(n));
        }
        if (head_end == std::string::npos) return;
        Received got;
        got.head = data.substr(0, head_end + 2);
        got.body = data.substr(head_end + 4, body_length);
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(got);
        }
        Answer answer = handler_(got);
        pause(answer.delay);
        if (stop_ || answer.kind == Answer::Kind::close) return;
        if (answer.kind == Answer::Kind::reset) {
            // Closed with a linger of 0: the client gets a reset, not an end.
            linger abort{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
            return;
        }
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
        for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
        if (answer.kind == Answer::Kind::reply) {
            head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
            send_all(c, head + answer.body);
            return;
        }
        if (answer.kind == Answer::Kind::stall_in_body) {
            head += "Content-Length: 1000000\r\nConnection: close\r\n\r\n";
            send_all(c, head + std::string(1000, 'x'));
            pause(30);
            return;
        }
        // endless: a body without a length, until the client leaves
        head += "Connection: close\r\n\r\n";
        if (!send_all(c, head)) return;
        const std::string chunk(64 * 1024, 'x');
        while (!stop_ && send_all(c, chunk)) {
        }
    }

    Handler handler_;
    Socket listener_ = BAD_SOCKET;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex lock_;
    std::vector<Received> requests_;
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed again).
inline int closed_port() {
    start_sockets();
    Socket s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close_socket(s);
    return ntohs(a.sin_port);
}

}  // namespace qv::net::test
