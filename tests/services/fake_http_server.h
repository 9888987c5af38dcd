#pragma once
// A small HTTP/1.1 server on a unix socket or on 127.0.0.1 that answers each
// GET from a table of canned replies (path with query -> status and body).
// Every exchange is one request on its own connection, as the agent's client
// makes them. Requests it saw are recorded, so tests can tell what was asked.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

class FakeHttpServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    // Listens on a unix socket at `socket_path`.
    explicit FakeHttpServer(const std::string& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (socket_path.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long");
        std::strcpy(a.sun_path, socket_path.c_str());
        ::unlink(socket_path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen on " + socket_path);
        thread_ = std::thread([this] { serve(); });
    }

    // Listens on a free port of 127.0.0.1.
    FakeHttpServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~FakeHttpServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The reply for a path (query included); unknown paths get a 404.
    void set(const std::string& path, int status, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[path] = Reply{status, std::move(body), std::move(headers)};
    }
    void remove(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.erase(path);
    }
    // Paths requested so far, in order.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    void clear_requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }
    // The raw request heads seen so far.
    std::vector<std::string> heads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            answer(c);
            ::close(c);
        }
    }

    void answer(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<size_t>(n));
        }
        const size_t sp1 = head.find(' ');
        const size_t sp2 = head.find(' ', sp1 + 1);
        const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        Reply reply{404, R"({"message":"page not found"})", {}};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(path);
            heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
            if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
        bool typed = false;
        for (const auto& [k, v] : reply.headers) {
            out += k + ": " + v + "\r\n";
            typed = typed || k == "Content-Type";
        }
        if (!typed) out += "Content-Type: application/json\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
        const char* data = out.data();
        size_t left = out.size();
        while (left > 0) {
            ssize_t n = ::send(c, data, left, MSG_NOSIGNAL);
            if (n <= 0) return;
            data += n;
            left -= static_cast<size_t>(n);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::vector<std::string> requests_;
    std::vector<std::string> heads_;
};

}  // namespace qv::test
