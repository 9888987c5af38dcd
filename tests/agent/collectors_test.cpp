/*
 * Drives the collector registry with small fake tables and checks what lands in the sample, the
 * telemetry and the log. A configuration passes through the tests for set values, system,
 * capability and local policy before a row's function runs; its result or null goes into the
 * sample under the row's key, and the duration and captured errors go into telemetry under the
 * same key. Other tests cover time budgets and the trimming of samples that are too large. The
 * local policy and the current deadline are state outside the registry, so the tests that set them
 * also restore them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/collectors.h"
#include "core/deadline.h"
#include "core/env.h"
#include "core/options.h"
#include "core/policy.h"
#include "support/log_capture.h"

using namespace qv;

namespace {

// Stands in for a collector with typed options. Member names are checked before a value is read,
// so a misspelt one fails the call instead of silently leaving the default port in use.
struct RedisLikeOptions {
    int port = 6379;
    static RedisLikeOptions from_json(const Json& o) {
        reject_unknown_options(o, {"port", "password"}, "redis_metrics");
        RedisLikeOptions r;
        if (o.contains("port")) r.port = o["port"].get<int>();
        return r;
    }
};

constexpr Capability DOCKER_CAPABILITY{.name = "docker",
                                       .rank = 1,
                                       .section = BannerSection::services,
                                       .hint = "",
                                       .posix = CapabilityCheck::always(),
                                       .windows = CapabilityCheck::always()};
// Unlike docker, this capability is absent on Windows. The gating tests pass their own capability
// map, so the checks named here do not decide their outcome.
constexpr Capability SMART_CAPABILITY{.name = "smart_storage",
                                      .rank = 2,
                                      .section = BannerSection::storage,
                                      .hint = "",
                                      .posix = CapabilityCheck::always(),
                                      .windows = CapabilityCheck::absent()};

// A registry of test collectors that note their calls in `calls`.
class TestRegistry {
public:
    // The rows keep a reference to the caller's vector, which therefore has to outlive the
    // registry. Key and value are copied into each row, because the helper lambda is gone once the
    // constructor returns.
    explicit TestRegistry(std::vector<std::string>& calls) {
        auto row = [&calls](const char* key, Json value) {
            return CollectorRow{key, key, [&calls, key, value](const Json&) {
                                    calls.push_back(key);
                                    return value;
                                }};
        };
        descriptors_ = {
            {.config_key = "cpu", .rows = {row("cpu", Json::array({1, 2})), row("cpu_usage", 3.5), row("cpu_count", 2)}},
            {.config_key = "redis",
             .rows = {CollectorRow{"redis", "redis_metrics",
                                   [&calls](const Json& o) {
                                       // Noted before the options are parsed, so a call that fails
                                       // on an unknown option still counts as made.
                                       calls.push_back("redis");
                                       // A plain true is set but is no object, so it takes the
                                       // defaults; only an object goes through the option check.
                                       auto opts = o.is_object() ? RedisLikeOptions::from_json(o) : RedisLikeOptions{};
                                       return Json{{"port", opts.port}};
                                   },
                                   true}}},
            {.config_key = "docker", .rows = {row("docker", Json::array())}, .gate = &DOCKER_CAPABILITY},
            {.config_key = "smart_storage_health",
             .rows = {row("smart_storage_identification", 1), row("smart_storage_health", 2)},
             .gate = &SMART_CAPABILITY},
            // Exists only on the system this build is not for.
            {.config_key = "elsewhere",
             .rows = {row("elsewhere", "called")},
             .systems = is_windows() ? Systems::posix : Systems::windows},
            {.config_key = "noisy",
             .rows = {CollectorRow{"noisy", "noisy",
                                   [](const Json&) -> Json {
                                       log("first problem", LogLevel::error);
                                       log("second problem", LogLevel::error);
                                       return "ok";
                                   }},
                      CollectorRow{"broken", "broken", [](const Json&) -> Json {
                                       log("before failing", LogLevel::error);
                                       throw std::runtime_error("device vanished");
                                   }}}},
        };
        // The table holds pointers into the vector, so it is filled only once the vector has its
        // final size; a later insertion could move the descriptors and leave the pointers
        // dangling.
        for (const auto& d : descriptors_) table_.push_back(&d);
    }
    // A copied table would still point at the descriptors of the registry it was copied from, so
    // copying is ruled out.
    TestRegistry(const TestRegistry&) = delete;
    TestRegistry& operator=(const TestRegistry&) = delete;
    operator const CollectorTable&() const { return table_; }

private:
    std::vector<CollectorDescriptor> descriptors_;
    CollectorTable table_;
};

// Gives the keys in the order the object holds them. The expectations rely on insertion order: a
// sorted object would put cpu_count before cpu_usage.
std::vector<std::string> keys(const Json& o) {
    std::vector<std::string> k;
    for (auto& [key, v] : o.items()) k.push_back(key);
    return k;
}

}  // namespace

TEST(Registry, RunsSetGroupsInTableOrderWithTelemetry) {
    std::vector<std::string> calls;
    Json sample = Json::object(), telemetry = Json::object();
    // Redis is named before cpu here, yet cpu comes first in the result, which shows that the
    // table sets the order. The empty object and the empty string count as not set, so those two
    // groups leave no key.
    Json config = {{"redis", true}, {"cpu", 1}, {"docker", Json::object()}, {"smart_storage_health", ""}};
    // The temporary registry lives until the end of this full expression, so its descriptors stay
    // valid for the whole call.
    collect_metrics(config, sample, telemetry, Json::object(), TestRegistry(calls));
    EXPECT_EQ(keys(sample), (std::vector<std::string>{"cpu", "cpu_usage", "cpu_count", "redis"}));
    EXPECT_EQ(sample["redis"]["port"], 6379) << "true runs with the defaults";
    EXPECT_EQ(keys(telemetry), keys(sample));
    for (auto& [k, rec] : telemetry.items()) {
        EXPECT_TRUE(rec["duration_ms"].is_number());
        EXPECT_FALSE(rec.contains("errors"));
    }
}

TEST(Registry, AConfiguredCollectorOfAnotherSystemGivesNullWithoutBeingCalled) {
    std::vector<std::string> calls;
    Json sample = Json::object(), telemetry = Json::object();
    collect_metrics({{"elsewhere", true}, {"cpu", true}}, sample, telemetry, Json::object(), TestRegistry(calls));
    // The key is kept with a null value although nothing ran, so a group for another system
    // differs from one that is not configured, which leaves no key.
    EXPECT_EQ(keys(sample), (std::vector<std::string>{"cpu", "cpu_usage", "cpu_count", "elsewhere"}));
    EXPECT_TRUE(sample["elsewhere"].is_null());
    EXPECT_TRUE(telemetry["elsewhere"]["duration_ms"].is_number());
    EXPECT_FALSE(telemetry["elsewhere"].contains("errors"));
    EXPECT_EQ(calls, (std::vector<std::string>{"cpu", "cpu_usage", "cpu_count"}));
}

TEST(Registry, NotSetValuesSkipSilently) {
    // One value for each JSON kind that can be empty or zero. Not even a telemetry record may
    // remain, so the group has to be dropped before timing starts.
    for (Json v : {Json(false), Json(nullptr), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
        std::vector<std::string> calls;
        Json sample = Json::object(), telemetry = Json::object();
        collect_metrics({{"cpu", v}}, sample, telemetry, Json::object(), TestRegistry(calls));
        EXPECT_TRUE(calls.empty()) << v.dump();
        EXPECT_TRUE(telemetry.empty());
    }
}

TEST(Registry, OptionsReachTheCollectorAndUnknownOnesFailOnlyThatCall) {
    std::vector<std::string> calls;
    Json sample = Json::object(), telemetry = Json::object();
    test::LogLines logs;
    collect_metrics({{"redis", {{"port", 6380}}}}, sample, telemetry, Json::object(), TestRegistry(calls));
    EXPECT_EQ(sample["redis"]["port"], 6380);

    // Both objects start afresh, so that the port from the first run cannot be mistaken for a
    // result of the second.
    sample = Json::object();
    telemetry = Json::object();
    collect_metrics({{"cpu", true}, {"redis", {{"prot", 1}}}}, sample, telemetry, Json::object(), TestRegistry(calls));
    EXPECT_TRUE(sample["redis"].is_null());
    EXPECT_EQ(sample["cpu_count"], 2) << "other groups still run";
    ASSERT_TRUE(telemetry["redis"].contains("errors"));
    EXPECT_NE(telemetry["redis"]["errors"][0].get<std::string>().find("'prot'"), std::string::npos);
    EXPECT_TRUE(logs.contains("Error collecting redis: "));
}

// Each cycle builds a new registry, so the memory of which skip lines were already logged must
// live outside it. The log capture is installed before the first cycle, the one in which the lines
// appear.
TEST(Registry, CapabilityGatingAndOneSkipLinePerProcess) {
    test::LogLines logs;
    Json caps = {{"docker", false}, {"smart_storage", false}, {"cpu", true}};
    for (int cycle = 0; cycle < 3; ++cycle) {
        std::vector<std::string> calls;
        Json sample = Json::object(), telemetry = Json::object();
        collect_metrics({{"docker", true}, {"smart_storage_health", true}, {"cpu", true}, {"redis", true}}, sample,
                        telemetry, caps, TestRegistry(calls));
        EXPECT_EQ(keys(sample), (std::vector<std::string>{"cpu", "cpu_usage", "cpu_count", "redis"}))
            << "redis has no capability of its own and is not gated";
    }
    EXPECT_EQ(logs.count("Skipping 'docker' collection: capability unavailable"), 1u);
    EXPECT_EQ(logs.count("Skipping 'smart_storage_health' collection: capability unavailable"), 1u);
}

// A configuration key ending in _storage_health maps to its capability by losing _health, docker
// maps to itself, and redis maps to nothing. Gating needs an explicit false under the mapped key;
// a null or empty map, or a missing entry, lets the collector run.
TEST(Registry, GatingRules) {
    EXPECT_EQ(detail::capability_key_for("smart_storage_health"), "smart_storage");
    EXPECT_EQ(detail::capability_key_for("raid_storage_health"), "raid_storage");
    EXPECT_EQ(detail::capability_key_for("docker"), "docker");
    EXPECT_EQ(detail::capability_key_for("redis"), "") << "not gated by any capability";
    EXPECT_FALSE(detail::is_capability_gated("docker", Json()));
    EXPECT_FALSE(detail::is_capability_gated("docker", Json::object()));
    EXPECT_FALSE(detail::is_capability_gated("redis", {{"docker", false}, {"redis", false}}));
    EXPECT_TRUE(detail::is_capability_gated("raid_storage_health", {{"raid_storage", false}}));
    EXPECT_FALSE(detail::is_capability_gated("raid_storage_health", {{"raid_storage", true}}));
    // A capability the host's map does not hold gates nothing (Windows has no smart_storage).
    EXPECT_FALSE(detail::is_capability_gated("smart_storage_health", {{"disk_health", false}}));
}

TEST(Telemetry, ErrorsAreCapturedInOrderAndAFailureYieldsNull) {
    std::vector<std::string> calls;
    Json sample = Json::object(), telemetry = Json::object();
    test::LogLines logs;
    // One configured group runs two rows, each with its own error list: the exception in the
    // second leaves the first one's value and errors as they were.
    collect_metrics({{"noisy", true}}, sample, telemetry, Json::object(), TestRegistry(calls));
    EXPECT_EQ(sample["noisy"], "ok");
    EXPECT_EQ(telemetry["noisy"]["errors"], Json::array({"first problem", "second problem"}));
    EXPECT_TRUE(sample.contains("broken") && sample["broken"].is_null());
    EXPECT_EQ(telemetry["broken"]["errors"], Json::array({"before failing", "device vanished"}))
        << "the wrapper's own error line is logged after the capture ended";
    EXPECT_TRUE(logs.contains("Error collecting broken: device vanished"));
}

TEST(Telemetry, DurationHasTwoDecimals) {
    Json telemetry = Json::object();
    collect_with_telemetry("slow", [] {
        // Spins on the steady clock instead of sleeping, and leaves the loop only when 3 ms have
        // passed, which gives the lower bound checked below.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
        return Json(1);
    }, telemetry);
    double ms = telemetry["slow"]["duration_ms"].get<double>();
    EXPECT_GE(ms, 3.0);
    // With two decimals, a hundred times the value is a whole number: 3.27 gives 327. The
    // tolerance absorbs the binary rounding of such decimals.
    EXPECT_NEAR(ms * 100.0, std::round(ms * 100.0), 1e-6);
}

TEST(Truthiness, Table) {
    EXPECT_TRUE(is_set(Json(true)));
    EXPECT_TRUE(is_set(Json(-1)));
    EXPECT_TRUE(is_set(Json(0.5)));
    EXPECT_TRUE(is_set(Json("x")));
    // Only the container's size counts, not what it holds: a zero element or a null member still
    // makes it set.
    EXPECT_TRUE(is_set(Json::array({0})));
    EXPECT_TRUE(is_set(Json{{"a", nullptr}}));
    EXPECT_FALSE(is_set(Json(0u)));
    // The form with a key looks up a member, so a missing one, or a value that is no object,
    // counts as not set.
    EXPECT_FALSE(is_set(Json{{"a", 1}}, "b"));
    EXPECT_FALSE(is_set(Json::array({1}), "a"));
}

TEST(Registry, EveryCollectorRunsUnderItsOwnBudgetWithinTheCycleAndOneWarningWhenItRunsOut) {
    // The deadline each collector saw, and a collector that waits for it.
    std::vector<double> seen;
    auto sees = [&seen](const Json&) -> Json {
        seen.push_back(current_deadline().remaining());
        return 1;
    };
    // Ends only when should_stop() turns true, so this row depends on the registry putting a
    // deadline in force around the call.
    auto waits = [](const Json&) -> Json {
        while (!should_stop()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return nullptr;
    };
    const CollectorDescriptor plain{.config_key = "plain", .rows = {{"plain", "", sees}}};
    const CollectorDescriptor slow{.config_key = "slow", .rows = {{"slow", "", waits}}, .time_budget = 0.3};
    const CollectorDescriptor after{.config_key = "after", .rows = {{"after", "", sees}}};
    // The slow group sits between two that record their remaining time, so a deadline leaking out
    // of it would show in the second reading.
    const CollectorTable table{&plain, &slow, &after};
    Json config = {{"plain", true}, {"slow", true}, {"after", true}};
    Json sample = Json::object(), telemetry = Json::object();
    test::LogLines log(LogLevel::info);
    auto start = std::chrono::steady_clock::now();
    collect_metrics(config, sample, telemetry, Json::object(), table);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The slow row has to use up its 0.3 s budget; the lower limit leaves a little room for
    // timing, the upper one shows that the wait was cut short.
    EXPECT_GE(took, 0.28);
    EXPECT_LT(took, 1.0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NEAR(seen[0], COLLECTOR_BUDGET_SECONDS, 1.0);
    EXPECT_NEAR(seen[1], COLLECTOR_BUDGET_SECONDS, 1.0) << "the slow one's deadline did not carry over";
    EXPECT_EQ(log.count("Collection of 'slow' stopped at its time limit of 0.3 s"), 1u);
    EXPECT_EQ(log.count("[WARN]"), 1u);
    EXPECT_FALSE(current_deadline().is_set());
    // Within a cycle's deadline no collector gets more than is left of it.
    seen.clear();
    {
        // The inner block ends the cycle's deadline before the checks. The collector sees at most
        // 5 s, since time already spent in the cycle is taken off.
        DeadlineScope cycle(5);
        collect_metrics({{"plain", true}}, sample, telemetry, Json::object(), table);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_LE(seen[0], 5.0);
}

TEST(SampleBound, TheLargestCollectorRecordsGoFirstUntilTheSampleFits) {
    auto blob = [](std::size_t bytes) { return Json(std::string(bytes, 'x')); };
    struct Case {
        const char* name;
        std::size_t bound;
        std::vector<std::string> dropped;
    };
    // The two big records take 3 MiB and 2 MiB, the rest about 4 KB. A bound of 8 MiB holds them
    // all; at 4 MiB dropping docker_metrics leaves about 2 MiB; at 1 MiB processes must go as
    // well. With 10 bytes cpu follows, while the larger uname stays, being static data.
    const Case cases[] = {
        {"fits", 8u << 20, {}},
        {"the largest is enough", 4u << 20, {"docker_metrics"}},
        {"two must go", 1u << 20, {"docker_metrics", "processes"}},
        // The static data is never dropped, whatever the bound.
        {"below the static data", 10, {"docker_metrics", "processes", "cpu"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json sample = {{"version", "1.8.1"},           {"uname", blob(3000)},           {"ts", 1.5},
                       {"cpu", blob(1000)},            {"docker_metrics", blob(3u << 20)},
                       {"processes", blob(2u << 20)}, {"memory", nullptr}};
        // Only docker_metrics has a record beforehand, so for the other dropped keys the error
        // list needs a new record.
        Json telemetry = {{"docker_metrics", {{"duration_ms", 1.0}}}};
        test::LogLines log(LogLevel::info);
        auto dropped = bound_sample_size(sample, telemetry, c.bound);
        EXPECT_EQ(dropped, c.dropped);
        for (const auto& key : c.dropped) {
            EXPECT_TRUE(sample[key].is_null());
            ASSERT_TRUE(telemetry[key]["errors"].is_array()) << telemetry.dump();
            EXPECT_NE(telemetry[key]["errors"][0].get<std::string>().find("Sample too large: '" + key + "'"),
                      std::string::npos);
        }
        EXPECT_EQ(log.count("[ERROR]"), c.dropped.size());
        EXPECT_EQ(telemetry["docker_metrics"]["duration_ms"], 1.0) << "the record keeps what it had";
        EXPECT_TRUE(sample["uname"].is_string());
        // A bound of 10 cannot be met, because the static data alone is larger, so the size is
        // checked only for the other bounds.
        if (c.bound > 10) {
            EXPECT_LE(sample.dump().size(), c.bound);
        }
    }
}

TEST(Registry, TheLocalPolicyDecidesWhichGroupsRunAndWhichAreGoverned) {
    // The policy set here applies beyond this test, so the destructor clears it on every way out
    // of the test body.
    struct PolicyGuard {
        ~PolicyGuard() { set_local_policy(nullptr); }
    } guard;
    std::vector<std::string> calls;
    auto noting = [&calls](const char* key) {
        return CollectorRow{key, "", [&calls, key](const Json&) -> Json {
                                // The suffix records whether the target policy was in force during
                                // the call itself, which is the case for the descriptors with
                                // configured_targets.
                                calls.push_back(std::string(key) + (target_policy_applies() ? ":governed" : ""));
                                return key;
                            }};
    };
    const CollectorDescriptor cpu{.config_key = "cpu", .rows = {noting("cpu")}};
    const CollectorDescriptor redis{.config_key = "redis", .rows = {noting("redis")}, .configured_targets = true};
    const CollectorDescriptor docker{
        .config_key = "docker", .rows = {noting("docker")}, .gate = &DOCKER_CAPABILITY, .configured_targets = true};
    const CollectorDescriptor packages{.config_key = "packages", .rows = {noting("packages")}, .stage = Stage::after_sample};
    const CollectorTable table{&cpu, &redis, &docker, &packages};
    const Json config = {{"cpu", true}, {"redis", true}, {"docker", true}, {"packages", true}};
    // Returns a copy of the calls, so clearing the vector for the next run does not touch earlier
    // results. Both stages run in turn, since packages belongs to the later one and would
    // otherwise never show up.
    auto run = [&](const char* policy) {
        set_local_policy(policy ? std::make_shared<LocalPolicy>(LocalPolicy::from_json(Json::parse(policy))) : nullptr);
        calls.clear();
        Json sample = Json::object(), telemetry = Json::object();
        for (Stage stage : {Stage::sample, Stage::after_sample})
            run_collectors(stage, CycleContext{config, {}}, sample, telemetry, Json::object(), table);
        return calls;
    };
    using Calls = std::vector<std::string>;
    // Without a policy the groups with configured targets are still marked as governed: the mark
    // follows the descriptor, not the presence of a policy.
    EXPECT_EQ(run(nullptr), (Calls{"cpu", "redis:governed", "docker:governed", "packages"}));
    // Denied by configuration key or by capability name.
    test::LogLines logs;
    EXPECT_EQ(run(R"({"deny_collectors": ["redis", "docker"]})"), (Calls{"cpu", "packages"}));
    // The same policy a second time, so that the counts below show one skip line for two refusals.
    EXPECT_EQ(run(R"({"deny_collectors": ["redis", "docker"]})"), (Calls{"cpu", "packages"}));
    EXPECT_EQ(logs.count("Skipping 'redis' collection: disabled by local policy"), 1u);
    EXPECT_EQ(logs.count("Skipping 'docker' collection: disabled by local policy"), 1u);
    // An allow list shuts out whatever it does not name, so redis and packages are both missing
    // here.
    EXPECT_EQ(run(R"({"allow_collectors": ["cpu", "docker"]})"), (Calls{"cpu", "docker:governed"}));
    // The inventory stays on the host.
    EXPECT_EQ(run(R"({"send_packages": false})"), (Calls{"cpu", "redis:governed", "docker:governed"}));
}
