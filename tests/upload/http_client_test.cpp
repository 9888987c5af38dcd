// The HTTP client's requests and failures against the plain HTTP server of
// support/loopback_server.h, on every system (libcurl on Linux, WinHTTP on
// Windows); over a unix socket: http_client_unix_socket_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/deadline.h"
#include "net/gzip.h"
#include "net/http_client.h"
#include "support/loopback_server.h"

namespace qv::net {
namespace {

using test::Answer;
using test::LoopbackServer;
using test::Received;

TEST(Gzip, RoundTripIsAValidRfc1952Member) {
    std::string text = R"({"b":1,"a":"ünïcödé"})";
    std::string z = gzip_compress(text);
    ASSERT_GE(z.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1f);  // gzip magic
    EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x8b);
    EXPECT_EQ(z[2], 8);  // deflate
    EXPECT_EQ(gzip_decompress(z), text);
    EXPECT_EQ(gzip_decompress(gzip_compress("")), "");
    // Concatenated members read as one stream.
    EXPECT_EQ(gzip_decompress(gzip_compress("ab") + gzip_compress("cd")), "abcd");
}

TEST(Gzip, RejectsCorruptTruncatedAndOversizedInput) {
    std::string z = gzip_compress(std::string(100000, 'x'));
    EXPECT_THROW(gzip_decompress(z.substr(0, z.size() / 2)), GzipError);
    EXPECT_THROW(gzip_decompress("not gzip at all"), GzipError);
    EXPECT_THROW(gzip_decompress(""), GzipError);
    EXPECT_THROW(gzip_decompress(z, 1000), GzipError);
}

TEST(Gzip, KeptWriterGivesTheBytesOfAFreshStream) {
    // Members of growing and shrinking sizes through one writer and one
    // output buffer: each must be exactly what a fresh stream makes.
    std::string noise;
    for (unsigned i = 0; i < 300000; ++i) noise += static_cast<char>((i * 7919u) % 251u);
    const std::vector<std::string> inputs = {
        R"({"a":1})", std::string(200000, 'x'), "", noise, R"({"b":"ünïcödé"})", noise.substr(0, 1000),
        std::string(70000, 'y') + noise.substr(0, 70000)};
    GzipWriter writer;
    std::string out;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        writer.compress(inputs[i], out);
        EXPECT_EQ(out, gzip_compress(inputs[i])) << "member " << i;
        EXPECT_EQ(gzip_decompress(out), inputs[i]) << "member " << i;
    }
}

TEST(HttpClient, SendsExactlyTheGivenHeadersInOrder) {
    LoopbackServer peer([](const Received&) {
        Answer a = Answer::text("{}");
        a.headers = {{"Content-Type", "application/json"}};
        return a;
    });
    HttpRequest r;
    r.method = "POST";
    r.url = peer.url("/collect");
    r.body = std::string("\x1f\x8b binary \0 body", 16);
    r.headers = {{"Host", "example.test"},
                 {"Content-Type", "application/json"},
                 {"Content-Encoding", "gzip"},
                 {"Content-Length", std::to_string(r.body.size())},
                 {"Authorization", "Bearer abc"}};
    auto resp = http_request(r);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_TRUE(resp.connected);
    EXPECT_EQ(resp.status, 200);
    ASSERT_EQ(peer.requests().size(), 1u);
    auto got = peer.requests()[0];
    EXPECT_EQ(got.head,
              "POST /collect HTTP/1.1\r\n"
              "Host: example.test\r\n"
              "Content-Type: application/json\r\n"
              "Content-Encoding: gzip\r\n"
              "Content-Length: 16\r\n"
              "Authorization: Bearer abc\r\n");
    EXPECT_EQ(got.body, r.body);
    // Reply headers come back in order.
    ASSERT_FALSE(resp.headers.empty());
    EXPECT_EQ(resp.headers[0].first, "Content-Type");
}

TEST(HttpClient, GetWithoutHeadersSendsOnlyHost) {
    LoopbackServer peer([](const Received&) { return Answer::text("hello", 404); });
    auto resp = http_get(peer.url("/status?x=1"), 2);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.status, 404);  // any status is a completed exchange
    EXPECT_EQ(resp.body, "hello");
    EXPECT_EQ(peer.requests()[0].head,
              "GET /status?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n");
}

TEST(HttpClient, RefusesHeaderValuesThatWouldSplitTheRequest) {
    LoopbackServer peer;
    for (const std::string& bad : std::vector<std::string>{"a\r\nX-Evil: 1", "a\nb", std::string("a\0b", 3)}) {
        HttpRequest r;
        r.url = peer.url("/x");
        r.headers = {{"Authorization", "Bearer " + bad}};
        auto resp = http_request(r);
        EXPECT_FALSE(resp.ok);
        EXPECT_FALSE(resp.connected);
        EXPECT_NE(resp.error.find("Invalid header"), std::string::npos);
    }
    EXPECT_EQ(peer.connections(), 0);
}

TEST(HttpClient, FailuresComeBackAsErrors) {
    struct Case {
        const char* name;
        Answer::Kind kind;
        double delay;
        bool connected;
        const char* error_part;
        // A failure comes back without waiting for anything more; the
        // endless body takes as long as 16 MiB take to arrive (WinHTTP under
        // Wine is several times slower than libcurl here).
        double at_most_seconds;
    };
    const Case cases[] = {
        {"reset", Answer::Kind::reset, 0, true, "", 3.5},
        {"closed without reply", Answer::Kind::close, 0, true, "", 3.5},
        {"endless body", Answer::Kind::endless, 0, true, "Reply larger than 16777216 bytes", 60},
        {"slower than the time-out", Answer::Kind::reply, 4, true, "Timed out: no data for 1 s", 3.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer peer([&](const Received&) {
            Answer a = Answer::of(c.kind);
            a.delay = c.delay;
            return a;
        });
        HttpRequest r;
        r.url = peer.url("/x");
        r.timeout = 1;
        auto start = std::chrono::steady_clock::now();
        auto resp = http_request(r);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_FALSE(resp.ok);
        EXPECT_EQ(resp.connected, c.connected);
        EXPECT_FALSE(resp.error.empty());
        EXPECT_NE(resp.error.find(c.error_part), std::string::npos) << resp.error;
        EXPECT_TRUE(resp.body.empty());
        EXPECT_LT(took, c.at_most_seconds);
    }
}

TEST(HttpClient, TheThreadsDeadlineTheExitRequestAndTheExitGraceEndASilentExchange) {
    // Accepts (the kernel completes the connection) and never answers.
    LoopbackServer peer([](const Received&) {
        Answer a = Answer::of(Answer::Kind::reply);
        a.delay = 60;
        return a;
    });
    auto timed = [&](const std::function<void()>& around, double request_exit_after) {
        std::thread requester;
        if (request_exit_after >= 0)
            requester = std::thread([request_exit_after] {
                std::this_thread::sleep_for(std::chrono::duration<double>(request_exit_after));
                request_exit();
            });
        auto start = std::chrono::steady_clock::now();
        around();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (requester.joinable()) requester.join();
        exit_event.clear();
        return took;
    };
    HttpRequest r;
    r.url = peer.url("/x");
    r.timeout = 30;
    r.total_timeout = 60;
    HttpResponse resp;
    // Deadline of the thread: both time-outs shortened.
    double took = timed([&] {
        DeadlineScope scope(0.5);
        resp = http_request(r);
    }, -1);
    EXPECT_FALSE(resp.ok);
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 1.5) << resp.error;
    // The exit request: abandoned within a slice, in the wait for the reply.
    took = timed([&] { resp = http_request(r); }, 0.3);
    EXPECT_EQ(resp.error, "Cancelled");
    EXPECT_TRUE(resp.connected);
    EXPECT_LT(took, 0.8);
    // With an exit grace the exchange goes on for the grace after the request.
    took = timed([&] {
        ExitGraceScope grace(0.6);
        resp = http_request(r);
    }, 0.2);
    EXPECT_EQ(resp.error, "Cancelled");
    EXPECT_GE(took, 0.75);
    EXPECT_LT(took, 1.4);
    // Work that must end already sends nothing.
    took = timed([&] {
        exit_event.set();
        resp = http_request(r);
    }, -1);
    EXPECT_EQ(resp.error, "Cancelled");
    EXPECT_FALSE(resp.connected);
    EXPECT_LT(took, 0.1);
}

TEST(HttpClient, RefusedConnectionIsNotConnected) {
    int port = test::closed_port();
    auto resp = http_get("http://127.0.0.1:" + std::to_string(port) + "/", 1);
    EXPECT_FALSE(resp.ok);
    EXPECT_FALSE(resp.connected);
    EXPECT_NE(resp.error.find("onnect"), std::string::npos) << resp.error;
}

TEST(HttpClient, ReplyAtTheCapIsReadWholeAndOneByteMoreFails) {
    std::string body(1000, 'a');
    LoopbackServer peer([&](const Received&) { return Answer::text(body, 200); });
    HttpRequest r;
    r.url = peer.url("/x");
    r.max_reply = 1000;
    auto resp = http_request(r);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.body.size(), 1000u);
    r.max_reply = 999;
    resp = http_request(r);
    EXPECT_FALSE(resp.ok);
    EXPECT_EQ(resp.error, "Reply larger than 999 bytes");
}

TEST(HttpClient, PinnedAddressIsUsedWithoutALookUp) {
    LoopbackServer peer;
    HttpRequest r;
    // The name does not resolve anywhere; the pinned address is used instead.
    r.url = "http://no-such-host.invalid:" + std::to_string(peer.port()) + "/p";
    r.pinned_address = "127.0.0.1";
    r.ip_version = 4;
    bool called = false;
    r.on_connected = [&] { called = true; };
    auto resp = http_request(r);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_TRUE(called);
    EXPECT_EQ(peer.requests()[0].header("Host"), "no-such-host.invalid:" + std::to_string(peer.port()));

    r.pinned_address = "127.0.0.1,10.0.0.1";  // not one address: refused before connecting
    resp = http_request(r);
    EXPECT_FALSE(resp.ok);
    EXPECT_EQ(resp.error, "Invalid pinned address: 127.0.0.1,10.0.0.1");
}

TEST(HttpClient, NothingOfOneRequestCarriesOverToTheNext) {
    // Requests of one thread share a kept libcurl handle: no option, header,
    // method or pinned address of one request may reach the next.
    LoopbackServer peer;
    const std::string url = "http://qv-pin-test.invalid:" + std::to_string(peer.port()) + "/p";
    HttpRequest pinned;
    pinned.method = "POST";
    pinned.url = url;
    pinned.body = "payload";
    pinned.headers = {{"Authorization", "Bearer abc"}, {"Content-Length", "7"}};
    pinned.pinned_address = "127.0.0.1";
    pinned.ip_version = 4;
    auto resp = http_request(pinned);
    ASSERT_TRUE(resp.ok) << resp.error;

    // The same name without the pin is looked up afresh, and does not resolve.
    HttpRequest unpinned;
    unpinned.url = url;
    unpinned.timeout = 1.0;
    resp = http_request(unpinned);
    EXPECT_FALSE(resp.connected) << "the address pinned for the previous request was used";
    EXPECT_EQ(peer.requests().size(), 1u);

    // A plain GET after the POST: no method, body or header of the POST.
    resp = http_get(peer.url("/after"), 2);
    ASSERT_TRUE(resp.ok) << resp.error;
    ASSERT_EQ(peer.requests().size(), 2u);
    auto got = peer.requests()[1];
    EXPECT_EQ(got.head, "GET /after HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n");
    EXPECT_EQ(got.body, "");

    // Each request has its own connection.
    resp = http_get(peer.url("/again"), 2);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(peer.requests().size(), 3u);
    EXPECT_EQ(peer.connections(), 3);
}

}  // namespace
}  // namespace qv::net
