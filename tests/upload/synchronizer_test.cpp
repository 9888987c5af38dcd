// needs: linux openssl fork root
// The synchronizer over plain HTTP to localhost: bytes on the wire, the
// attempts and their back-off, replies good and bad, the per-host token and
// the uploader thread.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "net/gzip.h"
#include "net/system_resolver.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/sanitizers.h"
#include "upload/peers.h"
#include "upload/synchronizer.h"
#include "upload/synchronizer_access.h"
#include "upload/token_file.h"

namespace qv {
namespace {

using test::HttpServer;
using test::LogLines;
using test::RecordedRequest;
using test::Reply;

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a test cannot bend the
// limits checked with it.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// `retry`, `interval` and `enabled` are Json rather than plain types so that a test can pass an
// integer, a double or null. `interval` fills request_options.retry_interval; the outer "interval"
// is fixed at 60. Tests also call this with the same arguments to build the value they expect
// back, so a member added here changes both sides together.
Json quick_config(Json retry, Json interval, double timeout = 2, Json enabled = true) {
    return {{"enabled", enabled},
            {"interval", 60},
            {"request_options", {{"timeout", timeout}, {"retry", retry}, {"retry_interval", interval}}}};
}

// The order of the members matters: config_request() copies them in this order and a test compares
// the resulting text. "version" has to stay first, because the expected log line begins with
// get_config followed by version.
std::shared_ptr<StaticData> make_static_data() {
    return std::make_shared<StaticData>(Json{
        {"version", "1.8.1"},
        {"uname", {{"system", "Linux"}, {"node", "h1"}, {"release", "6.1"}, {"version", "#1"}, {"machine", "x86_64"}, {"processor", ""}}},
        {"boot_time", 1700000000.5},
        {"capabilities", {{"docker", false}, {"cpu", true}}},
        {"capability_reasons", {{"docker", "no socket"}}},
        {"user_context", {{"user", "root"}}},
        {"machine_id", "abc"}});
}

// A synchronizer talking to `localhost:{port}`, with its TOKEN file in a
// temporary directory. Look-ups through the resolver are counted: the
// localhost path must never use it.
struct Harness {
    // Members are destroyed in reverse order, so `sync` goes first and the directory last. The
    // synchronizer works on `queue`, and its resolver writes to `lookups`, so both must outlive it
    // and any thread it runs. Keep `sync` as the last member.
    test::TempDir dir;
    std::string token_path;
    SynchronizationQueue queue{100};
    std::shared_ptr<StaticData> static_data = make_static_data();
    std::atomic<int> lookups{0};
    std::unique_ptr<Synchronizer> sync;

    // With an empty `url` the address is built from `port`; a given `url` wins and `port` is then
    // unused, as in the malformed address test that passes 0. The token goes both into the file
    // and to the constructor, so memory and disk start out equal.
    explicit Harness(int port, std::string url = "", const std::string& token = "tok0") {
        test::register_secret(token);
        token_path = dir.write("TOKEN", token);
        ::chmod(token_path.c_str(), 0640);
        SynchronizerOptions o;
        o.api_url = url.empty() ? "localhost:" + std::to_string(port) : url;
        o.token_path = token_path;
        o.min_backoff = 0;  // the schedules under test are shorter than the floor
        // Captures `this`, so a Harness must stay where it was built. It answers with an empty
        // optional, meaning no addresses: a request that did come this way would be counted and
        // get nothing to connect to.
        o.resolver = [this](const std::string&, const std::string&) {
            ++lookups;
            return std::optional<std::vector<std::string>>();
        };
        sync = std::make_unique<Synchronizer>(token, queue, static_data, o);
    }
};

// Builds the expected body of a configuration request: get_config first, then the static data in
// its own order. Tests compare its dump with the decompressed body, so putting get_config last
// would break them even though the values were equal.
Json config_request(const StaticData& sd) {
    Json r = {{"get_config", true}};
    // The copy needs a name: items() only refers to the object it is called on, and a temporary
    // would be gone before the loop body ran.
    Json data = sd.copy();
    for (auto& [k, v] : data.items()) r[k] = v;
    return r;
}

// Two requests are made, one for the configuration and one with a sample. The second get_config()
// adds none, because the configuration held has enabled set to true.
TEST(SynchronizerWire, RequestBytesHeadersAndGzipBody) {
    LogLines logs;
    HttpServer peer({}, [](const RecordedRequest&, int) { return Reply::json({{"config", quick_config(3, 5)}}); });
    Harness h(peer.port());

    Json config = *h.sync->get_config();
    EXPECT_EQ(config, quick_config(3, 5));
    EXPECT_EQ(*h.sync->get_config(), config);  // no second fetch once a configuration is held
    ASSERT_EQ(peer.count(), 1u);

    // The keys are deliberately out of alphabetical order (version, ts, z, a, and y before b), so
    // a serializer that sorted them would give a different text. The name holds non-ASCII letters
    // to show that UTF-8 passes through unescaped.
    Json sample = {{"version", "1.8.1"}, {"ts", 1.5}, {"z", 1}, {"a", {{"y", 2}, {"b", 3}}}, {"name", "späť"}};
    h.sync->send_metrics(sample);
    ASSERT_EQ(peer.count(), 2u);

    auto reqs = peer.requests();
    // Both requests must have exactly the same head apart from the length. Comparing the whole
    // text also catches a header that the HTTP client adds by itself, such as Accept or
    // User-Agent. Content-Length is checked against the bytes that really arrived, which is the
    // compressed size.
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        const auto& r = reqs[i];
        EXPECT_EQ(r.raw_head, "POST /collect HTTP/1.1\r\n"
                              "Host: localhost:" + std::to_string(peer.port()) + "\r\n"
                              "Content-Type: application/json\r\n"
                              "Content-Encoding: gzip\r\n"
                              "Content-Length: " + std::to_string(r.body.size()) + "\r\n"
                              "Authorization: Bearer tok0\r\n");
        ASSERT_GE(r.body.size(), 2u);
        // The two bytes every gzip stream starts with.
        EXPECT_EQ(r.body.substr(0, 2), "\x1f\x8b");
    }
    // Member order survives the trip: compare the texts, not just the values.
    EXPECT_EQ(net::gzip_decompress(reqs[0].body), config_request(*h.static_data).dump());
    EXPECT_EQ(reqs[0].json().begin().key(), "get_config");
    EXPECT_EQ(net::gzip_decompress(reqs[1].body), sample.dump());

    EXPECT_TRUE(logs.contains("Sending request to /collect: {\"get_config\":true,\"version\":\"1.8.1\""));
    EXPECT_TRUE(logs.contains("[DEBUG]"));
    EXPECT_TRUE(logs.contains("Sync time: "));
    EXPECT_EQ(h.lookups, 0);  // localhost: the system resolver, never our DNS client
}

TEST(SynchronizerWire, UnusualSampleValuesStillGiveReadableJson) {
    HttpServer peer;
    Harness h(peer.port());
    // JSON has no notation for NaN or infinity, so both must arrive as null. The length 4 is given
    // explicitly for a string of "ok" and two bytes that cannot occur in UTF-8; each of them turns
    // into one replacement character of three bytes, so the 4 bytes arrive as 8.
    Json sample = {{"nan", std::nan("")}, {"inf", INFINITY}, {"bytes", std::string("ok\xff\xfe", 4)}};
    h.sync->send_metrics(sample);
    ASSERT_EQ(peer.count(), 1u);
    Json got = peer.requests()[0].json();
    EXPECT_TRUE(got["nan"].is_null());
    EXPECT_TRUE(got["inf"].is_null());
    EXPECT_EQ(got["bytes"], "ok\xEF\xBF\xBD\xEF\xBF\xBD");  // replacement characters
}

TEST(SynchronizerWire, MalformedApiUrlFailsEveryAttemptWithoutALookUp) {
    struct Case {
        std::string url;
        std::string error;  // attempt failure text, before any connection
    };
    const Case cases[] = {
        {"https://api.test", "Invalid port in API_URL: '//api.test'"},
        {"api.test:", "Invalid port in API_URL: ''"},
        {"api.test:99999", "Invalid port in API_URL: '99999'"},
        {"api.test:44x", "Invalid port in API_URL: '44x'"},
        {"api/evil:443", "Invalid host in API_URL: 'api/evil'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        LogLines logs("error");
        Harness h(0, c.url);
        // Run on another thread because the call blocks: with the default settings its waits would
        // add up to 5 + 10 + 15 = 30 seconds. The loop below polls the log for up to 5 seconds
        // (500 times 10 ms), so that stop() arrives when the first wait has been announced.
        auto result = std::async(std::launch::async, [&] { return h.sync->send_packages({{"p", 1}}); });
        // Default settings: three attempts 5 s apart; stop ends the first wait.
        for (int i = 0; i < 500 && !logs.contains("Retrying in 5 seconds"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        h.sync->stop();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        EXPECT_TRUE(result.get().is_null());
        EXPECT_TRUE(logs.contains("Synchronizer Error: " + c.error));
        EXPECT_EQ(h.lookups, 0);
    }
}

TEST(SynchronizerRetry, LinearBackOffAfterEveryFailedAttempt) {
    LogLines logs;
    // Only /collect succeeds, which installs 3 attempts with a step of 0.25 s. /packages fails
    // with 500 each time, so the request runs through its whole schedule.
    HttpServer peer({}, [](const RecordedRequest& r, int) {
        if (r.path == "/collect") return Reply::json({{"config", quick_config(3, 0.25)}});
        return Reply::text("boom", 500);
    });
    Harness h(peer.port());
    h.sync->get_config();

    auto start = Clock::now();
    Json result = h.sync->send_packages({{"distro", "debian"}});
    double took = since(start);
    EXPECT_TRUE(result.is_null());

    auto reqs = peer.requests();
    // One /collect request and three attempts at /packages. `retry` is the total number of
    // attempts, not the number of repeats after the first.
    ASSERT_EQ(reqs.size(), 4u);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(reqs[i].path, "/packages");
    // Attempts about 0, 0.25 and 0.75 s after the first; the last wait (0.75 s)
    // follows the third failure too.
    EXPECT_NEAR(reqs[2].at - reqs[1].at, 0.25, 0.15);
    // The wait after attempt n is n times the interval: 0.25 s after the first and 0.5 s after the
    // second, so the third attempt starts 0.75 s after the first. The tolerance allows for a busy
    // machine.
    EXPECT_NEAR(reqs[3].at - reqs[1].at, 0.75, 0.2);
    // The three waits add up to 0.25 + 0.5 + 0.75 = 1.5 s. Without a wait after the last failure
    // the call would return after about 0.75 s.
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(logs.count("Synchronizer Error: HTTP 500: boom"), 3u);
    // Each failed attempt logs two error lines, the reason and the coming wait, so three attempts
    // give six.
    EXPECT_EQ(logs.count("[ERROR]"), 6u);
    EXPECT_TRUE(logs.contains("Retrying in 0.25 seconds"));
    EXPECT_TRUE(logs.contains("Retrying in 0.5 seconds"));
    EXPECT_TRUE(logs.contains("Retrying in 0.75 seconds"));
}

TEST(SynchronizerRetry, DefaultScheduleIsFiveTenFifteenSeconds) {
    // With the initial settings the waits are 5, 10 and 15 s; a stop during
    // the first wait ends the request at once.
    LogLines logs;
    HttpServer peer({}, [](const RecordedRequest&, int) { return Reply::text("nope", 401); });
    Harness h(peer.port());
    auto start = Clock::now();
    auto result = std::async(std::launch::async, [&] { return h.sync->send_packages({{"p", 1}}); });
    ASSERT_TRUE(peer.wait_for(1));
    // The server has seen the request before the client has read the reply and logged the wait, so
    // wait_for(1) alone is too early a moment to stop. The log is polled until the wait has been
    // announced.
    for (int i = 0; i < 500 && !logs.contains("Retrying in 5 seconds"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.contains("Synchronizer Error: HTTP 401: nope"));
    h.sync->stop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_TRUE(result.get().is_null());
    EXPECT_LT(since(start), 3.0);
    EXPECT_EQ(peer.count(), 1u);
}

// Zero is a valid number of attempts, not a missing value that falls back to the default of 3. The
// first get_config() still goes out because it runs under the initial settings; after its reply
// both kinds of upload return without a request or a wait.
TEST(SynchronizerRetry, RetryZeroSendsNothing) {
    HttpServer peer({}, [](const RecordedRequest&, int) { return Reply::json({{"config", quick_config(0, 1)}}); });
    Harness h(peer.port());
    h.sync->get_config();
    ASSERT_EQ(peer.count(), 1u);
    auto start = Clock::now();
    EXPECT_TRUE(h.sync->send_packages({{"p", 1}}).is_null());
    h.sync->send_metrics({{"s", 1}});
    EXPECT_LT(since(start), 0.5);
    EXPECT_EQ(peer.count(), 1u);
}

TEST(SynchronizerRetry, GetConfigReturnsAfterItsAttemptsWhenTheApiIsDown) {
    LogLines logs;
    // Held by pointer so that the server can be destroyed in the middle of the test while the
    // synchronizer lives on with the port it was given.
    auto peer = std::make_unique<HttpServer>(HttpServer::Options{}, [](const RecordedRequest&, int) {
        return Reply::json({{"config", quick_config(2, 0.05, 1, nullptr)}});
    });
    Harness h(peer->port());
    // enabled null: the configuration is taken, but every call fetches again.
    EXPECT_TRUE((*h.sync->get_config())["enabled"].is_null());
    EXPECT_TRUE((*h.sync->get_config())["enabled"].is_null());
    EXPECT_EQ(peer->count(), 2u);
    peer.reset();  // the API goes away: connections are refused

    auto start = Clock::now();
    // The held configuration allows two attempts, with waits of 0.05 and 0.1 s. Both are refused,
    // and get_config() then hands back the configuration it already had instead of null or an
    // endless wait.
    Json config = *h.sync->get_config();
    EXPECT_LT(since(start), 2.0);
    EXPECT_TRUE(config["enabled"].is_null());
    EXPECT_EQ(config, quick_config(2, 0.05, 1, nullptr));
    EXPECT_EQ(logs.count("Synchronizer Error: "), 2u);
    EXPECT_TRUE(logs.contains("Retrying in 0.1 seconds"));
}

TEST(SynchronizerRetry, StopEndsABackOffWaitAtOnce) {
    HttpServer peer({}, [](const RecordedRequest& r, int) {
        if (r.path == "/collect") return Reply::json({{"config", quick_config(3, 30)}});
        return Reply::of(Reply::Kind::reset);
    });
    Harness h(peer.port());
    h.sync->get_config();
    auto result = std::async(std::launch::async, [&] { return h.sync->send_packages({{"p", 1}}); });
    // The count includes the /collect request, so 2 means that the first attempt at /packages has
    // arrived. The pause after it gives the client time to notice the reset and enter its 30
    // second wait; the test is about ending that wait.
    ASSERT_TRUE(peer.wait_for(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = Clock::now();
    h.sync->stop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_LT(since(start), 0.5);
    EXPECT_TRUE(result.get().is_null());
    EXPECT_EQ(peer.count(), 2u);
}

// Replies that are not what they should be: each either fails the attempt
// (and is retried) or is accepted as a reply that changes nothing.
TEST(SynchronizerReplies, BadRepliesNeverEndAThread) {
    // The configuration in force allows 2 attempts. A reply that fails the attempt is therefore
    // seen as 2 requests, and one that is accepted, even if it holds nothing usable, as 1.
    // `log_part` is null where no error is expected, and `config_replaced` tells which
    // configuration must be held afterwards.
    struct Case {
        const char* name;
        Reply reply;
        std::size_t attempts;    // /collect requests made for the one item
        const char* log_part;    // in an error line
        bool config_replaced;
    };
    // The delay of 2.5 s exceeds the 1 s time-out that the first reply configures, so both
    // attempts run out of time.
    Reply slow = Reply::text("{}", 200);
    slow.delay = 2.5;
    // About 200 KB that nest 100,000 levels deep: copying or freeing such a
    // value recurses once per level.
    Reply deep = Reply::text(R"({"config": {"enabled": true, "x": )" + std::string(100000, '[') +
                                 std::string(100000, ']') + "}}",
                             200);
    // A server that tries to write the agent's log: a line break, a forged
    // line, a terminal escape, and a megabyte more.
    Reply forging = Reply::text("denied\n[INFO][thread#1] forged\x1b[2J\xc2\x9b" + std::string(1 << 20, 'x'), 401);
    // The dividing line is whether the body is UTF-8 text that parses as JSON within the limits
    // and comes with a good status. If not, the attempt fails and is repeated. A well-formed value
    // of the wrong shape is only logged, since asking again would bring the same answer. UTF-8 is
    // checked before the status is reported, so a 500 with broken text is logged as invalid UTF-8.
    const Case cases[] = {
        {"200 that is not JSON", Reply::text("<html>oops</html>", 200), 2, "Synchronizer Error: Invalid JSON in reply", false},
        {"JSON but not an object", Reply::text("[1, 2]", 200), 1, "Reply from /collect is not a JSON object", false},
        {"config not an object", Reply::json({{"config", "yes"}}), 1, "holds no configuration object", false},
        {"no config at all", Reply::json({{"status", "ok"}}), 1, "holds no configuration object", false},
        {"body not UTF-8", Reply::text("{\"config\": {\"a\": \"\xff\"}}", 200), 2, "Synchronizer Error: Reply body is not valid UTF-8", false},
        {"401", Reply::text("bad token", 401), 2, "Synchronizer Error: HTTP 401: bad token", false},
        {"500 not UTF-8", Reply::text("\xc3\x28", 500), 2, "Synchronizer Error: Reply body is not valid UTF-8 (HTTP 500)", false},
        {"endless reply", Reply::of(Reply::Kind::endless), 2, "Synchronizer Error: Reply larger than 2097152 bytes", false},
        {"connection reset", Reply::of(Reply::Kind::reset), 2, "Synchronizer Error: ", false},
        {"slower than timeout", slow, 2, "Synchronizer Error: Timed out: no data for 1 s", false},
        {"config without enabled", Reply::json({{"config", {{"interval", 30}}}}), 1, nullptr, true},
        {"nested 100,000 levels deep", deep, 2, "Synchronizer Error: Invalid JSON in reply: nested deeper than 64 levels", false},
        // The parser quotes what it last read: here a whole megabyte.
        {"200 with an endless text", Reply::text("{\"config\": \"" + std::string(1 << 20, 'x'), 200), 2,
         "Synchronizer Error: Invalid JSON in reply: ", false},
        {"401 that forges log lines", forging, 2,
         "Synchronizer Error: HTTP 401: denied\\n[INFO][thread#1] forged\\x1b[2J\\u009bxxx", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines logs;
        // Index 0 is the answer to get_config() and installs the quick settings: 2 attempts, a
        // step of 0.05 s and a 1 s time-out. Later requests get the bad reply, so each case starts
        // with a known configuration in force.
        HttpServer peer({}, [&](const RecordedRequest&, int index) {
            if (index == 0) return Reply::json({{"config", quick_config(2, 0.05, 1)}});
            return c.reply;
        });
        Harness h(peer.port());
        h.sync->get_config();
        h.sync->send_metrics({{"sample", 1}});
        EXPECT_EQ(peer.count(), 1 + c.attempts);
        if (c.log_part) {
            EXPECT_TRUE(logs.contains(c.log_part)) << c.log_part;
        }
        // Whatever the body, every line stays one bounded line.
        for (const auto& line : logs.lines()) {
            // Captured lines keep their final newline. The first newline must also be the last
            // character, which fails as soon as text from a reply breaks a line in two. The length
            // limit shows that a megabyte of reply text is cut before it is logged.
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line.substr(0, 200);
            EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
        }
        if (c.config_replaced) {
            // The new configuration replaces the old one as a whole and is not merged into it:
            // enabled and request_options of the earlier one are gone.
            EXPECT_EQ(h.sync->config(), (Json{{"interval", 30}}));
        } else {
            EXPECT_EQ(h.sync->config(), quick_config(2, 0.05, 1));
        }
    }
}

// A configuration that lacks enabled is stored and returned like any other, but it does not count
// as settled. Each get_config() asks the server again, just as it does when enabled is null.
TEST(SynchronizerReplies, ConfigurationWithoutEnabledIsFetchedAgain) {
    std::atomic<int> n{0};
    HttpServer peer({}, [&](const RecordedRequest&, int) {
        ++n;
        return Reply::json({{"config", {{"interval", 30}}}});
    });
    Harness h(peer.port());
    EXPECT_EQ(*h.sync->get_config(), (Json{{"interval", 30}}));
    EXPECT_EQ(*h.sync->get_config(), (Json{{"interval", 30}}));
    EXPECT_EQ(n, 2);
}

// Compares pointers, not values. Readers hold a shared pointer to an unchanging configuration, so
// an equal reply must leave the pointer alone, and a different one must install a new object
// rather than edit the one that readers hold.
TEST(SynchronizerConfig, AnUnchangedConfigurationKeepsTheSharedCopy) {
    std::atomic<int> interval{30};
    std::atomic<bool> as_float{false};
    HttpServer peer({}, [&](const RecordedRequest&, int) {
        // Gives the same number either as an integer or as a double. The Json type calls 60 and
        // 60.0 equal, so a plain comparison of values would miss the last change in this test.
        Json value = as_float ? Json(static_cast<double>(interval.load())) : Json(interval.load());
        return Reply::json({{"config", {{"enabled", true}, {"interval", value}}}});
    });
    Harness h(peer.port());
    ConfigPtr first = h.sync->get_config();
    h.sync->send_metrics({{"s", 1}});
    EXPECT_EQ(h.sync->config_snapshot().get(), first.get()) << "the same configuration again";
    interval = 60;
    h.sync->send_metrics({{"s", 2}});
    ConfigPtr changed = h.sync->config_snapshot();
    EXPECT_NE(changed.get(), first.get());
    EXPECT_EQ((*changed)["interval"], 60);
    // `first` still owns the earlier object, which therefore stays alive and keeps its 30 after
    // the switch to 60.
    EXPECT_EQ((*first)["interval"], 30) << "a reader's copy never changes under it";
    // 60.0 equals 60, but it is another configuration (it logs differently).
    as_float = true;
    h.sync->send_metrics({{"s", 3}});
    EXPECT_TRUE((*h.sync->config_snapshot())["interval"].is_number_float());
}

TEST(RequestOptions, BadValuesFallBackToTheDefaultsAndAbsurdOnesAreClamped) {
    struct Case {
        Json request_options;
        double timeout;
        Json retry;
        Json retry_interval;
    };
    // Each option is judged by itself. A value that is not a number, such as "7", true or null,
    // falls back to the default (5 s, 3 attempts, 5 s), and so does a negative one. Zero is
    // refused as a time-out but kept for retry and retry_interval. Numbers that are valid but
    // extreme are moved to the nearest limit instead: a time-out of 1e-9 becomes MIN_TIMEOUT, not
    // 5.
    const Case cases[] = {
        {{{"timeout", 2}, {"retry", 4}, {"retry_interval", 0.5}}, 2, 4, 0.5},
        {{{"timeout", "7"}, {"retry", true}, {"retry_interval", nullptr}}, 5, 3, 5},
        {{{"timeout", -1}, {"retry", -2}, {"retry_interval", -0.5}}, 5, 3, 5},
        {{{"timeout", 0}, {"retry", 0}, {"retry_interval", 0}}, 5, 0, 0},
        {{{"retry", 2.5}}, 5, 2.5, 5},
        {Json::array({1, 2}), 5, 3, 5},
        {"fast", 5, 3, 5},
        // A time-out near 1e308 would overflow the overall limit, a wait of
        // 1e308 seconds would last for ever.
        {{{"timeout", 1e308}, {"retry", 1e308}, {"retry_interval", 1e308}},
         upload::MAX_TIMEOUT,
         upload::MAX_RETRY,
         upload::MAX_RETRY_INTERVAL},
        {{{"timeout", 1e-9}, {"retry", 100}, {"retry_interval", 3600}}, upload::MIN_TIMEOUT, 100, 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_options.dump());
        auto o = upload::request_options_of({{"enabled", true}, {"request_options", c.request_options}});
        EXPECT_EQ(o.timeout, c.timeout);
        EXPECT_EQ(o.retry, c.retry);
        EXPECT_EQ(o.retry_interval, c.retry_interval);
    }
    // A configuration that is no object at all also gives the defaults, so callers need not check
    // its type first.
    auto d = upload::request_options_of(Json::array());
    EXPECT_EQ(d.timeout, 5);
    EXPECT_EQ(d.retry, 3);
    EXPECT_EQ(d.retry_interval, 5);
}

TEST(SynchronizerReplies, WrongRequestOptionsStillUpload) {
    LogLines logs;
    HttpServer peer({}, [](const RecordedRequest&, int index) {
        // All three options are unusable, so the upload runs with the defaults. It succeeds at the
        // first attempt, which is why the test does not have to sit through a wait of 5 seconds.
        // The good configuration in its reply then takes over.
        if (index == 0)
            return Reply::json({{"config", {{"enabled", true}, {"request_options", {{"retry", "many"}, {"retry_interval", -3}, {"timeout", "x"}}}}}});
        return Reply::json({{"config", quick_config(1, 1)}});
    });
    Harness h(peer.port());
    h.sync->get_config();
    h.sync->send_metrics({{"s", 1}});
    EXPECT_EQ(peer.count(), 2u);
    EXPECT_EQ(h.sync->config(), quick_config(1, 1));
}

// --- per-host token ---------------------------------------------------------

std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(SynchronizerToken, ReplyTokenIsSavedAtomicallyAndUsedFromThenOn) {
    LogLines logs;
    HttpServer peer({}, [](const RecordedRequest&, int) {
        return Reply::json({{"config", quick_config(1, 1)}, {"token", "host-token-1"}});
    });
    Harness h(peer.port());
    // A second name for the old file: an in-place rewrite would change it,
    // replacing the file by rename leaves it alone.
    std::string old_link = h.dir.file("old-token-link");
    ASSERT_EQ(::link(h.token_path.c_str(), old_link.c_str()), 0);

    h.sync->get_config();
    EXPECT_EQ(test::read_text(h.token_path), "host-token-1");
    EXPECT_EQ(test::read_text(old_link), "tok0");
    struct stat st {};
    ASSERT_EQ(::stat(h.token_path.c_str(), &st), 0);
    // A file created for the rename would get a mode of its own. 0640 is what Harness set on the
    // old file, so the new one must have taken it over, or other readers of the token could lose
    // access.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir_entries(h.dir.path()), (std::vector<std::string>{"TOKEN", "old-token-link"}));
    EXPECT_EQ(h.sync->token(), "host-token-1");
    EXPECT_TRUE(logs.contains("[INFO]"));
    EXPECT_TRUE(logs.contains("Received per-host token, saving..."));
    EXPECT_TRUE(logs.contains("Token swapped successfully"));

    h.sync->send_metrics({{"s", 1}});
    auto reqs = peer.requests();
    // The first request still carries the old token because the new one came with its reply; the
    // switch shows from the second request on. Both replies hold the token, which gives two swaps
    // in the log.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok0");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer host-token-1");
    // The same token again is saved again.
    EXPECT_EQ(logs.count("Token swapped successfully"), 2u);
}

TEST(SynchronizerToken, TokensThatAreNotOneLineOfTextAreIgnored) {
    // 1 MiB or just over the limit: a token that long would fail every
    // later request inside the HTTP client, for good.
    for (const Json& bad : {Json(5), Json("a\nb"), Json("a\r\nX-Evil: 1"), Json(""), Json(nullptr), Json::array({"t"}),
                            Json(std::string(1 << 20, 'a')), Json(std::string(upload::MAX_TOKEN_LENGTH + 1, 'a'))}) {
        SCOPED_TRACE(bad.dump());
        LogLines logs;
        HttpServer peer({}, [&](const RecordedRequest&, int) {
            return Reply::json({{"config", quick_config(1, 1)}, {"token", bad}});
        });
        Harness h(peer.port());
        h.sync->get_config();
        // The token and the configuration in one reply are judged separately: a bad token is
        // dropped while the configuration beside it takes effect. The old token must stay both in
        // memory and in the file.
        EXPECT_EQ(h.sync->config(), quick_config(1, 1));  // the configuration is still taken
        EXPECT_EQ(h.sync->token(), "tok0");
        EXPECT_EQ(test::read_text(h.token_path), "tok0");
        EXPECT_TRUE(logs.contains("Ignoring per-host token"));
        EXPECT_FALSE(logs.contains("Received per-host token"));
    }
}

TEST(SynchronizerToken, RequestInBackOffKeepsTheTokenItStartedWith) {
    std::atomic<int> collects{0};
    HttpServer peer({}, [&](const RecordedRequest& r, int) {
        if (r.path == "/packages") return Reply::text("later", 503);
        // The first /collect reply only installs 2 attempts with a step of 0.4 s. Later ones add
        // the token "fresh", so it arrives while /packages is waiting for its second attempt.
        if (collects++ == 0) return Reply::json({{"config", quick_config(2, 0.4)}});
        return Reply::json({{"config", quick_config(2, 0.4)}, {"token", "fresh"}});
    });
    Harness h(peer.port());
    h.sync->get_config();
    auto packages = std::async(std::launch::async, [&] { return h.sync->send_packages({{"p", 1}}); });
    ASSERT_TRUE(peer.wait_for(2));
    h.sync->send_metrics({{"s", 1}});  // its reply hands out a new token
    EXPECT_TRUE(packages.get().is_null());
    h.sync->send_metrics({{"s", 2}});

    std::vector<std::string> packages_auth, collect_auth;
    for (const auto& r : peer.requests())
        (r.path == "/packages" ? packages_auth : collect_auth).push_back(r.header("Authorization"));
    // The second attempt at /packages is made after the swap but still carries tok0: a request
    // takes its token once, at the start. The sample that fetched the new token was itself sent
    // with tok0, and only the request that began afterwards uses the new one.
    EXPECT_EQ(packages_auth, (std::vector<std::string>{"Bearer tok0", "Bearer tok0"}));
    EXPECT_EQ(collect_auth, (std::vector<std::string>{"Bearer tok0", "Bearer tok0", "Bearer fresh"}));
}

// Runs `body` as an unprivileged user in a forked child (root cannot be
// refused a write); the child's exit status is the number of failed checks.
int run_unprivileged(const std::function<int()>& body) {
    // The user is changed in a child because the change cannot be undone, and the parent still
    // needs root for later tests. Memory changed in the child is not seen by the parent, so
    // results come back through the exit status alone.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0) {
            // Falls back to 65534, the usual number of this account on Linux, when the system has
            // no entry for it.
            const passwd* nobody = ::getpwnam("nobody");
            uid_t uid = nobody ? nobody->pw_uid : 65534;
            gid_t gid = nobody ? nobody->pw_gid : 65534;
            // The order matters: supplementary groups and the group id go first, because once the
            // user id is given up the process may no longer change them. The calls with three ids
            // also set the saved ones, so root cannot be regained. Status 100 tells a failed
            // change apart from failed checks.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 200 stands for a child that did not exit by itself, for example one killed by a signal. The
    // bodies return small counts, so neither 100 nor 200 can be mistaken for one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(SynchronizerToken, UnwritableTokenFileKeepsTheNewTokenInMemory) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);  // the directory is not what refuses the write
    // In a directory open to all, a rename could replace even a file with mode 0444. The test
    // expects the file to be left alone all the same: its own mode decides, and the token is then
    // kept in memory only.
    std::string token_path = dir.write("TOKEN", "old");
    ::chmod(token_path.c_str(), 0444);
    int failed = run_unprivileged([&] {
        LogLines logs;
        SynchronizationQueue q;
        SynchronizerOptions o;
        // Nothing is sent in this test: the thread is not started and swap_token() is called
        // directly. The address only has to be present.
        o.api_url = "localhost:1";
        o.token_path = token_path;
        o.min_backoff = 0;  // the schedules under test are shorter than the floor
        Synchronizer s("old", q, make_static_data(), o);
        upload::detail::SynchronizerAccess::swap_token(s, "new-one");
        int bad = 0;
        // Each comparison adds 1 when it does not hold, so the sum is the number of failed checks
        // and 0 means success. Test macros would record their failures in the child, where the
        // parent could not see them.
        bad += s.token() != "new-one";
        bad += test::read_text(token_path) != "old";
        bad += !logs.contains("[WARN]");
        bad += !logs.contains("Permission denied writing to " + token_path + ". Proceeding with in-memory token.");
        bad += logs.contains("Token swapped successfully");
        return bad;
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(test::read_text(token_path), "old");
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"TOKEN"}));
}

TEST(SynchronizerToken, WritableTokenFileInAnUnwritableDirectoryIsRewrittenInPlace) {
    // Only root can hand the check to a different user. Otherwise the child would run as the owner
    // of the directory and could create files in it, and the case under test would not arise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    test::TempDir dir;
    std::string token_path = dir.write("TOKEN", "old");
    ::chmod(token_path.c_str(), 0666);  // the file is writable, its directory is not
    ::chmod(dir.path().c_str(), 0755);
    int failed = run_unprivileged([&] {
        LogLines logs;
        SynchronizationQueue q;
        SynchronizerOptions o;
        o.api_url = "localhost:1";
        o.token_path = token_path;
        o.min_backoff = 0;  // the schedules under test are shorter than the floor
        Synchronizer s("old", q, make_static_data(), o);
        // The unprivileged user cannot create a temporary file here, so replacing by rename is
        // impossible. The token must then be written into the existing file, and this counts as a
        // success without a permission warning.
        upload::detail::SynchronizerAccess::swap_token(s, "new-one");
        return (s.token() != "new-one") + (test::read_text(token_path) != "new-one") +
               !logs.contains("Token swapped successfully") + logs.contains("Permission denied writing to");
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(dir_entries(dir.path()), (std::vector<std::string>{"TOKEN"}));
}

TEST(SynchronizerToken, OtherWriteErrorsAreLoggedAndTheTokenKept) {
    LogLines logs;
    SynchronizationQueue q;
    SynchronizerOptions o;
    o.api_url = "localhost:1";
    // The directory does not exist, so the failure is neither a refused permission nor something a
    // write in place could get round. It is logged as an error with its cause, while the new token
    // is used from memory.
    o.token_path = "/nonexistent-dir-for-token-test/TOKEN";
    o.min_backoff = 0;  // the schedules under test are shorter than the floor
    Synchronizer s("old", q, make_static_data(), o);
    upload::detail::SynchronizerAccess::swap_token(s, "new-one");
    EXPECT_EQ(s.token(), "new-one");
    EXPECT_TRUE(logs.contains("[ERROR]"));
    EXPECT_TRUE(logs.contains("Error saving token: ENOENT: No such file or directory"));
    EXPECT_FALSE(logs.contains("Token swapped successfully"));
}

// --- the uploader thread ------------------------------------------------------

TEST(SynchronizerThread, AsksForAConfigurationFirstThenSendsQueuedItems) {
    HttpServer peer({}, [](const RecordedRequest&, int) { return Reply::json({{"config", quick_config(1, 0.05)}}); });
    Harness h(peer.port());
    h.sync->start();
    // Waits for the configuration request before anything is queued, so the order of the three
    // requests is fixed: configuration, item 1, item 2.
    ASSERT_TRUE(peer.wait_for(1));
    h.queue.put({{"n", 1}});
    h.queue.put({{"n", 2}});
    ASSERT_TRUE(peer.wait_for(3));
    EXPECT_EQ(*h.sync->get_config(), quick_config(1, 0.05));

    auto start = Clock::now();
    // stop() comes first, so that the thread finds the stop already set when it next looks. The
    // null item then gives a thread waiting on an empty queue something to return with, and join()
    // can finish. The null itself is not sent: three requests remain the total.
    h.sync->stop();
    h.queue.put(nullptr);
    h.sync->join();
    EXPECT_LT(since(start), 1.0);

    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].json(), config_request(*h.static_data));
    EXPECT_EQ(reqs[1].json(), (Json{{"n", 1}}));
    EXPECT_EQ(reqs[2].json(), (Json{{"n", 2}}));
}

TEST(SynchronizerThread, ConfigurationRequestsCarryTheCurrentCapabilities) {
    HttpServer peer({}, [](const RecordedRequest&, int) { return Reply::json({{"config", quick_config(1, 0.05, 2, nullptr)}}); });
    Harness h(peer.port());
    h.sync->get_config();
    // Replaces the whole set of capabilities: cpu is missing from the second request, not merged
    // in from before. The request is built from the static data at each fetch, so no restart is
    // needed for the change to show.
    h.static_data->set_capabilities({{"docker", true}}, Json::object());
    h.sync->get_config();  // enabled is still null: fetched again
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].json()["capabilities"], (Json{{"docker", false}, {"cpu", true}}));
    EXPECT_EQ(reqs[1].json()["capabilities"], (Json{{"docker", true}}));
}

TEST(SynchronizerThread, QueueStaysBoundedThroughAnOutageAndTheNewestItemsFollow) {
    LogLines logs("info");
    std::atomic<bool> api_down{true};
    HttpServer peer({}, [&](const RecordedRequest&, int) {
        // The first request hangs while the API is "down"; the thread is stuck in it.
        while (api_down) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return Reply::json({{"config", quick_config(1, 0.05, 30)}});
    });
    Harness h(peer.port());
    h.sync->start();
    ASSERT_TRUE(peer.wait_for(1));
    for (int i = 1; i <= 150; ++i) h.queue.put({{"n", i}});
    // The size is checked before an item is added, so a limit of 100 lets the queue hold 101. From
    // then on each put drops one item first: 150 - 101 = 49 drops.
    EXPECT_EQ(h.queue.size(), 101u);
    EXPECT_EQ(logs.count("Queue size too big: 101. Dropping oldest data"), 49u);

    // Has to happen before the hanging request reaches its time-out; otherwise a repeated attempt
    // would add a request and shift the numbers below.
    api_down = false;
    ASSERT_TRUE(peer.wait_for(102, 30));
    h.sync->stop();
    h.queue.put(nullptr);
    h.sync->join();
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 102u);
    // Request 0 is the one for the configuration. Items 1 to 49 were dropped, so request 1 carries
    // 50 and request 101 carries 150.
    for (int i = 1; i <= 101; ++i) EXPECT_EQ(reqs[i].json()["n"], 49 + i);
}

TEST(SynchronizerThread, DestroyingARunningSynchronizerStopsItsThread) {
    HttpServer peer({}, [](const RecordedRequest&, int) { return Reply::json({{"config", quick_config(1, 0.05)}}); });
    auto start = Clock::now();
    {
        // Leaving the block destroys the synchronizer first, while its thread may be waiting on
        // the queue. The destructor has to stop and join the thread by itself, without the stop,
        // null item and join that other tests perform.
        Harness h(peer.port());
        h.sync->start();
        ASSERT_TRUE(peer.wait_for(1));
    }
    EXPECT_LT(since(start), 2.0);
}

TEST(SynchronizerStop, StopAbandonsATransferInProgress) {
    // The server takes the request and says nothing; the time-out is long.
    Reply silent = Reply::text("{}", 200);
    // Both the 30 s delay and the 20 s time-out configured below are far longer than the 3 s
    // allowed after stop(), so only the stop can end the transfer in time. The 300 ms pause lets
    // the client get as far as waiting for the reply.
    silent.delay = 30;
    HttpServer peer({}, [&](const RecordedRequest& r, int) {
        if (r.path == "/collect") return Reply::json({{"config", quick_config(3, 30, 20)}});
        return silent;
    });
    Harness h(peer.port());
    h.sync->get_config();
    auto result = std::async(std::launch::async, [&] { return h.sync->send_packages({{"p", 1}}); });
    ASSERT_TRUE(peer.wait_for(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    h.sync->stop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_LT(since(start), 2.0);
    EXPECT_TRUE(result.get().is_null());
    EXPECT_EQ(peer.count(), 2u) << "no attempt after the stop";
    // Once stopped, nothing more is sent.
    h.sync->send_metrics({{"s", 1}});
    EXPECT_EQ(peer.count(), 2u);
}

TEST(SynchronizerRetry, BackOffHasAFloor) {
    LogLines logs;
    HttpServer peer({}, [](const RecordedRequest& r, int) {
        if (r.path == "/collect") return Reply::json({{"config", quick_config(2, 0)}});
        return Reply::text("busy", 503);
    });
    test::TempDir dir;
    // Built without Harness, which sets min_backoff to 0. Here the default stays in place. The
    // interval of 0 would give waits of 0 s, and each is raised to the floor of 1 second, so two
    // failed attempts take about 2 s.
    SynchronizerOptions o;
    o.api_url = "localhost:" + std::to_string(peer.port());
    o.token_path = dir.file("TOKEN");
    SynchronizationQueue queue;
    Synchronizer sync("tok", queue, make_static_data(), o);
    sync.get_config();
    auto start = Clock::now();
    EXPECT_TRUE(sync.send_packages({{"p", 1}}).is_null());
    EXPECT_GE(since(start), 2 * upload::MIN_BACKOFF - 0.1) << "retry_interval 0 still waits";
    EXPECT_EQ(logs.count("Retrying in 1.0 seconds"), 2u);
    EXPECT_EQ(peer.count(), 3u);
}

// How much memory the process has held at most since the last reset.
double peak_mib() {
    // VmHWM is the peak of resident memory in kB, so dividing by 1024 gives MiB: 20480 kB is 20.
    // The 6 skips the label itself, and stod skips the blanks after it. A result of 0 means the
    // line is missing, and the caller then leaves out the memory check.
    std::string status = test::read_text("/proc/self/status");
    auto pos = status.find("VmHWM:");
    return pos == std::string::npos ? 0 : std::stod(status.substr(pos + 6)) / 1024.0;
}
// Writing 5 to this Linux file sets the recorded peak back to what is resident now. Without it the
// peak of earlier work would hide the growth to be measured.
void reset_peak() {
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return;
    std::fputs("5", f);
    std::fclose(f);
}

TEST(SynchronizerConfig, OneImmutableConfigurationIsSharedNotCopied) {
    // Empty objects, as many as a reply may hold: some 12 MiB as JSON
    // values. Each copy of the configuration costs that much again.
    std::string many = "[";
    while (many.size() < 3 * (MAX_JSON_VALUES - 10)) many += "{},";
    // Turns the last comma into the closing bracket. Each element takes 3 characters and the
    // opening bracket 1, so the length divided by 3 gives the number of elements, which the test
    // checks later. The loop stops at MAX_JSON_VALUES - 10 elements, leaving room for the values
    // around the array.
    many.back() = ']';
    std::atomic<bool> big{true};
    HttpServer peer({}, [&](const RecordedRequest&, int) {
        if (big) return Reply::text(R"({"config": {"enabled": true, "x": )" + many + "}}", 200);
        return Reply::json({{"config", quick_config(1, 0.05)}});
    });
    Harness h(peer.port());
    h.sync->get_config();  // the first reply, to warm up
    // A small configuration replaces the large one, so the measured step really takes in a large
    // configuration again. Had the large one still been held, an equal reply would keep the shared
    // copy and the growth would say little.
    big = false;
    h.sync->send_metrics({{"s", 1}});
    ASSERT_EQ(h.sync->config(), quick_config(1, 0.05));

    big = true;
    reset_peak();
    double before = peak_mib();
    h.sync->send_metrics({{"s", 2}});
    ConfigPtr a = h.sync->get_config();
    ConfigPtr b = h.sync->get_config();
    double growth = peak_mib() - before;
    EXPECT_EQ(a.get(), b.get()) << "readers share the one configuration";
    EXPECT_EQ(a.get(), h.sync->config_snapshot().get());
    EXPECT_EQ((*a)["x"].size(), many.size() / 3);
    // A sanitizer's shadow memory grows with every allocation: the peak
    // says nothing about copies there (the plain build checks it).
    if (before > 0 && !test::SANITIZED_BUILD) {
        // The limit lies below the size of one copy, about 12 MiB. It therefore counts on memory
        // freed after the warm-up being used again, and one more copy of the configuration would
        // go past it.
        EXPECT_LT(growth, 10.0) << "MiB at the peak of taking one large configuration";
    }
}

TEST(SynchronizerToken, ALinkedTokenFileIsReplacedWhereItLeads) {
    LogLines logs;
    HttpServer peer({}, [](const RecordedRequest&, int) {
        return Reply::json({{"config", quick_config(1, 1)}, {"token", "host-token-2"}});
    });
    Harness h(peer.port());
    // TOKEN is a relative link to the file that holds the token.
    std::filesystem::create_directory(h.dir.file("secrets"));
    std::string target = h.dir.write("secrets/token", "tok0");
    std::filesystem::remove(h.token_path);
    // A relative target is resolved from the directory of the link, not from the working directory
    // of the process. Renaming a new file onto TOKEN itself would replace the link and leave the
    // old token in secrets/token.
    std::filesystem::create_symlink("secrets/token", h.token_path);

    h.sync->get_config();
    EXPECT_TRUE(std::filesystem::is_symlink(h.token_path)) << "the link is kept";
    EXPECT_EQ(test::read_text(target), "host-token-2");
    EXPECT_TRUE(logs.contains("Token swapped successfully"));
}

TEST(SynchronizerWire, LocalhostIsLookedUpByTheSystemResolverAndPinned) {
    // Another loopback address than the one libcurl would pick for localhost.
    test::HttpServerOptions listen_on;
    listen_on.listen = "127.0.0.2";
    HttpServer peer(listen_on,
                 [](const RecordedRequest&, int) { return Reply::json({{"config", quick_config(1, 0.05)}}); });
    test::TempDir dir;
    SynchronizerOptions o;
    o.api_url = "localhost:" + std::to_string(peer.port());
    o.token_path = dir.file("TOKEN");
    std::vector<std::string> asked;
    // ::1 first, as a hosts file may give it: nothing listens there, the
    // next address is tried.
    o.local_resolver = [&](const std::string& host, std::string&) -> std::optional<std::vector<std::string>> {
        // Recording each look-up shows two things at the end: the name asked for is localhost
        // without the port, and one request asks only once although its first address refuses the
        // connection.
        asked.push_back(host);
        return std::vector<std::string>{"::1", "127.0.0.2"};
    };
    SynchronizationQueue queue;
    Synchronizer sync("tok", queue, make_static_data(), o);
    EXPECT_EQ(*sync.get_config(), quick_config(1, 0.05));
    EXPECT_EQ(asked, std::vector<std::string>{"localhost"});
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Host"), "localhost:" + std::to_string(peer.port()));

    // The system resolver itself answers with a loopback address.
    std::string error;
    auto addresses = net::system_resolve("localhost", error);
    ASSERT_TRUE(addresses && !addresses->empty()) << error;
    for (const auto& a : *addresses) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
    // The .invalid domain is reserved and does not exist in public DNS, so the look-up must fail.
    // The name has to appear in the error text, which callers log.
    EXPECT_FALSE(net::system_resolve("no-such-host.invalid", error));
    EXPECT_NE(error.find("Cannot resolve no-such-host.invalid"), std::string::npos);
}

}  // namespace
}  // namespace qv
