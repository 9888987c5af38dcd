// needs: linux fork
// The spool behind the real uploader against quorvanta-dev-api: a 3-hour
// outage at a 1 s interval, then recovery while live samples keep coming.
// Prints the cost per sample while spooling and while draining.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "upload/peers.h"
#include "upload/spool.h"
#include "upload/synchronizer.h"

namespace qv {
namespace {

using test::DevApi;
using test::DevApiOptions;
using test::ManualClock;
using test::TempDir;

constexpr double OUTAGE_TS = 1.7e9;  // ts of outage samples: OUTAGE_TS + i
constexpr double LIVE_TS = 2.0e9;    // ts of live samples: LIVE_TS + j

TEST(SpoolDrain, ThreeHourOutageIsDeliveredWholeWhileLiveSamplesFlow) {
    TempDir tmp;
    test::LogLines logs(LogLevel::warn);
    ManualClock clock(OUTAGE_TS);
    upload::SpoolSettings settings;
    settings.dir = tmp / "spool";
    settings.min_free_bytes = 0;
    settings.drain_rate = 0;  // as fast as the API answers: the figure wanted
    // One flush to disk per simulated hour: the figure is the cost of the
    // writes (at a real 1 s interval every sample is flushed once).
    settings.sync_interval = 3600;
    auto spool = std::make_shared<upload::Spool>(settings, &clock);

    SynchronizationQueue queue(100);
    queue.attach_spool(spool);

    // The outage: the uploader has seen its attempts fail; 3 hours of
    // samples at a 1 s interval are made (the clock is moved by hand).
    queue.note_upload(false);
    // Three hours at 1 s; half an hour in a sanitizer build, whose every
    // upload costs several times as much (the plain build checks the scale).
    constexpr long OUTAGE = test::SANITIZED_BUILD ? 1800 : 3 * 3600;
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < OUTAGE; ++i) {
        Json sample = Json::object();
        sample["machine_id"] = "m1";
        sample["ts"] = OUTAGE_TS + static_cast<double>(i);
        sample["cpu"] = {{"percent", static_cast<double>(i % 100)}, {"count", 8}};
        queue.put(sample);
        clock.advance(1);
    }
    double spool_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(spool->stats().records, static_cast<std::uint64_t>(OUTAGE));
    EXPECT_EQ(queue.size(), 0u);  // nothing of it waits in memory

    // Recovery.
    DevApiOptions o;
    o.config = Json{{"enabled", true},
                    {"interval", 1},
                    {"request_options", {{"timeout", 5}, {"retry", 3}, {"retry_interval", 1}}}};
    o.extra_args = {"--log-summary"};
    DevApi api(o);
    SynchronizerOptions so;
    so.api_url = "localhost:" + std::to_string(api.port());
    so.token_path = tmp.write("TOKEN", o.token);
    auto static_data = std::make_shared<StaticData>(Json{{"machine_id", "m1"}});
    Synchronizer sync(o.token, queue, static_data, so);

    std::atomic<bool> done{false};
    std::atomic<long> live{0};
    auto t1 = std::chrono::steady_clock::now();
    double drain_10k = 0;
    sync.start();
    std::thread producer([&] {
        while (!done) {
            queue.put(Json{{"machine_id", "m1"}, {"ts", LIVE_TS + static_cast<double>(live++)}});
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto deadline = t1 + std::chrono::seconds(test::SANITIZED_BUILD ? 120 : 45);
    while (spool->stats().records > 0 && std::chrono::steady_clock::now() < deadline) {
        if (drain_10k == 0 && spool->stats().removed >= 10000)
            drain_10k = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double drain_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    done = true;
    producer.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last live ones
    sync.stop();
    queue.put(nullptr);
    sync.join();

    std::set<long> outage_seen, live_seen;
    long first_live_at = -1, last_outage_at = -1, position = 0, config_requests = 0;
    for (const Json& r : api.records()) {
        ++position;
        const Json& b = r.at("body");
        if (b.contains("get_config")) {
            ++config_requests;
            continue;
        }
        double ts = b.at("ts").get<double>();
        if (ts >= LIVE_TS) {
            live_seen.insert(static_cast<long>(ts - LIVE_TS));
            if (first_live_at < 0) first_live_at = position;
        } else {
            outage_seen.insert(static_cast<long>(ts - OUTAGE_TS));
            last_outage_at = position;
        }
    }
    EXPECT_EQ(outage_seen.size(), static_cast<std::size_t>(OUTAGE));
    EXPECT_EQ(*outage_seen.begin(), 0);
    EXPECT_EQ(*outage_seen.rbegin(), OUTAGE - 1);
    // Live samples went through while the backlog drained, not after it.
    ASSERT_GT(first_live_at, 0);
    EXPECT_LT(first_live_at, last_outage_at);
    EXPECT_GE(static_cast<long>(live_seen.size()), live.load() - 2);
    EXPECT_EQ(spool->stats().records, 0u);

    std::printf("[figures] 3-hour outage at 1 s: produced %ld, received %zu (+ %zu of %ld live during the drain); "
                "spooling %.1f us/sample; drain %.2f s (%.0f us/sample); first 10,000 drained in %.2f s\n",
                OUTAGE, outage_seen.size(), live_seen.size(), live.load(), spool_secs / OUTAGE * 1e6, drain_secs,
                drain_secs / OUTAGE * 1e6, drain_10k);
}

// The default pace: spooled samples go out at the drain rate, not at once.
TEST(SpoolDrain, DrainRateBoundsTheBacklogPace) {
    TempDir tmp;
    upload::SpoolSettings settings;
    settings.dir = tmp / "spool";
    settings.min_free_bytes = 0;
    settings.drain_rate = 20;
    auto spool = std::make_shared<upload::Spool>(settings);
    for (long i = 0; i < 100; ++i) spool->append(request_body(Json{{"ts", OUTAGE_TS + static_cast<double>(i)}}));
    SynchronizationQueue queue(100);
    queue.attach_spool(spool);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 11; ++i) {
        QueueItem item = queue.take_item();
        ASSERT_TRUE(item.spooled);
        queue.settle(item, true);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 0.45);  // 10 gaps of 50 ms
    EXPECT_EQ(spool->stats().records, 89u);
}

}  // namespace
}  // namespace qv
