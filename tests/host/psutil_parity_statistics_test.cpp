// needs: linux psutil
// The CPU, memory, swap, load, disk I/O and sensor readers against psutil:
// exact agreement on the same captured or generated /proc files (field
// names, order, number types, formulas, rounding, wrap handling), and
// agreement within the drift of a live system on this machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/subprocess_utils.h"
#include "host/linux/cpu.h"
#include "host/fans.h"
#include "host/linux/io.h"
#include "host/load_average.h"
#include "host/linux/memory.h"
#include "host/temperatures.h"
#include "statistics_support.h"

namespace qv {
namespace {

using test::TempTree;

// Checks our readers by putting the same input through them and through psutil, which a Python
// reference script runs in a separate process. The fixture tests choose or generate files, give
// their paths to the script, then feed the same contents to our reader and compare the JSON with
// expect_same. The live tests cannot freeze the machine, so SetUp takes one of our readings on
// each side of psutil's and the bodies compare within that bracket. When psutil is not available
// the reference is null, and the test is skipped.
const char* PSUTIL_PYTHON = "/usr/bin/python3";

// psutil's answer for the reference script's arguments; null when psutil is
// not installed for Debian's python.
Json psutil_reference(const std::vector<std::string>& args) {
    if (::access(PSUTIL_PYTHON, X_OK) != 0) return nullptr;
    RunOptions options;
    options.timeout = 60.0;
    // Importing psutil is tried on its own first, so that a missing module leads to a skip, while
    // a reference script that fails later counts as a test failure.
    auto check = run_command({PSUTIL_PYTHON, "-c", "import psutil"}, options);
    if (!check.ok()) return nullptr;
    std::vector<std::string> cmd = {PSUTIL_PYTHON, test::fixture_path("host/statistics/psutil_reference.py")};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = run_command(cmd, options);
    // The failure is recorded before null is returned. The caller then skips, but googletest still
    // reports a test with a recorded failure as failed.
    EXPECT_TRUE(r.ok()) << r.error << r.err;
    if (!r.ok()) return nullptr;
    return Json::parse(r.out);
}

// This has to be a macro: GTEST_SKIP returns from the function it is written in, so inside a
// helper it would end only the helper and the test would go on with a null reference. It declares
// the variable in the caller's scope and therefore expands to more than one statement.
#define REFERENCE_OR_SKIP(var, ...)                                                          \
    Json var = psutil_reference(__VA_ARGS__);                                                \
    if (var.is_null()) GTEST_SKIP() << "psutil is not installed for " << PSUTIL_PYTHON

// Same structure, member order, number kind (integer or fraction) and value.
void expect_same(const Json& ours, const Json& theirs, const std::string& where) {
    // Numbers are handled before the type check because the type name is "number" for integers and
    // fractions alike. The separate is_number_float comparison is what tells 5 from 5.0; signed
    // and unsigned integers count as the same kind.
    if (theirs.is_number()) {
        ASSERT_TRUE(ours.is_number()) << where << ": " << ours.dump() << " vs " << theirs.dump();
        EXPECT_EQ(ours.is_number_float(), theirs.is_number_float())
            << where << ": number kind differs: " << ours.dump() << " vs " << theirs.dump();
        EXPECT_EQ(ours.get<double>(), theirs.get<double>()) << where;
        return;
    }
    // One side is made a std::string so that the names are compared as text, not as pointers. A
    // failed ASSERT leaves only this level of the recursion, so the siblings of a mismatched
    // member are still compared.
    ASSERT_EQ(ours.type_name(), std::string(theirs.type_name())) << where << ": " << ours.dump() << " vs "
                                                                  << theirs.dump();
    if (theirs.is_object()) {
        std::vector<std::string> a, b;
        for (auto it = ours.begin(); it != ours.end(); ++it) a.push_back(it.key());
        for (auto it = theirs.begin(); it != theirs.end(); ++it) b.push_back(it.key());
        // Comparing the key lists makes the member order count. It must also come before the loop
        // below, since indexing a const object needs the key to be present.
        ASSERT_EQ(a, b) << where;
        for (const auto& k : b) expect_same(ours[k], theirs[k], where + "." + k);
    } else if (theirs.is_array()) {
        ASSERT_EQ(ours.size(), theirs.size()) << where;
        for (std::size_t i = 0; i < theirs.size(); ++i) expect_same(ours[i], theirs[i], where + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(ours, theirs) << where;
    }
}

// A small deterministic generator for counter steps.
struct Lcg {
    // The fixed seed gives the same files on every run, so a failure can be reproduced.
    std::uint64_t s = 0x2545F4914F6CDD1DULL;
    std::uint64_t next(std::uint64_t bound) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of a generator that wraps at 2^64 repeat after short periods, so only the
        // top 31 bits are used. The result lies in 0 to bound - 1, and bound must not be 0.
        return (s >> 33) % bound;
    }
};

TEST(PsutilFixtureParity, MemoryAndSwapRecords) {
    const std::vector<std::string> roots = {"live/proc", "old_kernel/proc", "swap/proc"};
    std::vector<std::string> args = {"memory"};
    for (const auto& r : roots) args.push_back(test::fixture_path("host/statistics/" + r));
    REFERENCE_OR_SKIP(theirs, args);
    ASSERT_EQ(theirs.size(), roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
        MemoryStats stats(test::fixture_path("host/statistics/" + roots[i]));
        // The script answers with a pair for each root, in the order the roots were passed:
        // virtual memory first, then swap.
        expect_same(to_json(stats.virtual_memory()), theirs[i][0], roots[i] + " memory");
        expect_same(to_json(stats.swap_memory()), theirs[i][1], roots[i] + " swap");
    }
}

TEST(PsutilFixtureParity, CpuTimesAndPercentagesOverManySteps) {
    TempTree tree;
    Lcg rng;
    constexpr int CPUS = 4, STEPS = 25;
    // Ten tick counters for each CPU in the order of /proc/stat; the steps below single out 0
    // (user), 3 (idle), 4 (iowait) and 8 (guest).
    std::vector<std::array<std::uint64_t, 10>> ticks(CPUS);
    for (auto& t : ticks)
        for (auto& v : t) v = rng.next(100000);
    std::vector<std::string> steps, texts;
    for (int step = 0; step < STEPS; ++step) {
        // The total line stays the same at every step while the lines of the CPUs move, so the
        // compared figures have to come from cpu0 to cpu3.
        std::string text = "cpu  1 2 3 4 5 6 7 8 9 10\n";
        for (int c = 0; c < CPUS; ++c) {
            auto& t = ticks[c];
            if (step > 0) {
                for (int f = 0; f < 10; ++f) t[f] += rng.next(f == 3 ? 3000 : 400);
                t[3] += 100;  // at least one second passes on every CPU
                // True at steps 3, 10, 17 and 24. Up to 399 ticks were added just before, so
                // iowait ends lower than in the previous step only when fewer than 50 were added.
                // The test for more than 50 keeps the unsigned counter from wrapping below 0.
                if (step % 7 == 3 && t[4] > 50) t[4] -= 50;  // iowait going backwards
                t[0] += t[8] % 17;                          // guest time is also user time
            }
            text += "cpu" + std::to_string(c);
            for (auto v : t) {
                text += ' ';
                text += std::to_string(v);
            }
            text += "\n";
        }
        text += "intr 1\nctxt 2\nbtime 3\n";
        steps.push_back("step" + std::to_string(step));
        texts.push_back(text);
        tree.write(steps.back(), text);
    }
    std::vector<std::string> args = {"sequence", "cpu", tree.path("proc")};
    for (const auto& s : steps) args.push_back(tree.path(s));
    // The directory must exist before the next line, because that is where the script runs.
    tree.mkdir("proc");
    REFERENCE_OR_SKIP(theirs, args);
    ASSERT_EQ(theirs.size(), steps.size());

    TempTree ours_root;
    CpuStats stats(ours_root.path());
    // One CpuStats object lives through the whole loop and the file is replaced under it, since
    // each percentage is measured against the step before. The data() call is needed at step 0
    // too, although its result is not compared.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        ours_root.write("stat", texts[i]);
        Json data = stats.data();
        Json usage = stats.usage();
        expect_same(usage, theirs[i]["times"], steps[i] + " times");
        if (i == 0) continue;  // psutil's first percentages are relative to its import
        ASSERT_EQ(data.size(), theirs[i]["percent"].size());
        for (std::size_t c = 0; c < data.size(); ++c) {
            Json percent_only = data[c]["percentage"];
            expect_same(percent_only, theirs[i]["percent"][c], steps[i] + " cpu" + std::to_string(c) + " busy");
            Json shares = data[c];
            // Our record holds the busy percentage and the share of each field together, while
            // psutil returns them from two calls. Without the busy figure the rest must match the
            // shares member for member.
            shares.erase("percentage");
            expect_same(shares, theirs[i]["times_percent"][c], steps[i] + " cpu" + std::to_string(c) + " shares");
        }
    }
}

TEST(PsutilFixtureParity, DiskCountersWithWrapsResetsAndRemovals) {
    TempTree tree;
    // Builds a line with 11 counters and six zeros after the name. Counter f is base + f, except
    // that number 3 is read_ms: base 1000 gives 1000, 1001, 1002, read_ms, 1004 and so on up to
    // 1010.
    auto disk = [](const std::string& name, std::uint64_t base, std::uint64_t read_ms) {
        std::string s = "8 0 " + name;
        for (int f = 0; f < 11; ++f) {
            s += ' ';
            s += std::to_string(f == 3 ? read_ms : base + static_cast<std::uint64_t>(f));
        }
        return s + " 0 0 0 0 0 0\n";
    };
    // The read time of sda drops from 4294967000, just below 2^32, to 100, and again from 300 to
    // 200 at step 3; all its counters restart at step 6. Those of sdb fall at step 2, and the disk
    // is missing at step 4 and back with lower values at step 5. The sda1 lines carry only four
    // counters, and nvme0n1 rises by one a step as the undisturbed case. The last step swaps in a
    // whole different set of disks from the captured file.
    const std::vector<std::string> contents = {
        disk("sda", 1000, 4294967000) + "8 1 sda1 10 20 30 40\n" + disk("sdb", 5, 5) + disk("nvme0n1", 9, 9),
        disk("sda", 1100, 100) + "8 1 sda1 11 21 31 41\n" + disk("sdb", 6, 6) + disk("nvme0n1", 10, 10),
        disk("sda", 1200, 300) + "8 1 sda1 12 22 32 42\n" + disk("sdb", 2, 2) + disk("nvme0n1", 11, 11),
        disk("sda", 1300, 200) + "8 1 sda1 13 23 33 43\n" + disk("sdb", 3, 3) + disk("nvme0n1", 12, 12),
        disk("sda", 1400, 400) + "8 1 sda1 14 24 34 44\n" + disk("nvme0n1", 13, 13),
        disk("sda", 1500, 500) + "8 1 sda1 15 25 35 45\n" + disk("sdb", 1, 1) + disk("nvme0n1", 14, 14),
        disk("sda", 1, 1) + "8 1 sda1 1 1 1 1\n" + disk("sdb", 2, 2) + disk("nvme0n1", 15, 15),
        test::read_fixture("host/statistics/live/proc/diskstats"),
    };
    std::vector<std::string> args = {"sequence", "io", tree.path("proc")};
    for (std::size_t i = 0; i < contents.size(); ++i) {
        tree.write("step" + std::to_string(i), contents[i]);
        args.push_back(tree.path("step" + std::to_string(i)));
    }
    tree.mkdir("proc");
    REFERENCE_OR_SKIP(theirs, args);
    TempTree ours_root;
    // The same object sees every step, so what it carries over from earlier readings is compared
    // as well.
    DiskIoStats stats(ours_root.path());
    for (std::size_t i = 0; i < contents.size(); ++i) {
        ours_root.write("diskstats", contents[i]);
        expect_same(stats.collect(), theirs[i], "step" + std::to_string(i));
    }
}

// ---- this machine, read side by side ---------------------------------------

class PsutilLiveParity : public ::testing::Test {
protected:
    // The order is the point: a counter that only grows must satisfy before <= psutil <= after. A
    // skip in SetUp also keeps the test body from running, so the bodies can use theirs_ without a
    // null check.
    void SetUp() override {
        before_ = collect();
        theirs_ = psutil_reference({"live"});
        after_ = collect();
        if (theirs_.is_null()) GTEST_SKIP() << "psutil is not installed for " << PSUTIL_PYTHON;
    }
    static Json collect() {
        return Json{{"cpu_usage", cpu_usage()}, {"cpu_count", cpu_count()}, {"memory", memory()},
                    {"swap", swap()},           {"load", load_average()}, {"io", io()},
                    {"temperatures", temperatures()}, {"fans", fans()}};
    }
    // Counters that only grow: psutil's reading lies between ours before and after.
    static void expect_between(const Json& lo, const Json& theirs, const Json& hi, double slack,
                               const std::string& where) {
        EXPECT_GE(theirs.get<double>(), lo.get<double>() - slack) << where;
        EXPECT_LE(theirs.get<double>(), hi.get<double>() + slack) << where;
    }
    // googletest builds a new fixture object for each test, so every live test works on three
    // fresh readings of its own.
    Json before_, theirs_, after_;
};

TEST_F(PsutilLiveParity, CpuCountAndTimes) {
    EXPECT_EQ(after_["cpu_count"], theirs_["cpu_count"]);
    const Json& times = theirs_["cpu_times"];
    ASSERT_EQ(after_["cpu_usage"].size(), times.size());
    // Field names: the cpu_data records carry them.
    Json data = CpuStats().data();
    ASSERT_EQ(data.size(), times.size());
    std::vector<std::string> ours_keys, their_keys;
    // Starts at the second member, because our record begins with the busy percentage, which
    // psutil's times do not have.
    for (auto it = std::next(data[0].begin()); it != data[0].end(); ++it) ours_keys.push_back(it.key());
    for (auto it = times[0].begin(); it != times[0].end(); ++it) their_keys.push_back(it.key());
    EXPECT_EQ(ours_keys, their_keys);
    for (std::size_t c = 0; c < times.size(); ++c) {
        // Our cpu_usage arrays have no names, so f pairs each position with psutil's member at the
        // same place. That relies on the field order compared above.
        std::size_t f = 0;
        for (auto it = times[c].begin(); it != times[c].end(); ++it, ++f) {
            // iowait may go backwards on Linux; allow it a little.
            double slack = it.key() == "iowait" ? 1.0 : 0.0;
            expect_between(before_["cpu_usage"][c][f], it.value(), after_["cpu_usage"][c][f], slack,
                           "cpu" + std::to_string(c) + "." + it.key());
        }
    }
}

TEST_F(PsutilLiveParity, MemorySwapAndLoad) {
    const Json& vm = theirs_["virtual_memory"];
    std::vector<std::string> a, b;
    for (auto it = after_["memory"].begin(); it != after_["memory"].end(); ++it) a.push_back(it.key());
    for (auto it = vm.begin(); it != vm.end(); ++it) b.push_back(it.key());
    EXPECT_EQ(a, b);
    EXPECT_EQ(after_["memory"]["total"], vm["total"]);
    const double total = vm["total"].get<double>();
    // Other work on the machine moves the figures between the readings.
    const double drift = std::max(512.0 * 1024 * 1024, 0.05 * total);
    for (const char* k : {"available", "used", "free", "cached", "active", "inactive"}) {
        EXPECT_NEAR(after_["memory"][k].get<double>(), vm[k].get<double>(), drift) << k;
        EXPECT_TRUE(after_["memory"][k].is_number_integer()) << k;
    }
    // The same drift as a share of the total: 512 MiB of 8 GiB allows 6.25 percentage points.
    EXPECT_NEAR(after_["memory"]["percent"].get<double>(), vm["percent"].get<double>(), 100.0 * drift / total);

    const Json& sw = theirs_["swap_memory"];
    std::vector<std::string> sa, sb;
    for (auto it = after_["swap"].begin(); it != after_["swap"].end(); ++it) sa.push_back(it.key());
    for (auto it = sw.begin(); it != sw.end(); ++it) sb.push_back(it.key());
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(after_["swap"]["total"], sw["total"]);
    expect_between(before_["swap"]["sin"], sw["sin"], after_["swap"]["sin"], 0, "sin");
    expect_between(before_["swap"]["sout"], sw["sout"], after_["swap"]["sout"], 0, "sout");

    // The kernel updates the figures every 5 seconds: psutil's reading is
    // exactly ours from before or from after it.
    ASSERT_EQ(theirs_["loadavg"].size(), 3u);
    EXPECT_TRUE(theirs_["loadavg"] == before_["load"] || theirs_["loadavg"] == after_["load"])
        << "before " << before_["load"].dump() << " psutil " << theirs_["loadavg"].dump() << " after "
        << after_["load"].dump();
}

TEST_F(PsutilLiveParity, DiskCounters) {
    const Json& theirs = theirs_["disk_io"];
    ASSERT_EQ(after_["io"].size(), theirs.size());
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        // Each list element is an object with a single member whose key is the disk's name, so the
        // first key names the disk. The check below makes sure both lists have the same disk at
        // this place.
        const std::string name = theirs[i].begin().key();
        ASSERT_EQ(after_["io"][i].begin().key(), name);
        const Json& t = theirs[i][name];
        std::vector<std::string> a, b;
        for (auto it = after_["io"][i][name].begin(); it != after_["io"][i][name].end(); ++it) a.push_back(it.key());
        for (auto it = t.begin(); it != t.end(); ++it) b.push_back(it.key());
        EXPECT_EQ(a, b);
        for (const auto& k : b)
            expect_between(before_["io"][i][name][k], t[k], after_["io"][i][name][k], 0, name + "." + k);
    }
}

TEST_F(PsutilLiveParity, Sensors) {
    // Group names, labels and thresholds agree; current values may move.
    for (const char* kind : {"temperatures", "fans"}) {
        const Json& ours = after_[kind];
        const Json& theirs = theirs_[kind];
        std::vector<std::string> a, b;
        for (auto it = ours.begin(); it != ours.end(); ++it) a.push_back(it.key());
        for (auto it = theirs.begin(); it != theirs.end(); ++it) b.push_back(it.key());
        ASSERT_EQ(a, b) << kind;
        for (const auto& group : b) {
            ASSERT_EQ(ours[group].size(), theirs[group].size()) << group;
            for (std::size_t i = 0; i < theirs[group].size(); ++i) {
                EXPECT_EQ(ours[group][i][0], theirs[group][i][0]) << group;
                // A fan entry holds only a label and a speed; the thresholds at places 2 and 3
                // exist for temperatures alone. The std::string makes this a comparison of text,
                // not of pointers.
                if (std::string(kind) == "temperatures") {
                    EXPECT_EQ(ours[group][i][2], theirs[group][i][2]) << group;
                    EXPECT_EQ(ours[group][i][3], theirs[group][i][3]) << group;
                }
            }
        }
    }
}

}  // namespace
}  // namespace qv
