// The Docker engine's named pipe: the pipe addresses on every system; on
// Windows the collector against a pipe this test serves itself
// (tests/net/pipe_server.h). The HTTP exchange over the pipe is tested by
// tests/net/http_stream_test.cpp.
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
#include "support/fixtures.h"
#include "support/json_keys.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

#ifdef _WIN32
#include <windows.h>

#include "net/pipe_server.h"
#endif

namespace qv::services {
namespace {

TEST(DockerNamedPipe, PipeAddresses) {
    EXPECT_EQ(detail::named_pipe_path("npipe:////./pipe/docker_engine"), "\\\\.\\pipe\\docker_engine");
    EXPECT_EQ(detail::named_pipe_path("npipe:////build-host/pipe/docker_engine"), "\\\\build-host\\pipe\\docker_engine");
    // In turn: no path at all, one slash too few, no pipe name, "pipes" in place of "pipe", an
    // empty host and another scheme.
    for (const char* bad : {"npipe://", "npipe:///./pipe/docker_engine", "npipe:////./pipe/", "npipe:////./pipes/x",
                            "npipe://////pipe/x", "unix:///var/run/docker.sock"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(detail::named_pipe_path(bad), std::invalid_argument);
    }
#ifndef _WIN32
    // Elsewhere a pipe address is understood and refused with a reason.
    try {
        get_docker_client("npipe:////./pipe/docker_engine");
        // Reached only if no exception came. It records a failure without throwing, so the handler
        // below does not swallow it.
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Named pipes are a Windows facility: \\\\.\\pipe\\docker_engine");
    }
#endif
}

#ifdef _WIN32

using test::PipeReply;
using test::PipeServer;

// Frames a body either by its length or in chunks of up to 1,000 bytes, so that both ways of
// ending a reply get read. A body of 2,500 bytes is sent as chunks of sizes 3e8, 3e8 and 1f4 in
// hexadecimal, followed by the closing chunk of size 0.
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

Json fixture_json(const std::string& name) { return Json::parse(test::read_fixture("services/" + name)); }

const std::string C1 = "b46786e1842c6b76950b60f375aba2c17999d436ded6decb7f35d701302e056a";
const std::string C2 = "4e076dc512cbf784dea3b0ee9363027f7a5843cd9cf1de08d24b229e377633f4";
const std::string IMAGE = "57cc2c7d6001de0a67f026d409484beadcdd04f763e3e54bd29f24b011d10589";

// The server compares the whole path, query included. A collector that asked with other parameters
// would get the 404 reply and the test would fail.
std::string stats_path(const std::string& id) { return "/containers/" + id + "/stats?stream=false&one-shot=true"; }

// The engine's replies captured from dockerd 20.10: two containers, the
// first cycle's samples, then the second's (after `second_cycle`). The
// listing and the samples come in chunks, the rest with a length.
class EnginePipe {
public:
    EnginePipe()
        : server_([this](const std::string& path) { return reply(path); }) {}
    // Switches both containers to the later sample. Called between two collections, so that one
    // cycle does not mix the samples.
    void second_cycle() { second_ = true; }
    PipeServer& server() { return server_; }

private:
    PipeReply reply(const std::string& path) {
        if (path == "/version") return {ok_reply(R"({"ApiVersion":"1.41","Os":"windows"})")};
        if (path == "/containers/json") {
            const Json captured = fixture_json("docker_containers.json");
            Json out = Json::array();
            // C2 is listed before C1, and the test expects its results in the same order, which
            // shows that the listing's order is kept.
            for (const auto& id : {C2, C1}) {
                Json c = captured[1];
                c["Id"] = id;
                c["Names"] = Json::array({"/name-" + id.substr(0, 4)});
                out.push_back(c);
            }
            return {ok_reply(out.dump(), true)};
        }
        // Both containers share one sample per cycle, so their figures are equal and only id and
        // name tell them apart.
        if (path == stats_path(C1) || path == stats_path(C2))
            return {ok_reply(fixture_json(second_ ? "docker_stats_2.json" : "docker_stats_1.json").dump(), true)};
        if (path == "/images/" + IMAGE + "/json") return {ok_reply(test::read_fixture("services/docker_image.json"))};
        // The length of 29 includes the line break at the end and has to be changed along with the
        // text.
        return {"HTTP/1.1 404 Not Found\r\nContent-Length: 29\r\n\r\n{\"message\":\"page not found\"}\n"};
    }
    // Declared before the server, whose callback reads it: the flag is set up before a request can
    // arrive and is destroyed after the server is gone.
    std::atomic<bool> second_{false};
    PipeServer server_;
};

TEST(DockerNamedPipe, CollectorReadsTheEngineOverItsPipe) {
    test::LogLines lines;
    EnginePipe engine;
    test::ManualClock clock;
    DockerCollector collector(clock);
    // The first cycle has no earlier counters to compare with, so it returns no records, only an
    // empty object.
    EXPECT_EQ(collector.docker_containers(engine.server().url()), Json::object());
    engine.second_cycle();
    clock.advance(60);
    Json r = collector.docker_containers(engine.server().url());
    ASSERT_EQ(test::keys_of(r), (std::vector<std::string>{C2, C1})) << lines.all();
    EXPECT_EQ(r[C1]["name"], "name-" + C1.substr(0, 4));
    EXPECT_EQ(r[C1]["image"], "testimg:1");
    // The figure follows from the difference between the two captured samples. The tolerance
    // allows for rounding in the last digits and nothing more.
    EXPECT_NEAR(r[C1]["cpu_percent"].get<double>(), 1.2935413113291705, 1e-12);
    const auto requests = engine.server().requests();
    // The exact total comes first, since an extra or repeated request would shift the positions
    // checked below.
    ASSERT_EQ(requests.size(), 10u);
    EXPECT_EQ(requests[0], "GET /version HTTP/1.1");
    // The second cycle: each sample, then its image.
    EXPECT_EQ(requests[6], "GET " + stats_path(C2) + " HTTP/1.1");
    EXPECT_EQ(requests[7], "GET /images/" + IMAGE + "/json HTTP/1.1");
}

TEST(DockerNamedPipe, DaemonErrorsAndAMissingPipeGiveTheErrorLine) {
    test::LogLines lines;
    DockerCollector collector;
    // A pipe that does not exist gives an empty result and a log line, not an exception to the
    // caller. The next line makes sure that the failure is logged only once.
    EXPECT_EQ(collector.docker_containers("npipe:////./pipe/qv-no-such-pipe"), Json::object());
    EXPECT_EQ(lines.count("Error connecting to Docker daemon"), 1u) << lines.all();
    EXPECT_TRUE(lines.contains("Failed to connect to \\\\.\\pipe\\qv-no-such-pipe: ")) << lines.all();

    PipeServer refusing([](const std::string&) {
        // The length of 27 covers the JSON text exactly; it must follow any change to the message.
        return PipeReply{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 27\r\n\r\n{\"message\":\"engine is ill\"}"};
    });
    // The same collector is used again after its failed connection, so one bad address must not
    // spoil later calls.
    EXPECT_EQ(collector.docker_containers(refusing.url()), Json::object());
    // The log shows the text inside the message field, not the JSON around it.
    EXPECT_TRUE(lines.contains("500 from the Docker daemon: engine is ill")) << lines.all();
}

#endif  // _WIN32

}  // namespace
}  // namespace qv::services
