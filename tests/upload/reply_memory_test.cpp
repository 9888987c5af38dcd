// needs: linux openssl fork
// What one reply of the API can cost the agent in memory: the agent binary
// against a loopback API whose replies are the cheapest shape to send and
// the dearest to build, "[{},{},...]", at every size that matters. Its peak
// resident memory is measured by the kernel (wait4's ru_maxrss).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using test::HttpServer;
using test::RecordedRequest;
using test::Reply;

// What the agent may hold at its peak whatever the API answers.
constexpr long MAX_PEAK_KIB = 64 * 1024;

// `prefix`, then "{}" elements separated by commas until the text is
// `bytes` long (give or take one element), then `suffix`.
std::string empty_objects(const std::string& prefix, std::size_t bytes, const std::string& suffix) {
    std::string text = prefix + "{}";
    text.reserve(bytes + suffix.size() + 3);
    while (text.size() + 3 + suffix.size() <= bytes) text += ",{}";
    return text + suffix;
}

// The agent binary, started with `env` only; ended and reaped by stop().
class Agent {
public:
    Agent(std::vector<std::string> env, const std::string& output) : env_(std::move(env)) {
        // Everything the child needs is ready before the fork.
        std::vector<char*> argv{program_.data(), nullptr};
        std::vector<char*> envp;
        for (auto& s : env_) envp.push_back(s.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }
    ~Agent() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Sends SIGTERM and waits for the end (SIGKILL after `seconds`); the
    // peak resident memory of the whole run in KiB.
    long stop(double seconds) {
        ::kill(pid_, SIGTERM);
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        struct rusage usage {};
        int status = 0;
        while (::wait4(pid_, &status, WNOHANG, &usage) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(-pid_, SIGKILL);
                ::wait4(pid_, &status, 0, &usage);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        return usage.ru_maxrss;
    }

private:
    std::string program_ = QV_BINARY_DIR "/quorvanta-agent";
    std::vector<std::string> env_;
    pid_t pid_ = -1;
};

TEST(ReplyMemory, NoReplyTakesTheAgentAbove64MiB) {
    // A sample each second, so that the agent keeps asking whatever it
    // makes of a reply.
    const std::string config =
        R"({"config": {"enabled": true, "interval": 1, "request_options": {"timeout": 5, "retry": 5, "retry_interval": 1})";
    const std::vector<std::string> replies = {
        // A configuration the agent takes, with as many values as a reply may
        // hold (the whole reply: MAX_JSON_VALUES less a few).
        empty_objects(config + R"(, "filler": [)", 3 * (MAX_JSON_VALUES - 10), "]}}"),
        // Then: 16 MiB of empty objects, beyond what the uploader reads; just
        // under 2 MiB of them, within what it reads but with 700,000 values;
        // and a plain configuration again.
        empty_objects("[", 16u << 20, "]"),
        empty_objects("[", (2u << 20) - 64, "]"),
        config + "}}",
    };
    HttpServer api({}, [&](const RecordedRequest&, int index) {
        return Reply::text(replies[std::min<std::size_t>(static_cast<std::size_t>(index), replies.size() - 1)], 200);
    });
    test::TempDir dir;
    dir.write("TOKEN", "memory-test-token");
    Agent agent({"CONFIG_DIR=" + dir.path(), "API_URL=localhost:" + std::to_string(api.port()),
                 "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                dir.file("agent.out"));

    // The request after the last reply comes once the agent has dealt with
    // all of them.
    ASSERT_TRUE(api.wait_for(replies.size() + 1, 60)) << api.count() << " requests\n" << test::read_text(dir.file("agent.out"));
    for (const auto& r : api.requests()) EXPECT_EQ(r.path, "/collect");
    long peak_kib = agent.stop(10);
    EXPECT_GT(peak_kib, 0);
    // Each hostile reply refused where it should be: on reading, on parsing.
    const std::string log = test::read_text(dir.file("agent.out"));
    EXPECT_NE(log.find("Synchronizer Error: Reply larger than 2097152 bytes"), std::string::npos) << log;
    EXPECT_NE(log.find("Synchronizer Error: Invalid JSON in reply: more than 200000 values"), std::string::npos) << log;
    if (!test::SANITIZED_BUILD) {
    EXPECT_LT(peak_kib, MAX_PEAK_KIB) << "peak resident memory " << peak_kib << " KiB";
    }
    std::printf("peak resident memory of the agent: %ld KiB\n", peak_kib);
}

}  // namespace
}  // namespace qv
