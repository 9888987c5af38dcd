// net/socket.h against real sockets on loopback, on every system (POSIX
// sockets, Winsock): the look-up of addresses and their texts, one exchange
// made of single sends, receives and waits, and the ends of a wait (the time,
// the thread's deadline, the exit request).
#include "net/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "support/loopback_server.h"
#include "net/tcp_connect.h"

namespace qv::net {
namespace {

using Steady = std::chrono::steady_clock;

Deadline in_seconds(double s) {
    return Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(s));
}

double seconds_since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// A connected socket to the loopback server on `port`.
Socket connect_loopback(int port) {
    std::vector<SocketAddress> addresses;
    EXPECT_EQ(resolve_stream_addresses("127.0.0.1", port, addresses), 0);
    if (addresses.empty()) return Socket();
    TcpConnectResult r = tcp_connect(addresses.front().get(), addresses.front().length, in_seconds(5));
    EXPECT_TRUE(r.connected()) << r.error;
    return Socket(r.fd);
}

TEST(SocketAddresses, LiteralsResolveToThemselvesAndUnknownNamesFailWithAText) {
    ASSERT_TRUE(start_sockets());
    for (const char* host : {"127.0.0.1", "192.0.2.7", "::1", "2001:db8::17"}) {
        SCOPED_TRACE(host);
        std::vector<SocketAddress> addresses;
        ASSERT_EQ(resolve_stream_addresses(host, 443, addresses), 0);
        ASSERT_FALSE(addresses.empty());
        for (const SocketAddress& a : addresses) {
            EXPECT_EQ(address_text(a.get()), host);
            EXPECT_GT(a.length, 0u);
        }
    }
    std::vector<SocketAddress> none;
    const int rc = resolve_stream_addresses("qv-no-such-host.invalid", 80, none);
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(resolve_error_text(rc).empty());
}

TEST(SocketExchange, SingleSendsReceivesAndWaitsCarryAWholeExchange) {
    test::LoopbackServer server([](const test::Received&) { return test::Answer::text("{\"a\":1}"); });
    Socket socket = connect_loopback(server.port());
    ASSERT_TRUE(socket.is_open());

    // Nothing has come yet: a receive would block.
    char buf[4096];
    SocketTransfer first = receive_some(socket.get(), buf, sizeof buf);
    EXPECT_TRUE(first.would_block);
    EXPECT_EQ(first.bytes, 0u);
    EXPECT_FALSE(first.closed);

    std::string_view request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    while (!request.empty()) {
        SocketTransfer sent = send_some(socket.get(), request);
        ASSERT_EQ(sent.error, 0) << socket_error_text(sent.error);
        if (sent.would_block) {
            ASSERT_EQ(wait_socket(socket.get(), Readiness::writable, in_seconds(5)).outcome, WaitOutcome::ready);
        }
        request.remove_prefix(sent.bytes);
    }
    std::string reply;
    for (;;) {
        SocketTransfer got = receive_some(socket.get(), buf, sizeof buf);
        ASSERT_EQ(got.error, 0) << socket_error_text(got.error);
        if (got.closed) break;
        reply.append(buf, got.bytes);
        if (got.would_block) {
            ASSERT_EQ(wait_socket(socket.get(), Readiness::readable, in_seconds(5)).outcome, WaitOutcome::ready);
        }
    }
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("{\"a\":1}"), std::string::npos) << reply;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].head.rfind("GET /x HTTP/1.1\r\n", 0), 0u);

    // The owner moves; only the last one holds the socket.
    Socket moved = std::move(socket);
    EXPECT_FALSE(socket.is_open());
    EXPECT_TRUE(moved.is_open());
    const NativeSocket raw = moved.release();
    EXPECT_FALSE(moved.is_open());
    EXPECT_NE(raw, NO_SOCKET);
    close_socket(raw);
}

TEST(SocketWait, AWaitEndsAtItsTimeTheThreadsDeadlineOrTheExitRequest) {
    // The server waits for a request that never comes: nothing to read.
    test::LoopbackServer server;
    Socket socket = connect_loopback(server.port());
    ASSERT_TRUE(socket.is_open());

    auto start = Steady::now();
    SocketWait w = wait_socket(socket.get(), Readiness::readable, in_seconds(0.3));
    EXPECT_EQ(w.outcome, WaitOutcome::timed_out);
    EXPECT_GE(seconds_since(start), 0.25);
    EXPECT_LT(seconds_since(start), 3.0);

    // A past time still ends the wait, without waiting.
    start = Steady::now();
    EXPECT_EQ(wait_socket(socket.get(), Readiness::readable, in_seconds(-1)).outcome, WaitOutcome::timed_out);
    EXPECT_LT(seconds_since(start), 1.0);

    {
        // The thread's deadline, earlier than the wait's own time, ends it.
        DeadlineScope scope(0.3);
        start = Steady::now();
        w = wait_socket(socket.get(), Readiness::readable, in_seconds(30));
        EXPECT_NE(w.outcome, WaitOutcome::ready);
        EXPECT_LT(seconds_since(start), 3.0);
    }

    // The exit request ends it at once.
    exit_event.set();
    start = Steady::now();
    w = wait_socket(socket.get(), Readiness::readable, in_seconds(30));
    exit_event.clear();
    EXPECT_EQ(w.outcome, WaitOutcome::stopped);
    EXPECT_LT(seconds_since(start), 1.0);

    // A connected socket with room to send is writable at once.
    EXPECT_EQ(wait_socket(socket.get(), Readiness::writable, in_seconds(5)).outcome, WaitOutcome::ready);
}

}  // namespace
}  // namespace qv::net
