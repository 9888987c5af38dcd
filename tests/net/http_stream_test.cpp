// HTTP/1.1 written to and read from a byte stream (the request text, the
// reply reader with its bounds) on every system; on Windows the exchange over
// a named pipe this test serves itself (CreateNamedPipeW in a thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "net/http_detail.h"
#include "net/http_stream.h"

#ifdef _WIN32
#include "net/pipe_server.h"
#include "net/windows/named_pipe_http.h"
#endif

namespace qv::net {
namespace {

using detail::HttpReplyReader;

// Runs a whole stream through one reader and returns its verdict. A `piece` of 0 feeds it in one
// call; otherwise it is cut up, so 12 bytes in pieces of 5 arrive as 5, 5 and 2. Feeding stops as
// soon as the reader wants no more, because the reply is complete or has failed.
net::HttpResponse read_whole(const std::string& stream, std::size_t max_reply = 1 << 20, std::size_t piece = 0) {
    HttpReplyReader reader(max_reply);
    if (piece == 0) {
        reader.feed(stream);
    } else {
        for (std::size_t at = 0; at < stream.size() && reader.feed(stream.substr(at, piece)); at += piece) {
        }
    }
    // Tells the reader that the stream has ended. A reply without a length is complete only at
    // this point, while one with a missing part becomes an error, so it must come before take().
    reader.finish();
    return reader.take();
}

TEST(PipeHttpReply, FramingsGiveTheSameReplyHoweverTheBytesArrive) {
    struct Case {
        const char* what;
        std::string stream;
        long status;
        std::string reason;
        std::string body;
    };
    // The chunked case adds up as 4 bytes and then 3 bytes, which join to the 7 bytes of {"a":1};
    // the extension after the semicolon and the trailer line must leave no trace in the body.
    const Case cases[] = {
        {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}", 200,
         "OK", "{\"a\":1}"},
        {"chunks with an extension and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\nX-Trailer: 1\r\n\r\n", 200,
         "OK", "{\"a\":1}"},
        {"to the end of the stream", "HTTP/1.0 404 Not Found\r\n\r\nno such container", 404, "Not Found",
         "no such container"},
        {"interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201,
         "Created", "ok"},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, "No Content", ""},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", 200, "OK", "hi"},
        {"bytes after the reply ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiTRAILING", 200, "OK", "hi"},
    };
    for (const auto& c : cases) {
        // Single bytes split each line end and chunk size across calls, and pieces of 5 cut at
        // shifting places, so the reader has to keep its state between calls.
        for (std::size_t piece : {0u, 1u, 5u}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            net::HttpResponse r = read_whole(c.stream, 1 << 20, piece);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.reason, c.reason);
            EXPECT_EQ(r.body, c.body);
        }
    }
    // Only the last block's headers.
    net::HttpResponse r = read_whole("HTTP/1.1 100 Continue\r\nA: 1\r\n\r\nHTTP/1.1 200 OK\r\nB: 2\r\nContent-Length: 0\r\n\r\n");
    // The header A of the interim reply must be gone, and the order of the remaining ones counts
    // in this comparison.
    EXPECT_EQ(r.headers, (net::Headers{{"B", "2"}, {"Content-Length", "0"}}));
}

TEST(PipeHttpReply, BoundsAndBrokenRepliesFail) {
    struct Case {
        const char* what;
        std::string stream;
        std::size_t max_reply;
        std::string error;
    };
    // The head never ends: the filler alone is as long as the bound and the text before it adds 20
    // bytes, so the reader must give up without having seen a blank line.
    const std::string big_head = "HTTP/1.1 200 OK\r\nX: " + std::string(detail::MAX_REPLY_HEAD, 'a');
    // The bound applies to the body as a whole: two chunks of 6 fit one by one under 10 but make
    // 12 together. In the last case the size 1 takes only "a", and "b" then stands where the line
    // end belongs.
    const Case cases[] = {
        {"announced length over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", 10,
         "Reply larger than 10 bytes"},
        {"chunks over the bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nabcdef\r\n", 10,
         "Reply larger than 10 bytes"},
        {"stream over the bound", "HTTP/1.1 200 OK\r\n\r\n" + std::string(11, 'x'), 10, "Reply larger than 10 bytes"},
        {"head over its bound", big_head, 1 << 20, "Reply head larger than 65536 bytes"},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 100,
         "Connection closed before the reply was complete"},
        {"last chunk missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 100,
         "Connection closed before the reply was complete"},
        {"nothing at all", "", 100, "Empty reply from server"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 100, "Malformed status line: SSH-2.0-OpenSSH_9.2"},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", 100, "Malformed status line: HTTP/1.1 2x0 OK"},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 100, "Malformed Content-Length: -1"},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 100,
         "Malformed chunk size: zz"},
        {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n", 100,
         "Malformed chunk end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::HttpResponse r = read_whole(c.stream, c.max_reply);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        // Several of these streams begin with a valid 200 line, and one delivers part of its body;
        // a failed reply must still show neither.
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.body.empty());
    }
    // A body over the bound fails as soon as its size is known: the reader
    // takes nothing more.
    HttpReplyReader reader(10);
    EXPECT_FALSE(reader.feed("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n"));
    EXPECT_TRUE(reader.failed());
    // A failure is final: later input is refused as well and cannot revive the reader.
    EXPECT_FALSE(reader.feed("more"));
}

// Pins the exact text, including what is added to the caller's headers: Host taken from the URL,
// Content-Length when there is a body, and Connection: close at the end.
TEST(PipeHttpRequest, RequestText) {
    net::HttpRequest get;
    get.url = "http://localhost/containers/json?all=0";
    get.headers = {{"Accept", "application/json"}, {"X-Two", "2"}};
    EXPECT_EQ(detail::http_request_text(get),
              "GET /containers/json?all=0 HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\nX-Two: 2\r\n"
              "Connection: close\r\n\r\n");
    net::HttpRequest post;
    post.method = "POST";
    // The URL has no path, so the request line gets "/". The caller's own Host header replaces the
    // one that would come from the URL, and is not sent a second time.
    post.url = "http://[::1]:2375";
    post.headers = {{"Host", "docker"}};
    post.body = "{}";
    EXPECT_EQ(detail::http_request_text(post),
              "POST / HTTP/1.1\r\nHost: docker\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

#ifdef _WIN32

using test::PipeReply;
using test::PipeServer;

// The exchange's limits: each one ends the exchange with the same text as
// the HTTP client's, well within the test's patience.
TEST(NamedPipeHttp, StallTotalTimeCancelAndReplyBound) {
    using Clock = std::chrono::steady_clock;
    auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    // Promises 100 body bytes. The handlers below hold it by reference and run on server threads,
    // so it is declared before the servers and outlives them.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";

    // Sends 3 of the 100 bytes and then holds the pipe for 5 s, so the 0.4 s without data runs out
    // long before the pipe closes.
    PipeServer stalling([&](const std::string&) { return PipeReply{head + "abc", 0, 5000}; });
    net::HttpRequest request;
    request.url = "http://localhost/version";
    request.timeout = 0.4;
    auto start = Clock::now();
    net::HttpResponse r = detail::pipe_http_request(stalling.name(), request);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.error, net::detail::stalled_error(0.4));
    EXPECT_LT(seconds_since(start), 3.0);

    // One byte each 50 ms keeps the 2 s no-data limit from striking, while the 40 bytes of head
    // and 100 of body would need about 7 s. Only the total limit of 0.6 s can end this.
    PipeServer dribbling([&](const std::string&) { return PipeReply{head + std::string(100, 'x'), 50, 0}; });
    request.timeout = 2;
    request.total_timeout = 0.6;
    start = Clock::now();
    r = detail::pipe_http_request(dribbling.name(), request);
    EXPECT_FALSE(r.ok);
    // Only the start is compared, since the rest of the text may vary with the time taken.
    EXPECT_EQ(r.error.rfind("Operation timed out after ", 0), 0u) << r.error;
    EXPECT_LT(seconds_since(start), 3.0);

    std::atomic<bool> cancel{false};
    // Zero means no total limit here; the 30 s no-data limit is also too long to matter, which
    // leaves the cancel flag to end the exchange.
    request.total_timeout = 0;
    request.timeout = 30;
    request.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    start = Clock::now();
    // The server may still be holding the first exchange open. Its next pipe instance already
    // exists, so this client can connect and then waits without a reply until the flag is set.
    r = detail::pipe_http_request(stalling.name(), request);
    canceller.join();
    EXPECT_EQ(r.error, "Cancelled");
    EXPECT_LT(seconds_since(start), 3.0);

    // The flag is still true, so a request that kept the pointer would be cancelled again. The
    // stalled and total limits play no part in the two cases that follow.
    request.cancel = nullptr;
    request.max_reply = 10;
    PipeServer large([&](const std::string&) { return PipeReply{head + std::string(100, 'x')}; });
    r = detail::pipe_http_request(large.name(), request);
    EXPECT_EQ(r.error, "Reply larger than 10 bytes");

    // An answer without bytes or hold time closes the pipe right after the request, which must
    // read as an empty reply and not as a time-out.
    PipeServer silent([&](const std::string&) { return PipeReply{}; });
    r = detail::pipe_http_request(silent.name(), request);
    EXPECT_EQ(r.error, "Empty reply from server");
}

#endif  // _WIN32

}  // namespace
}  // namespace qv::net
