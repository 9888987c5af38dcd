// The HTTP client against a server inside the test, on every system: libcurl
// on Linux and WinHTTP on Windows must send the same request and report the
// same outcomes (reply, status, size limit, time-out, stop request).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/deadline.h"
#include "core/policy.h"
#include "net/gzip.h"
#include "net/http_client.h"
#include "support/loopback_server.h"

namespace qv::net {
namespace {

using test::Answer;
using test::LoopbackServer;
using test::Received;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reply checks come first and the request checks second: the server keeps what it received, so
// the raw head can be compared after the exchange is over.
TEST(HttpExchange, PostCarriesTheGivenHeadersInOrderAndAGzipBody) {
    LoopbackServer server([](const Received&) {
        Answer a = Answer::text(R"({"config":{}})");
        a.headers = {{"X-Reply", "yes"}};
        return a;
    });
    const std::string json = R"({"get_config":true,"name":"h\u00e9te"})";
    HttpRequest r;
    r.method = "POST";
    r.url = server.url("/collect");
    r.body = gzip_compress(json);
    // Content-Length counts the compressed body, so these headers can be filled in only after
    // gzip_compress() has run.
    r.headers = {{"Content-Type", "application/json"},
                 {"Content-Encoding", "gzip"},
                 {"Content-Length", std::to_string(r.body.size())},
                 {"Authorization", "Bearer abc"}};
    bool connected_called = false;
    r.on_connected = [&] { connected_called = true; };
    HttpResponse resp = http_request(r);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_TRUE(resp.connected);
    EXPECT_TRUE(connected_called);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.reason, "OK");
    EXPECT_EQ(resp.body, R"({"config":{}})");
    bool reply_header = false;
    // Other reply headers may be present as well, so the loop looks for one match and does not
    // compare the whole list.
    for (const auto& [name, value] : resp.headers) reply_header |= name == "X-Reply" && value == "yes";
    EXPECT_TRUE(reply_header);

    // The count must be asserted before the first element is read: an empty list would make the
    // index below invalid.
    ASSERT_EQ(server.requests().size(), 1u);
    const Received got = server.requests()[0];
    // rfind() with position 0 can match only at the very start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(got.head.rfind("POST /collect HTTP/1.1\r\n", 0), 0u) << got.head;
    EXPECT_EQ(got.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(got.has_header("User-Agent")) << got.head;
    EXPECT_FALSE(got.has_header("Accept")) << got.head;
    EXPECT_FALSE(got.has_header("Accept-Encoding")) << got.head;
    // The agent's four headers, in the order given, once each.
    std::size_t at = 0;
    for (const char* name : {"Content-Type: application/json\r\n", "Content-Encoding: gzip\r\n",
                             "Content-Length: ", "Authorization: Bearer abc\r\n"}) {
        // Each search starts where the previous name was found, so a name that occurs only earlier
        // in the head counts as missing. The search from found + 1 then catches a repeat further
        // on.
        std::size_t found = got.head.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " missing or out of order in\n" << got.head;
        EXPECT_EQ(got.head.find(name, found + 1), std::string::npos) << name << " twice";
        at = found;
    }
    EXPECT_EQ(got.head, "POST /collect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                            "\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
                            std::to_string(r.body.size()) + "\r\nAuthorization: Bearer abc\r\n");
    EXPECT_EQ(gzip_decompress(got.body), json);
}

TEST(HttpExchange, ALargeBodyArrivesWhole) {
    LoopbackServer server([](const Received& got) { return Answer::text(std::to_string(got.body.size())); });
    std::string body;
    // Makes a pattern in which neighbouring bytes differ: 0, 138, 25 and so on. A lost or swapped
    // piece therefore tends to show, which a run of one character would hide. The product passes
    // 2^32 after some 542,000 bytes and wraps, which is well defined for unsigned values.
    for (unsigned i = 0; body.size() < 3000000; ++i) body += static_cast<char>((i * 7919u) % 251u);
    HttpRequest r;
    r.method = "POST";
    r.url = server.url("/packages");
    r.body = body;
    r.headers = {{"Content-Length", std::to_string(body.size())}};
    r.timeout = 2;
    HttpResponse resp = http_request(r);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.body, std::to_string(body.size()));
    ASSERT_EQ(server.requests().size(), 1u);
    // Compares inside EXPECT_TRUE so that a mismatch does not print two bodies of 3 MB.
    EXPECT_TRUE(server.requests()[0].body == body);
}

TEST(HttpExchange, EveryStatusIsACompletedExchangeAndThePathIsSentAsGiven) {
    LoopbackServer server([](const Received&) { return Answer::text("denied", 401); });
    // The escapes must reach the server untouched: decoding %2F would turn one path segment into
    // two, and a decoded %20 would put a space inside the request line.
    HttpResponse resp = http_get(server.url("/a%2Fb/c?x=1&y=%20"), 2);
    // Here `ok` means that a reply was read to its end; whether the server agreed is told by the
    // status alone.
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(resp.body, "denied");
    ASSERT_EQ(server.requests().size(), 1u);
    // Nothing but the Host header: no agent name, Accept, cache or connection headers.
    EXPECT_EQ(server.requests()[0].head,
              "GET /a%2Fb/c?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n");
}

// The same 1000-byte reply is read under a limit of 1000 and then 999, which pins the comparison
// to "more than the limit" and not "the limit or more".
TEST(HttpExchange, ReplyAtTheLimitIsReadWholeAndOneByteMoreFails) {
    LoopbackServer server([](const Received&) { return Answer::text(std::string(1000, 'a')); });
    HttpRequest r;
    r.url = server.url("/x");
    r.max_reply = 1000;
    HttpResponse resp = http_request(r);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.body.size(), 1000u);
    r.max_reply = 999;
    resp = http_request(r);
    EXPECT_FALSE(resp.ok);
    EXPECT_EQ(resp.error, "Reply larger than 999 bytes");
    // The part read before the limit was passed must not be handed out as if it were a reply.
    EXPECT_TRUE(resp.body.empty());

    // A body without an end stops at the limit too.
    LoopbackServer endless([](const Received&) { return Answer::of(Answer::Kind::endless); });
    r.url = endless.url("/x");
    r.max_reply = 100000;
    auto start = std::chrono::steady_clock::now();
    resp = http_request(r);
    EXPECT_EQ(resp.error, "Reply larger than 100000 bytes");
    // The reply has no end of its own, so a prompt return shows that the size limit stopped the
    // reading.
    EXPECT_LT(seconds_since(start), 3.0);
}

TEST(HttpExchange, FailuresComeBackAsErrors) {
    // A server that answers too late: the time-out without data.
    LoopbackServer slow([](const Received&) {
        Answer a = Answer::text("late");
        // The delay is far longer than the 0.5 s time-out below, so the answer cannot arrive first
        // even on a slow machine.
        a.delay = 4;
        return a;
    });
    HttpRequest r;
    r.url = slow.url("/x");
    r.timeout = 0.5;
    auto start = std::chrono::steady_clock::now();
    HttpResponse resp = http_request(r);
    double took = seconds_since(start);
    EXPECT_FALSE(resp.ok);
    // The time-out strikes while waiting for the reply, after the connection was made, and the
    // response must keep that apart from a failed connect.
    EXPECT_TRUE(resp.connected);
    EXPECT_EQ(resp.error, "Timed out: no data for 0.5 s");
    // The lower bound shows that the client really waited, with 50 ms of slack for timer rounding;
    // the upper bound stays well under the server's 4 s.
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 2.0);

    // The whole exchange's limit ends a reply that keeps coming.
    LoopbackServer endless([](const Received&) { return Answer::of(Answer::Kind::stall_in_body); });
    r.url = endless.url("/x");
    // The no-data limit of 5 s lies beyond the 2 s allowed below, so only the total limit of 0.6 s
    // can end this exchange in time.
    r.timeout = 5;
    r.total_timeout = 0.6;
    start = std::chrono::steady_clock::now();
    resp = http_request(r);
    took = seconds_since(start);
    EXPECT_FALSE(resp.ok);
    EXPECT_FALSE(resp.error.empty());
    EXPECT_LT(took, 2.0) << resp.error;

    // Closed without a reply.
    LoopbackServer closing([](const Received&) { return Answer::of(Answer::Kind::close); });
    resp = http_get(closing.url("/x"), 2);
    EXPECT_FALSE(resp.ok);
    EXPECT_FALSE(resp.error.empty());
    EXPECT_TRUE(resp.body.empty());

    // Nothing listens: not connected.
    resp = http_get("http://127.0.0.1:" + std::to_string(test::closed_port()) + "/", 2);
    EXPECT_FALSE(resp.ok);
    EXPECT_FALSE(resp.connected);
    // Leaving out the first letter matches both "Connect" and "connect", as the wording may differ
    // between the client libraries.
    EXPECT_NE(resp.error.find("onnect"), std::string::npos) << resp.error;

    // A header that would split the request: nothing is sent.
    LoopbackServer untouched;
    // Starts from a fresh request, as the time-outs set above would otherwise carry over.
    r = HttpRequest{};
    r.url = untouched.url("/x");
    // The embedded line end would turn one header value into two header lines.
    r.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
    resp = http_request(r);
    EXPECT_FALSE(resp.connected);
    EXPECT_EQ(resp.error.rfind("Invalid header", 0), 0u) << resp.error;
    // Zero connections shows that the header is checked before the client connects, not just
    // before it writes.
    EXPECT_EQ(untouched.connections(), 0);
}

TEST(HttpExchange, AStopRequestEndsTheExchangeInEveryPhase) {
    LoopbackServer silent([](const Received&) {
        Answer a = Answer::text("late");
        // Both this delay and the 20 s time-out below are far longer than the 300 ms before a
        // stop, so neither can be what ends the exchange.
        a.delay = 30;
        return a;
    });
    LoopbackServer stalling([](const Received&) { return Answer::of(Answer::Kind::stall_in_body); });
    struct Case {
        const char* name;
        LoopbackServer* server;
    };
    for (const Case& c : {Case{"waiting for the reply", &silent}, Case{"in the middle of the body", &stalling}}) {
        SCOPED_TRACE(c.name);
        HttpRequest r;
        r.url = c.server->url("/x");
        r.timeout = 20;
        // The exit request.
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            request_exit();
        });
        auto start = std::chrono::steady_clock::now();
        HttpResponse resp = http_request(r);
        double took = seconds_since(start);
        // The join must come before the clear: a stopper still running could set the event again
        // afterwards and cancel the next request.
        stopper.join();
        exit_event.clear();
        EXPECT_EQ(resp.error, "Cancelled");
        EXPECT_TRUE(resp.connected);
        EXPECT_TRUE(resp.body.empty());
        // Allows 0.3 s for the sleeping thread and 0.35 s for the client to notice the stop, so a
        // client that looks only about once a second would fail.
        EXPECT_LT(took, 0.3 + 0.35);

        // The request's own cancel flag.
        std::atomic<bool> cancel{false};
        // The request holds a pointer to the flag, so the flag must outlive the exchange; the
        // thread that writes to it is joined before it goes out of scope.
        r.cancel = &cancel;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel = true;
        });
        start = std::chrono::steady_clock::now();
        resp = http_request(r);
        took = seconds_since(start);
        canceller.join();
        EXPECT_EQ(resp.error, "Cancelled");
        EXPECT_LT(took, 0.3 + 0.35);
    }

    // The thread's deadline shortens the time-outs.
    HttpRequest r;
    r.url = silent.url("/x");
    r.timeout = 20;
    auto start = std::chrono::steady_clock::now();
    HttpResponse resp;
    {
        // The scope covers the call alone. Its 0.5 s must win over the request's 20 s, and the
        // server's answer would take 30 s.
        DeadlineScope scope(0.5);
        resp = http_request(r);
    }
    double took = seconds_since(start);
    EXPECT_FALSE(resp.ok);
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 1.5) << resp.error;

    // Work that must end already sends nothing.
    const int before = silent.connections();
    exit_event.set();
    resp = http_request(r);
    // Cleared right after the call, before the checks, since a set event would cancel later
    // exchanges in this process as well.
    exit_event.clear();
    EXPECT_EQ(resp.error, "Cancelled");
    EXPECT_FALSE(resp.connected);
    EXPECT_EQ(silent.connections(), before);
}

TEST(HttpExchange, PinnedAddressIsConnectedToAndTheHostHeaderNamesTheUrlsHost) {
    LoopbackServer server;
    HttpRequest r;
    // The .invalid domain is reserved and does not resolve in DNS, so a reply can only mean that
    // the client went to the pinned address.
    r.url = "http://qv-pinned.invalid:" + std::to_string(server.port()) + "/p";
    r.pinned_address = "127.0.0.1";
    r.ip_version = 4;
    HttpResponse resp = http_request(r);
    ASSERT_TRUE(resp.ok) << resp.error;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Host"), "qv-pinned.invalid:" + std::to_string(server.port()));

    // The field takes one address, not a list. The count of 1 below is the first exchange, so the
    // refused one opened no connection.
    r.pinned_address = "127.0.0.1,10.0.0.1";
    resp = http_request(r);
    EXPECT_FALSE(resp.ok);
    EXPECT_EQ(resp.error, "Invalid pinned address: 127.0.0.1,10.0.0.1");
    EXPECT_EQ(server.connections(), 1);
}

TEST(HttpExchange, GovernedRequestsConnectOnlyWhereTheLocalPolicyAllows) {
    LoopbackServer server;
    const std::string port = std::to_string(server.port());
    set_local_policy(std::make_shared<LocalPolicy>(
        LocalPolicy::from_json(Json::parse(R"({"allow_targets": ["10.0.0.0/8"]})"))));
    // The agent's own requests are not governed.
    EXPECT_EQ(http_get(server.url("/"), 5).status, 200);
    {
        TargetPolicyScope governed;
        // Tries a literal address and a host name, so that naming the host is no way around the
        // address rule.
        for (const std::string& url : {server.url("/"), "http://localhost:" + port + "/"}) {
            SCOPED_TRACE(url);
            HttpResponse refused = http_get(url, 5);
            EXPECT_FALSE(refused.ok);
            EXPECT_FALSE(refused.connected);
            EXPECT_TRUE(refused.refused_by_policy);
            EXPECT_NE(refused.error.find("not allowed by local policy"), std::string::npos) << refused.error;
        }
        // The one connection is the ungoverned request made before the scope began.
        EXPECT_EQ(server.connections(), 1) << "no connection was opened";
        // Replaces the policy while the scope is still open: the next request must follow the new
        // rule without a new scope.
        set_local_policy(std::make_shared<LocalPolicy>(
            LocalPolicy::from_json(Json::parse(R"({"allow_targets": ["127.0.0.0/8"]})"))));
        EXPECT_EQ(http_get(server.url("/"), 5).status, 200);
    }
    // The policy is not tied to this test's scope, so it is removed here to keep it from reaching
    // later tests.
    set_local_policy(nullptr);
}

}  // namespace
}  // namespace qv::net
