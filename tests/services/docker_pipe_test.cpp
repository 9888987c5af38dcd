// The Docker engine's named pipe: HTTP/1.1 written to and read from a byte
// stream (the request text, the reply reader with its bounds, the pipe
// addresses) on every system; on Windows the collector and the exchange
// against a pipe this test serves itself (CreateNamedPipeW in a thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/docker.h"
#include "net/http_detail.h"
#include "services/pipe_http.h"
#include "support/fixtures.h"
#include "support/json_keys.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qv::services {
namespace {

using detail::HttpReplyReader;

net::HttpResponse read_whole(const std::string& stream, std::size_t max_reply = 1 << 20, std::size_t piece = 0) {
    HttpReplyReader reader(max_reply);
    if (piece == 0) {
        reader.feed(stream);
    } else {
        for (std::size_t at = 0; at < stream.size() && reader.feed(stream.substr(at, piece)); at += piece) {
        }
    }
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
    EXPECT_EQ(r.headers, (net::Headers{{"B", "2"}, {"Content-Length", "0"}}));
}

TEST(PipeHttpReply, BoundsAndBrokenRepliesFail) {
    struct Case {
        const char* what;
        std::string stream;
        std::size_t max_reply;
        std::string error;
    };
    const std::string big_head = "HTTP/1.1 200 OK\r\nX: " + std::string(detail::MAX_REPLY_HEAD, 'a');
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
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.body.empty());
    }
    // A body over the bound fails as soon as its size is known: the reader
    // takes nothing more.
    HttpReplyReader reader(10);
    EXPECT_FALSE(reader.feed("HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n"));
    EXPECT_TRUE(reader.failed());
    EXPECT_FALSE(reader.feed("more"));
}

TEST(PipeHttpRequest, RequestTextAndPipeAddresses) {
    net::HttpRequest get;
    get.url = "http://localhost/containers/json?all=0";
    get.headers = {{"Accept", "application/json"}, {"X-Two", "2"}};
    EXPECT_EQ(detail::http_request_text(get),
              "GET /containers/json?all=0 HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\nX-Two: 2\r\n"
              "Connection: close\r\n\r\n");
    net::HttpRequest post;
    post.method = "POST";
    post.url = "http://[::1]:2375";
    post.headers = {{"Host", "docker"}};
    post.body = "{}";
    EXPECT_EQ(detail::http_request_text(post),
              "POST / HTTP/1.1\r\nHost: docker\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");

    EXPECT_EQ(detail::named_pipe_path("npipe:////./pipe/docker_engine"), "\\\\.\\pipe\\docker_engine");
    EXPECT_EQ(detail::named_pipe_path("npipe:////build-host/pipe/docker_engine"), "\\\\build-host\\pipe\\docker_engine");
    for (const char* bad : {"npipe://", "npipe:///./pipe/docker_engine", "npipe:////./pipe/", "npipe:////./pipes/x",
                            "npipe://////pipe/x", "unix:///var/run/docker.sock"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(detail::named_pipe_path(bad), std::invalid_argument);
    }
#ifndef _WIN32
    // Elsewhere a pipe address is understood and refused with a reason.
    try {
        get_docker_client("npipe:////./pipe/docker_engine");
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Named pipes are a Windows facility: \\\\.\\pipe\\docker_engine");
    }
#endif
}

#ifdef _WIN32

// One answer of the pipe server: `bytes` written as they are (all at once,
// or one at a time `dribble_ms` apart), then the pipe held open for
// `hold_ms` before it is closed.
struct PipeReply {
    std::string bytes;
    int dribble_ms = 0;
    int hold_ms = 0;
};

std::string ok_reply(const std::string& body, bool chunked = false) {
    if (!chunked)
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 1000) {
        const std::string piece = body.substr(at, 1000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        out += std::string(size) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// A named pipe server on a thread: serves one connection at a time, reads
// the request head, records its request line and answers as `handler` says.
class PipeServer {
public:
    using Handler = std::function<PipeReply(const std::string& path)>;
    explicit PipeServer(Handler handler) : handler_(std::move(handler)) {
        static std::atomic<int> serial{0};
        name_ = "\\\\.\\pipe\\qv-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(serial++);
        // The first instance exists before the constructor returns.
        pipe_ = create();
        thread_ = std::thread([this] { serve(); });
    }
    ~PipeServer() {
        stop_ = true;
        // Unblocks a ConnectNamedPipe that waits for a client.
        HANDLE h = ::CreateFileA(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        thread_.join();
    }
    const std::string& name() const { return name_; }
    std::string url() const {
        std::string out = "npipe://" + name_;
        for (auto& c : out) c = c == '\\' ? '/' : c;
        return out;
    }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    HANDLE create() const {
        return ::CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                  PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    }
    void serve() {
        while (!stop_) {
            HANDLE pipe = pipe_ != INVALID_HANDLE_VALUE ? pipe_ : create();
            pipe_ = INVALID_HANDLE_VALUE;
            if (pipe == INVALID_HANDLE_VALUE) return;
            if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
                ::CloseHandle(pipe);
                continue;
            }
            // The next instance listens before this one is answered: a client
            // never finds the pipe gone between two exchanges.
            if (!stop_) pipe_ = create();
            if (!stop_) answer(pipe);
            ::FlushFileBuffers(pipe);
            ::DisconnectNamedPipe(pipe);
            ::CloseHandle(pipe);
        }
        if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
    }
    void answer(HANDLE pipe) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            DWORD n = 0;
            if (!::ReadFile(pipe, buf, sizeof buf, &n, nullptr) || n == 0) return;
            head.append(buf, n);
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(line);
        }
        // "GET /path HTTP/1.1"
        const auto first = line.find(' ');
        const std::string path = line.substr(first + 1, line.rfind(' ') - first - 1);
        const PipeReply reply = handler_(path);
        DWORD written = 0;
        if (reply.dribble_ms == 0) {
            ::WriteFile(pipe, reply.bytes.data(), static_cast<DWORD>(reply.bytes.size()), &written, nullptr);
        } else {
            for (char c : reply.bytes) {
                if (stop_ || !::WriteFile(pipe, &c, 1, &written, nullptr)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.dribble_ms));
            }
        }
        for (int waited = 0; waited < reply.hold_ms && !stop_; waited += 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    Handler handler_;
    std::string name_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

Json fixture_json(const std::string& name) { return Json::parse(test::read_fixture("services/" + name)); }

const std::string C1 = "b46786e1842c6b76950b60f375aba2c17999d436ded6decb7f35d701302e056a";
const std::string C2 = "4e076dc512cbf784dea3b0ee9363027f7a5843cd9cf1de08d24b229e377633f4";
const std::string IMAGE = "57cc2c7d6001de0a67f026d409484beadcdd04f763e3e54bd29f24b011d10589";

std::string stats_path(const std::string& id) { return "/containers/" + id + "/stats?stream=false&one-shot=true"; }

// The engine's replies captured from dockerd 20.10: two containers, the
// first cycle's samples, then the second's (after `second_cycle`). The
// listing and the samples come in chunks, the rest with a length.
class EnginePipe {
public:
    EnginePipe()
        : server_([this](const std::string& path) { return reply(path); }) {}
    void second_cycle() { second_ = true; }
    PipeServer& server() { return server_; }

private:
    PipeReply reply(const std::string& path) {
        if (path == "/version") return {ok_reply(R"({"ApiVersion":"1.41","Os":"windows"})")};
        if (path == "/containers/json") {
            const Json captured = fixture_json("docker_containers.json");
            Json out = Json::array();
            for (const auto& id : {C2, C1}) {
                Json c = captured[1];
                c["Id"] = id;
                c["Names"] = Json::array({"/name-" + id.substr(0, 4)});
                out.push_back(c);
            }
            return {ok_reply(out.dump(), true)};
        }
        if (path == stats_path(C1) || path == stats_path(C2))
            return {ok_reply(fixture_json(second_ ? "docker_stats_2.json" : "docker_stats_1.json").dump(), true)};
        if (path == "/images/" + IMAGE + "/json") return {ok_reply(test::read_fixture("services/docker_image.json"))};
        return {"HTTP/1.1 404 Not Found\r\nContent-Length: 29\r\n\r\n{\"message\":\"page not found\"}\n"};
    }
    std::atomic<bool> second_{false};
    PipeServer server_;
};

TEST(DockerNamedPipe, CollectorReadsTheEngineOverItsPipe) {
    test::LogLines lines;
    EnginePipe engine;
    test::ManualClock clock;
    DockerCollector collector(clock);
    EXPECT_EQ(collector.docker_containers(engine.server().url()), Json::object());
    engine.second_cycle();
    clock.advance(60);
    Json r = collector.docker_containers(engine.server().url());
    ASSERT_EQ(test::keys_of(r), (std::vector<std::string>{C2, C1})) << lines.all();
    EXPECT_EQ(r[C1]["name"], "name-" + C1.substr(0, 4));
    EXPECT_EQ(r[C1]["image"], "testimg:1");
    EXPECT_NEAR(r[C1]["cpu_percent"].get<double>(), 1.2935413113291705, 1e-12);
    const auto requests = engine.server().requests();
    ASSERT_EQ(requests.size(), 10u);
    EXPECT_EQ(requests[0], "GET /version HTTP/1.1");
    // The second cycle: each sample, then its image.
    EXPECT_EQ(requests[6], "GET " + stats_path(C2) + " HTTP/1.1");
    EXPECT_EQ(requests[7], "GET /images/" + IMAGE + "/json HTTP/1.1");
}

TEST(DockerNamedPipe, DaemonErrorsAndAMissingPipeGiveTheErrorLine) {
    test::LogLines lines;
    DockerCollector collector;
    EXPECT_EQ(collector.docker_containers("npipe:////./pipe/qv-no-such-pipe"), Json::object());
    EXPECT_EQ(lines.count("Error connecting to Docker daemon"), 1u) << lines.all();
    EXPECT_TRUE(lines.contains("Failed to connect to \\\\.\\pipe\\qv-no-such-pipe: ")) << lines.all();

    PipeServer refusing([](const std::string&) {
        return PipeReply{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 27\r\n\r\n{\"message\":\"engine is ill\"}"};
    });
    EXPECT_EQ(collector.docker_containers(refusing.url()), Json::object());
    EXPECT_TRUE(lines.contains("500 from the Docker daemon: engine is ill")) << lines.all();
}

// The exchange's limits: each one ends the exchange with the same text as
// the HTTP client's, well within the test's patience.
TEST(DockerNamedPipe, StallTotalTimeCancelAndReplyBound) {
    using Clock = std::chrono::steady_clock;
    auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";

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

    PipeServer dribbling([&](const std::string&) { return PipeReply{head + std::string(100, 'x'), 50, 0}; });
    request.timeout = 2;
    request.total_timeout = 0.6;
    start = Clock::now();
    r = detail::pipe_http_request(dribbling.name(), request);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("Operation timed out after ", 0), 0u) << r.error;
    EXPECT_LT(seconds_since(start), 3.0);

    std::atomic<bool> cancel{false};
    request.total_timeout = 0;
    request.timeout = 30;
    request.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    start = Clock::now();
    r = detail::pipe_http_request(stalling.name(), request);
    canceller.join();
    EXPECT_EQ(r.error, "Cancelled");
    EXPECT_LT(seconds_since(start), 3.0);

    request.cancel = nullptr;
    request.max_reply = 10;
    PipeServer large([&](const std::string&) { return PipeReply{head + std::string(100, 'x')}; });
    r = detail::pipe_http_request(large.name(), request);
    EXPECT_EQ(r.error, "Reply larger than 10 bytes");

    PipeServer silent([&](const std::string&) { return PipeReply{}; });
    r = detail::pipe_http_request(silent.name(), request);
    EXPECT_EQ(r.error, "Empty reply from server");
}

#endif  // _WIN32

}  // namespace
}  // namespace qv::services
