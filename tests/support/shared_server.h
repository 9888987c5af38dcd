#pragma once
// A real server (redis-server, nginx, snmpd, dnsmasq, the dev API ...) started
// once per test program: at the first test that asks for it, from that test's
// thread; stopped when the tests have run (stop_shared_servers(), called by
// tests/test_main.cpp). When it cannot start (the tool is not
// installed, no privileges, ...), every test that asks for it is skipped with
// the reason instead of failing.
//
//   test::SharedServer<test::NginxServer> nginx("nginx", [] { return std::make_unique<test::NginxServer>(); });
//
//   class NginxPeer : public ::testing::Test {
//   protected:
//       void SetUp() override {
//           if (!nginx.get()) GTEST_SKIP() << nginx.skip_reason();
//       }
//   };
//   TEST_F(NginxPeer, ...) { ... nginx->port() ... }
//
// The start function may do more than construct the server (fill it with
// data, register secrets): anything it throws is the reason to skip.
#include <unistd.h>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

namespace detail {

// How to stop each shared server started so far, in start order.
inline std::vector<std::function<void()>>& shared_server_stops() {
    static std::vector<std::function<void()>> stops;
    return stops;
}

}  // namespace detail

// Stops every shared server, the last started first. The test programs' main
// calls it once the tests have run: before the program's exit tears down the
// libraries (OpenSSL, ...) that a server's destructor may still use.
inline void stop_shared_servers() {
    auto& stops = detail::shared_server_stops();
    for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
    stops.clear();
}

template <class Server>
class SharedServer {
public:
    using Start = std::function<std::unique_ptr<Server>()>;

    // `name` names the server in the reason to skip ("nginx not usable here: ...").
    SharedServer(std::string name, Start start) : name_(std::move(name)), start_(std::move(start)) {}
    ~SharedServer() {
        // A child forked by a test that ends with exit() must not stop the
        // parent's server.
        if (::getpid() != owner_) (void)server_.release();
    }
    SharedServer(const SharedServer&) = delete;
    SharedServer& operator=(const SharedServer&) = delete;

    // The server, started at the first call; nullptr when it could not start.
    // Not for concurrent first calls (tests run one at a time).
    Server* get() {
        if (!tried_) {
            tried_ = true;
            owner_ = ::getpid();
            try {
                server_ = start_();
                if (!server_) throw std::runtime_error("no server");
                detail::shared_server_stops().push_back([this] { server_.reset(); });
            } catch (const std::exception& e) {
                server_.reset();
                reason_ = name_ + " not usable here: " + e.what();
            }
        }
        return server_.get();
    }
    // Why it could not start (empty while it runs).
    const std::string& skip_reason() {
        get();
        return reason_;
    }
    Server* operator->() { return checked(); }
    Server& operator*() { return *checked(); }

    // Stops it now; a later get() does not start it again.
    void stop() {
        tried_ = true;
        if (reason_.empty()) reason_ = name_ + " was stopped";
        server_.reset();
    }

private:
    Server* checked() {
        if (!get()) throw std::logic_error(reason_);
        return server_.get();
    }

    std::string name_;
    Start start_;
    bool tried_ = false;
    pid_t owner_ = 0;
    std::unique_ptr<Server> server_;
    std::string reason_;
};

}  // namespace qv::test
