/*
 * Puts small numbers and large JSON samples into SynchronizationQueue and checks what comes back
 * and what is logged. A queue built with bound N holds up to N + 1 items; a put beyond that drops
 * the oldest and logs a line. Items wait as encoded request bodies, so the helpers decode them
 * before values are compared. A take from an empty queue blocks, so a test must know that an item
 * is waiting or take on a second thread.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <malloc.h>
#endif

#include <chrono>
#include <future>
#include <thread>

#include "support/log_capture.h"
#include "upload/synchronization_queue.h"

namespace qv {
namespace {

using test::LogLines;

// The next item as the value that was put (null for the stop marker).
Json take(SynchronizationQueue& q) {
    auto body = q.take();
    return body ? Json::parse(request_text(*body)) : Json();
}

// The size is checked before each take because a take from the emptied queue would block. This
// holds only while no other thread takes from q, and the items must be integers, so no stop marker
// may be left in it.
std::vector<int> drain(SynchronizationQueue& q) {
    std::vector<int> out;
    while (q.size() > 0) out.push_back(take(q).get<int>());
    return out;
}

// For the bound of 100, held is the smaller of puts and 101, drop_lines is puts - held, and
// first_kept is drop_lines + 1. With 150 puts, 101 are held, 49 are dropped and 50 is the oldest
// left.
struct BoundCase {
    int puts;
    int first_kept;
    std::size_t held;
    std::size_t drop_lines;
};

class QueueBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(QueueBound, KeepsTheNewestItemsAndLogsEachDrop) {
    const auto c = GetParam();
    LogLines logs("info");
    SynchronizationQueue q(100);
    for (int i = 1; i <= c.puts; ++i) q.put(i);
    EXPECT_EQ(q.size(), c.held);
    EXPECT_EQ(logs.count("Queue size too big: 101. Dropping oldest data"), c.drop_lines);
    EXPECT_EQ(logs.count("Queue size too big"), c.drop_lines);  // never another size
    auto items = drain(q);
    ASSERT_EQ(items.size(), c.held);
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i], c.first_kept + static_cast<int>(i));
}

INSTANTIATE_TEST_SUITE_P(Puts, QueueBound,
                         ::testing::Values(BoundCase{100, 1, 100, 0}, BoundCase{101, 1, 101, 0},
                                           BoundCase{102, 2, 101, 1}, BoundCase{150, 50, 101, 49}));

TEST(SynchronizationQueue, SmallBoundHoldsBoundPlusOne) {
    LogLines logs("info");
    SynchronizationQueue q(2);
    for (int i = 1; i <= 5; ++i) q.put(i);
    // Puts 4 and 5 each find 3 items waiting, so they drop 1 and 2.
    EXPECT_EQ(logs.count("Queue size too big: 3. Dropping oldest data"), 2u);
    EXPECT_EQ(drain(q), (std::vector<int>{3, 4, 5}));
}

TEST(SynchronizationQueue, TakeBlocksUntilTheNextPut) {
    SynchronizationQueue q;
    // The launch policy matters: a deferred task would not run by itself, and wait_for would
    // report deferred instead of timeout.
    auto taken = std::async(std::launch::async, [&] { return take(q); });
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    q.put(Json{{"n", 7}});
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(taken.get(), (Json{{"n", 7}}));
    EXPECT_EQ(q.size(), 0u);
}

TEST(SynchronizationQueue, StopMarkerIsAnItemLikeAnyOther) {
    // Into a full queue it drops the oldest item ...
    SynchronizationQueue q(100);
    for (int i = 1; i <= 101; ++i) q.put(i);
    // The 101 puts fit without a drop, so the marker is what pushes out 1 and leaves 2 in front.
    q.put(nullptr);
    EXPECT_EQ(q.size(), 101u);
    EXPECT_EQ(take(q), Json(2));

    // ... and after clear() it is the next item taken.
    q.clear();
    EXPECT_EQ(q.size(), 0u);
    q.put(nullptr);
    EXPECT_TRUE(take(q).is_null());
}

TEST(SynchronizationQueue, ClearDoesNotWakeAWaitingTaker) {
    SynchronizationQueue q;
    auto taken = std::async(std::launch::async, [&] { return take(q); });
    // Gives the other thread time to be waiting inside take() before the clear.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    q.clear();
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    q.put("after");
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(taken.get(), Json("after"));
}

TEST(SynchronizationQueue, ConcurrentPutsNeverExceedTheBound) {
    LogLines quiet("error");
    SynchronizationQueue q(10);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                q.put(i);
                // Read between the puts of other threads: a put that showed its new item before
                // dropping the old one could be seen here as 12.
                EXPECT_LE(q.size(), 11u);
            }
        });
    for (auto& t : producers) t.join();
    EXPECT_EQ(q.size(), 11u);
}

// A sample of a busy host: 2,000 process records with varying figures.
Json busy_sample() {
    Json processes = Json::array();
    for (int i = 0; i < 2000; ++i) {
        // The figures depend on i alone, so every call builds an equal sample. Names repeat after
        // 1009 records, and cpu_percent runs from 0.0 to 99.9.
        processes.push_back({{"pid", 1000 + i},
                             {"name", "worker-" + std::to_string(i * 7919 % 1009)},
                             {"username", i % 3 ? "www-data" : "root"},
                             {"cpu_percent", (i * 37 % 1000) / 10.0},
                             {"memory_percent", (i * 53 % 1000) / 100.0},
                             {"cpu_times", {i * 0.31, i * 0.07, 0.0, 0.0}},
                             {"status", "sleeping"},
                             {"create_time", 1700000000.25 + i}});
    }
    return {{"version", "1.8.1"}, {"ts", 0.0}, {"processes", processes}};
}

TEST(SynchronizationQueue, EachItemIsTheBodyOfItsOwnSampleWhateverCameBefore) {
    // The queue encodes into buffers it keeps: a small sample after a large
    // one, and text that is not UTF-8, still give exactly their own bodies.
    std::string not_utf8 = "caf\xe9 \xff";
    const std::vector<Json> samples = {busy_sample(), Json{{"a", 1}}, Json{{"name", not_utf8}},
                                       Json::object(), busy_sample(), Json{{"b", Json::array({1.5, "x"})}}};
    SynchronizationQueue q(100);
    for (const auto& s : samples) q.put(s);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto body = q.take();
        ASSERT_TRUE(body);
        EXPECT_EQ(*body, request_body(samples[i])) << "item " << i;
    }
    // The bytes e9 and ff are each replaced by one U+FFFD; the space between them stays.
    EXPECT_EQ(Json::parse(request_text(request_body(samples[2])))["name"], "caf\ufffd \ufffd");
}

TEST(SynchronizationQueue, HeldItemsAreTheCompressedRequestBodies) {
    LogLines quiet("error");
    Json sample = busy_sample();
    SynchronizationQueue q(100);
    q.put(sample);
    auto body = q.take();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, request_body(sample)) << "the bytes that go on the wire";
    EXPECT_EQ(Json::parse(request_text(*body)), sample);

    // An outage: a full queue of such samples costs megabytes, not the
    // hundreds that the samples take as JSON values.
    const auto in_use = [] {
#ifdef _WIN32
        // The process's private bytes (the heap's own count is not kept).
        PROCESS_MEMORY_COUNTERS_EX counters{};
        counters.cb = sizeof counters;
        ::K32GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                  sizeof counters);
        return static_cast<double>(counters.PrivateUsage) / (1 << 20);
#else
        return static_cast<double>(mallinfo2().uordblks) / (1 << 20);
#endif
    };
    // The sample and the body taken above are alive at both readings, so the difference is mainly
    // what the queue holds.
    double before = in_use();
    // 101 items are the most this queue holds without a drop.
    for (int i = 0; i < 101; ++i) {
        sample["ts"] = 1700000000.0 + i;
        q.put(sample);
    }
    double growth = in_use() - before;
    // The limit allows about 0.4 MiB for each item.
    EXPECT_LT(growth, 40.0) << "MiB held by 101 queued samples";
    EXPECT_EQ(q.size(), 101u);
}

}  // namespace
}  // namespace qv
