// needs: linux openssl fork unix-sockets
// The Docker collector against a daemon that answers whatever it likes:
// oversized statistics, counters out of range, thousands of new containers,
// slow replies and error texts that try to forge log lines.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/deadline.h"
#include "core/debug.h"
#include "services/common.h"
#include "services/docker.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace qv::services {
namespace {

Json fixture_json(const std::string& name) { return Json::parse(test::read_fixture("services/" + name)); }

constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

// Conversion drops the fraction towards zero and gives nullopt for whatever int64 cannot hold. The
// limits are not symmetric: 2^63 is one past the largest value, while -2^63 is the smallest value
// itself.
TEST(ServiceNumbers, CheckedConversion) {
    struct Case {
        double value;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {1.9, 1},
        {-1.9, -1},
        {1e300, std::nullopt},
        {-1e300, std::nullopt},
        {9223372036854775808.0, std::nullopt},  // 2^63
        {-9223372036854775808.0, I64_MIN},      // -2^63 fits
        {9.2e18, 9200000000000000000},
        {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(checked_int64(c.value), c.expected);
    }
    // JSON numbers of every kind as parsed.
    EXPECT_EQ(checked_int64(Json::parse("18446744073709551615")), std::nullopt);
    // Both ends of the range must come through exactly. A detour through double would round
    // 9223372036854775807 up to 2^63 and lose it.
    EXPECT_EQ(checked_int64(Json::parse("9223372036854775807")), I64_MAX);
    EXPECT_EQ(checked_int64(Json::parse("-9223372036854775808")), I64_MIN);
    EXPECT_EQ(checked_int64(Json::parse("1e300")), std::nullopt);
    EXPECT_EQ(checked_int64(Json::parse("4096.0")), 4096);
    // Text is not converted even when it spells a number, and null is no number either; both give
    // nullopt rather than zero.
    EXPECT_EQ(checked_int64(Json("12")), std::nullopt);
    EXPECT_EQ(checked_int64(Json(nullptr)), std::nullopt);

    EXPECT_EQ(checked_difference(5, 3), 2);
    // The subtraction itself must not overflow, as that is undefined for signed integers. The last
    // case below lands exactly on the edge: -1 - (2^63 - 1) = -2^63, which still fits.
    EXPECT_EQ(checked_difference(I64_MIN, 1), std::nullopt);
    EXPECT_EQ(checked_difference(I64_MAX, -1), std::nullopt);
    EXPECT_EQ(checked_difference(9200000000000000000, -9200000000000000000), std::nullopt);
    EXPECT_EQ(checked_difference(-1, I64_MAX), I64_MIN);
}

// The size bounds rest on this count, so it has to equal the length of dump() to the byte. The
// values aim at places where a count easily slips: 9 and 10 differ in digits, NaN and infinity are
// dumped as null, control characters grow into escapes, and doubles vary in their printed form.
TEST(ServiceNumbers, SerializedSizeMatchesDump) {
    const Json values[] = {
        Json::object(),
        Json::array(),
        nullptr,
        true,
        -12345,
        Json::parse("18446744073709551615"),
        0.1,
        1e300,
        4096.0,
        -0.0,
        -1.5e-7,
        0.0001,
        123456789012345678.0,
        1e16,
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(),
        0,
        -9,
        10,
        Json(std::uint64_t{9}),
        Json(std::uint64_t{10}),
        "plain",
        "quote \" backslash \\ tab \t line \n bell \x07 del \x7f",
        "ünïcödé ✓",
        Json::parse(R"({"a":[1,2,{"b":null,"c":[]}],"d":{},"e":"x\u0001y"})"),
        fixture_json("docker_stats_2.json"),
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v.dump());
        EXPECT_EQ(serialized_size(v), v.dump().size());
    }
    // The count stops past the limit.
    const Json big = Json::array({std::string(1000, 'x'), std::string(1000, 'y')});
    // The full text has 2007 bytes: two strings of 1002 with their quotes, a comma and two
    // brackets. With a limit of 100 the result is 101, which says only that the limit was passed.
    // A limit equal to the size still gives the true size.
    EXPECT_EQ(serialized_size(big, 100), 101u);
    EXPECT_EQ(serialized_size(big, big.dump().size()), big.dump().size());
}

// A container id of 64 characters from a number.
std::string container_id(std::size_t n) {
    // The number comes first and the rest is filler: 12 gives "12c" followed by 61 letters e.
    // Different numbers therefore give different ids, and all characters are hexadecimal digits.
    std::string id = std::to_string(n) + "c";
    id.resize(64, 'e');
    return id;
}

// A daemon of the test's own on a unix socket: a listing set by the test,
// and for every container the sample the test's function gives (the
// captured second sample by default), after an optional delay.
class HostileDaemon : public ::testing::Test {
public:
    void SetUp() override {
        // The handler runs on the server's threads and reads stats_ and delay_ through this. Only
        // delay_ is atomic, so a test replaces stats_ between collections, while no request is
        // under way.
        server_ = std::make_unique<test::HttpServer>(
            test::UnixSocket{dir_.file("docker.sock")}, [this](const test::RecordedRequest& r, int) {
                const std::string prefix = "/containers/";
                if (r.path.rfind(prefix, 0) == 0 && r.path.find("/stats?") != std::string::npos) {
                    // The 64 characters after the prefix are the container id, which is why the
                    // ids made by container_id have exactly that length.
                    test::Reply reply = test::Reply::text(stats_(r.path.substr(prefix.size(), 64)), 200);
                    reply.delay = delay_;
                    return reply;
                }
                return test::Reply::not_found();
            });
        server_->set("/version", 200, R"({"ApiVersion":"1.41"})");
        server_->set("/images/" + IMAGE + "/json", 200, test::read_fixture("services/docker_image.json"));
        // Parsed and dumped once here; the function below holds its own copy of the text, so a
        // request costs no file access.
        const std::string second = fixture_json("docker_stats_2.json").dump();
        stats_ = [second](const std::string&) { return second; };
    }
    std::string url() const { return "unix://" + dir_.file("docker.sock"); }

    // Lists these containers (the captured entry under each id).
    void list(const std::vector<std::string>& ids) {
        const Json captured = fixture_json("docker_containers.json")[1];
        std::string out = "[";
        for (const auto& id : ids) {
            Json c = captured;
            c["Id"] = id;
            // The name is built from the id's first six characters, so it differs from the
            // captured one but need not be unique.
            c["Names"] = Json::array({"/n" + id.substr(0, 6)});
            // The text starts as "[", so a length above 1 means that an entry is already there and
            // a comma is due. An empty list gives "[]".
            out += (out.size() > 1 ? "," : "") + c.dump();
        }
        server_->set("/containers/json", 200, out + "]");
    }
    // Lists ids numbered first to first + count - 1. Callers that want containers never seen
    // before pass ranges that do not overlap.
    std::vector<std::string> list_new(std::size_t first, std::size_t count) {
        std::vector<std::string> ids;
        for (std::size_t i = first; i < first + count; ++i) ids.push_back(container_id(i));
        list(ids);
        return ids;
    }
    // Counts over all requests the server has on record, so a test that wants the figure for one
    // cycle clears the record before it.
    std::size_t stats_requests() const {
        std::size_t n = 0;
        for (const auto& p : server_->paths()) n += p.find("/stats?") != std::string::npos;
        return n;
    }

    static inline const std::string IMAGE = "57cc2c7d6001de0a67f026d409484beadcdd04f763e3e54bd29f24b011d10589";
    // Declared before the server so that it is destroyed after it: the directory holding the
    // socket outlives the server using it.
    test::TempDir dir_;
    std::unique_ptr<test::HttpServer> server_;
    // The body of the statistics reply for a container id (called on the
    // server's threads).
    std::function<std::string(const std::string& id)> stats_;
    std::atomic<double> delay_{0};
    test::ManualClock clock_;
};

// 7 MB of block-I/O statistics, as a daemon could send for every container:
// 30,000 entries of a few values (within the parser's bound on values).
std::string huge_blkio_sample() {
    Json sample = fixture_json("docker_stats_2.json");
    std::string entries = "[";
    // The padded text makes up most of an entry. With it an entry takes about 236 bytes including
    // its comma, and 30,000 of them about 7.07 million bytes, just above the 7,000,000 the test
    // asserts.
    const std::string op = "Read" + std::string(180, 'r');
    for (int i = 0; i < 30000; ++i)
        entries += (i ? "," : "") + std::string(R"({"major":8,"minor":)") + std::to_string(i) + R"(,"op":")" + op +
                   R"(","value":123456789})";
    entries += "]";
    // A marker stands where the entries belong. They are put into the finished text, which avoids
    // building a Json tree of 30,000 objects only to dump it again.
    sample["blkio_stats"] = {{"io_service_bytes_recursive", "@"}};
    std::string text = sample.dump();
    const auto at = text.find("\"@\"");
    // Three characters are replaced, the quotes included, so the value becomes an array and not a
    // string holding one.
    return text.replace(at, 3, entries);
}

// Peak memory of this process (VmHWM) and its present size (VmRSS), in KiB.
std::pair<long, long> memory_kib() {
    // The lines read like "VmRSS:   1234 kB". The label has six characters, and std::stol skips
    // the blanks after it and stops at the unit. A figure whose line is absent stays 0.
    std::ifstream status("/proc/self/status");
    long hwm = 0, rss = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    }
    return {hwm, rss};
}

TEST_F(HostileDaemon, OversizedStatisticsAreBoundedPerRecordAndInAll) {
    const std::string huge = huge_blkio_sample();
    ASSERT_GT(huge.size(), 7u * 1000 * 1000);
    // A sample above the reply limit would test that limit instead of the trimming of records, so
    // the size has to lie between the two bounds.
    ASSERT_LT(huge.size(), DOCKER_MAX_REPLY);
    stats_ = [&huge](const std::string&) { return huge; };
    const auto ids = list_new(0, 30);

    // In a child of its own, so that its peak memory is the collector's.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Only the calling thread goes on in the child. The server's threads stay in the parent and
    // answer the child's requests over the socket.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        // The child begins with the memory it shares with the test process, so growth is measured
        // from its present size, not from zero.
        const long start = memory_kib().second;
        DockerCollector collector(clock_);
        start_log_capture();
        collector.docker_containers(url());  // only remembered: nothing to report
        const auto first_errors = stop_log_capture();
        // The second collection has the first one's counters to compare with and yields records. A
        // capture of its own keeps its errors apart from those of the first.
        start_log_capture();
        const Json r = collector.docker_containers(url());
        const auto errors = stop_log_capture();
        Json report = {{"growth_kib", memory_kib().first - start},
                       {"peak_kib", memory_kib().first},
                       {"records", r.size()},
                       {"size", r.dump().size()},
                       {"errors", errors},
                       {"first_errors", first_errors}};
        // The largest size is taken over all records; the two sample figures are overwritten each
        // time and end up as the last record's.
        for (const auto& [id, record] : r.items()) {
            report["largest"] = std::max(report.value("largest", std::size_t{0}), record.dump().size());
            report["blkio"] = record["blkio_stats"];
            report["cpu_percent"] = record["cpu_percent"];
        }
        const std::string text = report.dump();
        // The exit status tells the parent whether the whole report went into the pipe. _exit
        // skips destructors and exit handlers, which would otherwise run a second time on the
        // child's copy of the test's state.
        const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads until end of file, which comes only because the parent has closed its own write end.
    // Reading before waitpid also means the child cannot hang on a full pipe while the parent
    // waits for it.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that crashed or wrote only part of the report ends the test here, before the text is
    // parsed as JSON.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const Json report = Json::parse(text);
    std::printf("30 containers with 7 MB of statistics: peak %ld KiB, growth %ld KiB, containers %zu bytes\n",
                report["peak_kib"].get<long>(), report["growth_kib"].get<long>(), report["size"].get<std::size_t>());

    // Every container reported, with its figures, without the excess.
    EXPECT_EQ(report["records"], 30);
    EXPECT_LE(report["largest"].get<std::size_t>(), DOCKER_MAX_RECORD_BYTES);
    EXPECT_LE(report["size"].get<std::size_t>(), DOCKER_MAX_CONTAINERS_BYTES);
    EXPECT_TRUE(report["blkio"].is_object() && report["blkio"].empty());  // never printed: 7 MB
    EXPECT_TRUE(report["cpu_percent"].is_number());
    EXPECT_EQ(report["first_errors"], Json::array());
    // One line sums up all 30 containers; a line per container would let a daemon flood the log.
    ASSERT_EQ(report["errors"].size(), 1u) << report["errors"].dump();
    EXPECT_EQ(report["errors"][0].get<std::string>(),
              "Docker statistics over the size bound: blkio_stats left empty in 30 of 30 containers (131072 bytes "
              "a record)");
    // One sample in memory at a time: far below the 210 MB the daemon sent.
    if (!test::SANITIZED_BUILD) {
    // 150 MiB lies well below the sum of the 30 samples, so holding them all at once would fail.
    // Sanitizers use much memory of their own, which is why their builds leave this out.
    EXPECT_LT(report["growth_kib"].get<long>(), 150 * 1024);
    }
}

// Records small enough one by one, but too many of them together.
TEST_F(HostileDaemon, WholeContainersObjectIsBounded) {
    Json sample = fixture_json("docker_stats_2.json");
    // The pad of 102,400 bytes keeps a record below its own bound of 131,072, yet 40 of them come
    // to about 4 MB against 2,097,152 allowed in all. At most 20 can fit, since 2,097,152 /
    // 102,400 is about 20.5.
    sample["networks"] = {{"eth0", {{"pad", std::string(100 * 1024, 'n')}}}};
    const std::string text = sample.dump();
    stats_ = [&text](const std::string&) { return text; };
    list_new(0, 40);
    DockerCollector collector(clock_);
    // The first collection only stores the counters; records come from the second.
    collector.docker_containers(url());
    start_log_capture();
    const Json r = collector.docker_containers(url());
    const auto errors = stop_log_capture();
    EXPECT_LE(r.dump().size(), DOCKER_MAX_CONTAINERS_BYTES);
    // A loose lower limit: the rest of a record takes room as well, so the exact number depends on
    // the fixture. The message below is built from the number actually returned.
    EXPECT_GE(r.size(), 15u);
    EXPECT_LT(r.size(), 40u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Docker statistics over the size bound: " + std::to_string(40 - r.size()) +
                             " containers left out (2097152 bytes in all)");
    // The overall bound leaves out whole containers. Those that stay keep their networks
    // untouched.
    for (const auto& [id, record] : r.items()) EXPECT_EQ(record["networks"], sample["networks"]);
}

TEST(DockerRecordBounds, FitRecordEmptiesLargestPassedThroughFirst) {
    Json record = {{"name", "n"},
                   {"image_tags", Json::array({std::string(3000, 't')})},
                   {"blkio_stats", {{"x", std::string(5000, 'b')}}},
                   {"pids_stats", {{"current", 3}}},
                   {"networks", {{"eth0", std::string(2000, 'n')}}}};
    std::vector<std::string> emptied;
    // The three large fields total about 10,000 bytes. Emptying blkio_stats removes some 5,000,
    // which is still over 4,000; emptying image_tags then leaves a little over 2,000, so networks
    // and pids_stats stay. The names are listed in the order of emptying.
    EXPECT_TRUE(detail::fit_record(record, 4000, emptied));
    EXPECT_EQ(emptied, (std::vector<std::string>{"blkio_stats", "image_tags"}));
    // An emptied field keeps its kind, object or array, so readers of the record find the type
    // they expect.
    EXPECT_EQ(record["blkio_stats"], Json::object());
    EXPECT_EQ(record["image_tags"], Json::array());
    EXPECT_EQ(record["pids_stats"]["current"], 3);
    EXPECT_TRUE(record.contains("networks"));
    // Its own texts too long: nothing left to empty.
    record["name"] = std::string(5000, 'x');
    // The name alone exceeds the limit and is not given up, so the result is false. By then
    // networks is gone: unlike the fields above, it is removed, not emptied.
    EXPECT_FALSE(detail::fit_record(record, 4000, emptied));
    EXPECT_FALSE(record.contains("networks"));
}

// Counters out of int64's range, and differences that overflow it, give
// null figures, never a wrapped number.
TEST_F(HostileDaemon, OutOfRangeNumbersGiveNull) {
    struct Case {
        const char* what;
        std::function<void(Json& before, Json& after)> change;
        // The exact set of null figures. A null under any other key of the record fails the case
        // as well, so damage must not spread beyond the figures named.
        std::vector<std::string> null_keys;
    };
    // Returns a reference, so that the cases change the sample itself and not a copy.
    auto cpu = [](Json& s) -> Json& { return s["cpu_stats"]["cpu_usage"]; };
    const Case cases[] = {
        {"total_usage 1e300", [&](Json&, Json& a) { cpu(a)["total_usage"] = 1e300; }, {"cpu_percent"}},
        {"total_usage from -9.2e18 to 9.2e18",
         [&](Json& b, Json& a) {
             // Both values fit int64, but their difference of 1.84e19 is beyond its maximum of
             // about 9.22e18. Wrapped, it would come out as a plausible wrong number.
             cpu(b)["total_usage"] = -9200000000000000000;
             cpu(a)["total_usage"] = 9200000000000000000;
         },
         {"cpu_percent"}},
        {"system counter from -9.2e18 to 9.2e18",
         [](Json& b, Json& a) {
             // The percentages for all modes depend on the growth of the system counter, so all
             // three turn null together.
             b["cpu_stats"]["system_cpu_usage"] = -9200000000000000000;
             a["cpu_stats"]["system_cpu_usage"] = 9200000000000000000;
         },
         {"cpu_percent", "cpu_kernelmode_percent", "cpu_usermode_percent"}},
        {"system counter beyond int64",
         [](Json&, Json& a) { a["cpu_stats"]["system_cpu_usage"] = Json::parse("18446744073709551615"); },
         {"cpu_percent", "cpu_kernelmode_percent", "cpu_usermode_percent"}},
        {"usage -9.2e18 less inactive 9.2e18",
         [](Json&, Json& a) {
             a["memory_stats"]["usage"] = -9200000000000000000;
             a["memory_stats"]["stats"]["inactive_file"] = 9200000000000000000;
             // Erased so that the inactive memory can come only from inactive_file, set just
             // above.
             a["memory_stats"]["stats"].erase("total_inactive_file");
         },
         {"memory_usage", "memory_percent"}},
        {"usage 1e300", [](Json&, Json& a) { a["memory_stats"]["usage"] = 1e300; }, {"memory_usage", "memory_percent"}},
        {"inactive -1e300", [](Json&, Json& a) { a["memory_stats"]["stats"]["total_inactive_file"] = -1e300; },
         {"memory_usage", "memory_percent"}},
        {"limit and online CPUs 1e300",
         [](Json&, Json& a) {
             // Only the limit and the CPU count themselves are expected to be null; memory_percent
             // and cpu_percent must still be numbers.
             a["memory_stats"]["limit"] = 1e300;
             a["cpu_stats"]["online_cpus"] = 1e300;
         },
         {"memory_limit", "online_cpus"}},
    };
    const std::string id = container_id(1);
    list({id});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json before = fixture_json("docker_stats_1.json"), after = fixture_json("docker_stats_2.json");
        c.change(before, after);
        // A new collector for each case, or the first sample would be compared with counters left
        // over from the case before.
        DockerCollector collector(clock_);
        stats_ = [text = before.dump()](const std::string&) { return text; };
        collector.docker_containers(url());
        stats_ = [text = after.dump()](const std::string&) { return text; };
        start_log_capture();
        const Json r = collector.docker_containers(url());
        // Null figures are an ordinary result and are not reported as an error.
        EXPECT_EQ(stop_log_capture(), std::vector<std::string>{});
        ASSERT_TRUE(r.contains(id)) << r.dump();
        for (const auto& [key, value] : r[id].items()) {
            const bool null_expected = std::find(c.null_keys.begin(), c.null_keys.end(), key) != c.null_keys.end();
            EXPECT_EQ(value.is_null(), null_expected) << key << ": " << value.dump();
        }
        EXPECT_NO_THROW(r.dump());
    }
}

// New container ids in every cycle: only the first DOCKER_MAX_CONTAINERS of
// a listing are read, and the counters remembered stop at the ceiling, the
// containers of the latest listing kept.
TEST_F(HostileDaemon, RememberedCountersStayBounded) {
    test::LogLines lines("info");
    DockerCollector collector(clock_);
    // With a bound of 250 this lists 300. Eight cycles read 2,000 different containers, twice the
    // ceiling of 1,000 remembered ones, so forgetting has to set in halfway.
    const std::size_t listed = DOCKER_MAX_CONTAINERS + 50;
    std::vector<std::string> ids;
    for (std::size_t cycle = 0; cycle < 8; ++cycle) {
        ids = list_new(cycle * listed, listed);
        // Clears the recorded requests so that the count below covers this cycle alone.
        server_->clear();
        collector.docker_containers(url());
        EXPECT_EQ(stats_requests(), DOCKER_MAX_CONTAINERS);
        EXPECT_LE(collector.remembered(), DOCKER_MAX_REMEMBERED);
        clock_.advance(60);
    }
    std::printf("remembered after 8 cycles of %zu new containers: %zu\n", listed, collector.remembered());
    EXPECT_EQ(collector.remembered(), DOCKER_MAX_REMEMBERED);
    // The containers read in the last cycle are still remembered.
    const Json r = collector.docker_containers(url());
    // The last listing is collected again without change. A container gives a record only if its
    // earlier counters are still held, so 250 records show that the newest were not the ones
    // forgotten.
    EXPECT_EQ(r.size(), DOCKER_MAX_CONTAINERS);
    EXPECT_TRUE(r.contains(ids.front()));
    EXPECT_FALSE(r.contains(ids.back()));  // past the bound: never read
    // One warning of each kind in all those cycles.
    const auto warnings = lines.at("WARN");
    // Both conditions recur in several cycles, yet each is logged once; warnings repeated every
    // cycle would fill the log.
    ASSERT_EQ(warnings.size(), 2u) << lines.all();
    EXPECT_EQ(warnings[0], "Docker lists 300 running containers: only the first 250 are read in each cycle");
    EXPECT_EQ(warnings[1],
              "Docker: counters of more than 1000 containers seen; those listed longest ago are forgotten");

    // An id no daemon would give is refused with the listing.
    list({std::string(DOCKER_MAX_ID_BYTES + 1, 'a')});
    start_log_capture();
    // The id is one byte over the limit of 128. One bad id discards the listing as a whole, hence
    // the empty object.
    EXPECT_EQ(collector.docker_containers(url()), Json::object());
    const auto errors = stop_log_capture();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Error collecting Docker metrics: the container listing holds an id of 129 bytes");
}

// Slow statistics end with the collector's time or the agent's exit
// request: the containers read so far are kept, the rest named in a warning.
TEST_F(HostileDaemon, SlowStatisticsEndOnTheDeadlineAndOnExit) {
    const auto ids = list_new(0, 10);
    DockerCollector collector(clock_);
    collector.docker_containers(url());  // every container remembered
    // Set only after the first collection, which therefore runs at full speed and leaves counters
    // for all ten containers.
    delay_ = 0.6;

    {
        test::LogLines lines("info");
        // Replies arrive one after another at 0.6 s and 1.2 s; the third would come at 1.8 s,
        // after the budget of 1.5 s. The scope ends with the block, so the second part runs
        // without this deadline.
        const DeadlineScope budget(1.5);
        const auto begin = std::chrono::steady_clock::now();
        const Json r = collector.docker_containers(url());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // Leaves 0.7 s of slack for a slow machine but still fails if the collector waits for a
        // fourth reply at 2.4 s.
        EXPECT_LT(took, 2.2);
        EXPECT_EQ(r.size(), 2u);  // read at 0.6 s and 1.2 s
        EXPECT_TRUE(r.contains(ids[0]) && r.contains(ids[1]));
        EXPECT_EQ(lines.at("ERROR"), std::vector<std::string>{});
        EXPECT_EQ(lines.at("WARN"), std::vector<std::string>{"Docker collection ended early: 8 of 10 listed containers not read"});
    }

    // The exit request while a statistics request waits.
    delay_ = 9.5;
    test::LogLines lines("info");
    std::thread stopper([] {
        // The pause gives the collector time to get into its first statistics request, so that the
        // exit interrupts a wait and does not precede it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        request_exit();
    });
    const auto begin = std::chrono::steady_clock::now();
    const Json r = collector.docker_containers(url());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    stopper.join();
    // Cleared only after the join, when the other thread can no longer set it. Left set, the exit
    // request would cut short later collections in this process.
    exit_event.clear();
    EXPECT_LT(took, 1.5);
    EXPECT_EQ(r, Json::object());
    EXPECT_EQ(lines.at("WARN"), std::vector<std::string>{"Docker collection ended early: 10 of 10 listed containers not read"});
}

// The daemon's error texts stay one escaped line, however they are built.
TEST_F(HostileDaemon, DaemonTextsAreEscapedInTheLog) {
    // Holds a line break followed by what looks like a log prefix, then colour escapes, a carriage
    // return and a bell: characters that could fake an entry or disturb a terminal.
    const std::string forged = "boom\n[ERROR][thread#1] FORGED: \x1b[31mred\x1b[0m\r\x07 done";
    struct Case {
        const char* what;
        std::string path;
        std::string body;
        const char* prefix;
    };
    const Case cases[] = {
        {"plain body while listing", "/containers/json", forged, "Error collecting Docker metrics: 500 from the Docker daemon: "},
        {"JSON message while listing", "/containers/json", Json{{"message", forged}}.dump(),
         "Error collecting Docker metrics: 500 from the Docker daemon: "},
        {"plain body on connecting", "/version", forged, "Error connecting to Docker daemon: 500 from the Docker daemon: "},
        {"invalid UTF-8 and a long text", "/version", "\xff\xfe" + std::string(5000, 'z'),
         "Error connecting to Docker daemon: 500 from the Docker daemon: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Builds a new server for each case, as the 500 reply of the previous one would otherwise
        // stay in place and hide the path under test.
        SetUp();
        server_->set(c.path, 500, c.body);
        test::LogLines lines("info");
        DockerCollector collector(clock_);
        start_log_capture();
        EXPECT_EQ(collector.docker_containers(url()), Json::object());
        const auto errors = stop_log_capture();
        ASSERT_EQ(errors.size(), 1u);
        // rfind with position 0 matches only at the start, so this asks whether the message begins
        // with the prefix.
        EXPECT_EQ(errors[0].rfind(c.prefix, 0), 0u) << errors[0];
        ASSERT_EQ(lines.lines().size(), 1u) << lines.all();
        const std::string line = lines.lines()[0];
        // The first line break must be the last character, so the only one is the logger's own.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        for (char bad : {'\r', '\x1b', '\x07'}) EXPECT_EQ(line.find(bad), std::string::npos) << line;
        // The case with 5,000 letters shows that a long text is cut before it is logged.
        EXPECT_LT(line.size(), 1024u);
        // dump() throws on invalid UTF-8, so the captured message has to be valid even when the
        // daemon's bytes were not.
        EXPECT_NO_THROW(Json(errors[0]).dump());
        if (c.body == forged) {
            // Checked where the body is the plain text itself. The escapes must be visible, which
            // shows that the text was converted and not just stripped.
            EXPECT_NE(line.find("boom\\n[ERROR][thread#1] FORGED: \\x1b[31m"), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace qv::services
