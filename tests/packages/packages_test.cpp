// needs: openssl sh fork
// The package inventory: the readers against the real dpkg of this machine
// and fake package tools on a search path of the test's own, the digest, the
// distribution identifier, the registry reader, and the sync decision, also
// end to end against quorvanta-dev-api.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/subprocess_utils.h"
#include "core/text.h"
#include "packages/packages.h"
#include "platform/windows_facilities.h"
#include "platform/windows_registry.h"
#include "support/fake_windows_registry.h"
#include "support/log_capture.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include "upload/peers.h"
#include "upload/synchronizer.h"
#endif

namespace qv {

// How gtest shows a package in failure messages (found by argument lookup).
void PrintTo(const Package& p, std::ostream* os) { *os << p.name << "=" << p.version; }

namespace {

using test::LogLines;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Ends in a slash because file names are appended directly.
const std::string FIXTURES = std::string(QV_SOURCE_DIR) + "/tests/fixtures/packages/";

Package pkg(std::string name, std::string version) { return {std::move(name), std::move(version)}; }

#ifndef _WIN32
// The fake package tools are /bin/sh scripts and the sync's peer is the Linux
// development API: those tests are POSIX only (the Windows inventory has
// windows_packages_test.cpp).

// A directory of fake package tools, the only directory on the search path.
// Each tool records its arguments (NUL-separated) and answers with a fixture.
class FakeTools {
public:
    // `script`: shell lines run after the arguments are recorded (other
    // programs by absolute path: the search path holds only the fakes).
    void add(const std::string& name, const std::string& script) {
        // The arguments are recorded before the script runs, so a tool that fails or hangs still
        // leaves its record. NUL as separator lets arguments contain tabs and newlines, as the rpm
        // and dpkg formats do. Adding the same name again replaces the script.
        std::string path = dir_.write("bin/" + name, "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + dir_.file(name + ".args") +
                                                         "\n" + script + "\n");
        ::chmod(path.c_str(), 0755);
    }
    // The exec turns the shell into cat, and the absolute path is needed because the search path
    // holds only the fakes.
    void add_fixture(const std::string& name, const std::string& fixture) { add(name, "exec /bin/cat " + FIXTURES + fixture); }

    // The record exists only once the tool has started, so its presence proves a run whatever the
    // exit code was.
    bool ran(const std::string& name) const { return ::access(dir_.file(name + ".args").c_str(), F_OK) == 0; }
    std::vector<std::string> args(const std::string& name) const {
        std::string text = test::read_text(dir_.file(name + ".args"));
        std::vector<std::string> out;
        // Each argument ends with a NUL, so "-W", NUL, "-f", NUL gives two entries, and the search
        // stops when no further NUL is found.
        for (std::size_t start = 0, nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
            out.push_back(text.substr(start, nul - start));
        return out;
    }
    // The host sees nothing of the machine's own package managers: PATH is the fake directory
    // alone. The os-release path names a file that does not exist, so the distribution is
    // "unknown" unless a test sets another path.
    PackageHost host(double timeout = 30) const {
        PackageHost h;
        h.windows = false;
        h.env = Environment{{"PATH", dir_.file("bin")}};
        h.timeout = timeout;
        h.os_release_path = FIXTURES + "missing-os-release";
        return h;
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

#endif  // _WIN32

TEST(PackagesHash, DigestOfTheTwoPackageExample) {
    // The sync tests below expect this same digest for the same two packages, so a change to how
    // the digest is formed has to be carried through to them.
    EXPECT_EQ(get_packages_hash({pkg("a", "1.0"), pkg("b", "2.0")}),
              "043be188c7bf84063be0c5f9fb4efc6863bd538270ab59bfa63e8b830970d700");
    // Order matters: the digest is of the list as given.
    EXPECT_NE(get_packages_hash({pkg("b", "2.0"), pkg("a", "1.0")}), get_packages_hash({pkg("a", "1.0"), pkg("b", "2.0")}));
}

TEST(PackagesParse, LineFormsOfEveryTool) {
    // The whole output is trimmed, not each line.
    EXPECT_THAT(parse_tab_lines("\n bash\t5.1\nno tab here\n zsh\t5.9\nlibx\t1:2\t3\n\n"),
                ElementsAre(pkg("bash", "5.1"), pkg(" zsh", "5.9"), pkg("libx", "1:2\t3")));
    // Only the first word of a line counts. Hyphens inside the name stay, the version keeps its
    // "-r2" release, and a word without a hyphen is dropped.
    EXPECT_THAT(parse_apk_lines("alpine-baselayout-3.4.3-r2 x86_64 {a} [installed]\nfoo-1.0\nnohyphen x\n\n"),
                ElementsAre(pkg("alpine-baselayout", "3.4.3-r2"), pkg("foo", "1.0")));
    // The split is at the first space, so the rest of the line, " extra" included, belongs to the
    // version; a lone word is dropped.
    EXPECT_THAT(parse_pacman_lines("acl 2.3.1-3\nlonely\nzlib 1:1.3-1 extra"),
                ElementsAre(pkg("acl", "2.3.1-3"), pkg("zlib", "1:1.3-1 extra")));
    // The first two words count, and a run of blanks is one separator. The colon after the version
    // is kept: "20.10-1: text" gives "20.10-1:".
    EXPECT_THAT(parse_synopkg_lines("Docker\t20.10-1: text\n  single\nA   1.0"),
                ElementsAre(pkg("Docker", "20.10-1:"), pkg("A", "1.0")));
}

TEST(PackagesParse, OverlongFieldsAreDropped) {
    // One character over the limit drops the whole package instead of shortening its name, and the
    // line after it is still read.
    std::string name(packages::MAX_PACKAGE_FIELD + 1, 'x');
    EXPECT_THAT(parse_tab_lines(name + "\t1\nok\t2\n"), ElementsAre(pkg("ok", "2")));
}

#ifndef _WIN32

// The dpkg of this machine gives what dpkg-query -W lists (less the
// architecture qualifier of multi-arch packages), sorted by name.
TEST(PackagesReaders, RealDpkgMatchesDpkgQuery) {
    auto listed = run_command({"dpkg-query", "-W"});
    ASSERT_TRUE(listed.ok()) << listed.error << listed.err;
    PackageList expected;
    // The qualifier is cut at the colon, so "libc6:amd64" becomes "libc6". Without a colon find
    // gives npos, and substr then keeps the whole name.
    for (const auto& p : parse_tab_lines(listed.out))
        expected.push_back(pkg(p.name.substr(0, p.name.find(':')), p.version));
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.name < b.name; });

    PackageList got = get_installed_packages();
    // Guards against a comparison of two nearly empty lists, which would prove little.
    ASSERT_GT(got.size(), 50u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a.name < b.name; }));
    // Once qualifiers are gone, several architectures share one name, and their order among
    // themselves is not fixed. The name order is checked first; then both lists are sorted by name
    // and version, so that equality depends on the content alone.
    auto by_both = [](const Package& a, const Package& b) { return std::tie(a.name, a.version) < std::tie(b.name, b.version); };
    std::sort(got.begin(), got.end(), by_both);
    std::sort(expected.begin(), expected.end(), by_both);
    EXPECT_EQ(got, expected);
}

// One package manager with its canned output, the exact arguments it must be called with, and the
// list that must result.
struct ToolCase {
    const char* tool;
    const char* fixture;
    std::vector<std::string> args;
    PackageList expected;
};

TEST(PackagesReaders, FakeToolsOnTheSearchPath) {
    // The two kernel entries share a name and both stay, 362 before 284, so entries of one name
    // are neither merged nor sorted by version.
    const std::vector<ToolCase> cases = {
        {"rpm", "rpm-qa.txt", {"-qa", "--queryformat", "%{NAME}\t%{VERSION}-%{RELEASE}\n"},
         {pkg("bash", "5.1.8-6.el9"), pkg("gpg-pubkey", "8483c65d-5ccc5b19"), pkg("kernel", "5.14.0-362.8.1.el9_3"),
          pkg("kernel", "5.14.0-284.11.1.el9_2"), pkg("openssl-libs", "3.0.7-27.el9")}},
        {"apk", "apk-list-installed.txt", {"list", "--installed"},
         {pkg("alpine-baselayout", "3.4.3-r2"), pkg("busybox", "1.36.1-r5"), pkg("libcrypto3", "3.1.4-r1"),
          pkg("musl", "1.2.4-r2")}},
        {"pacman", "pacman-Q.txt", {"-Q"},
         {pkg("acl", "2.3.1-3"), pkg("archlinux-keyring", "20231113-1"), pkg("base", "3-2"), pkg("zlib", "1:1.3-1")}},
        {"synopkg", "synopkg-list.txt", {"list"},
         {pkg("ContainerManager", "20.10.23-1437:"), pkg("HyperBackup", "4.1.0-3718:"),
          pkg("SynologyPhotos", "1.6.0-0207:")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // A new directory for each case; tools left from an earlier one would be found too and
        // could be chosen instead.
        FakeTools tools;
        tools.add_fixture(c.tool, c.fixture);
        EXPECT_EQ(get_installed_packages(tools.host()), c.expected);
        EXPECT_EQ(tools.args(c.tool), c.args);
    }
}

TEST(PackagesReaders, DpkgFormatAndPriorityOverRpm) {
    FakeTools tools;
    // Printed in reverse order, so the expected list also shows that the reader sorts by name.
    tools.add("dpkg-query", "printf 'zz\\t1\\naa\\t2\\n'");
    tools.add_fixture("rpm", "rpm-qa.txt");
    tools.add_fixture("apk", "apk-list-installed.txt");
    EXPECT_THAT(get_installed_packages(tools.host()), ElementsAre(pkg("aa", "2"), pkg("zz", "1")));
    EXPECT_THAT(tools.args("dpkg-query"), ElementsAre("-W", "-f", "${Package}\t${Version}\n"));
    // The first manager found is the only one asked, so packages known to the others do not
    // appear.
    EXPECT_FALSE(tools.ran("rpm"));
    EXPECT_FALSE(tools.ran("apk"));
}

// The managers stand in one list: the order in which they are looked for,
// the command lines the collector states and the capability's hint follow it.
TEST(PackagesManagers, OneListDecidesOrderToolsAndHint) {
    const auto& managers = packages::PACKAGE_MANAGERS;
    for (std::size_t first = 0; first < managers.size(); ++first) {
        SCOPED_TRACE(std::string(managers[first]));
        FakeTools tools;
        // Round `first` offers the managers from that position on, so the one at `first` must run
        // and those after it must not. The scripts print nothing and succeed: an empty answer does
        // not send the reader on to the next manager.
        for (std::size_t i = first; i < managers.size(); ++i) tools.add(std::string(managers[i]), "exit 0");
        get_installed_packages(tools.host());
        for (std::size_t i = first; i < managers.size(); ++i)
            EXPECT_EQ(tools.ran(std::string(managers[i])), i == first) << managers[i];
    }

    const auto& lines = packages::PACKAGES_COLLECTOR.tools;
    ASSERT_EQ(lines.size(), managers.size());
    std::string hint = "requires ";
    for (std::size_t i = 0; i < managers.size(); ++i) {
        EXPECT_EQ(lines[i].program, managers[i]);
        EXPECT_FALSE(lines[i].sudo);
        // The names are joined with commas and ", or " before the last: three managers a, b and c
        // would give "requires a, b, or c".
        hint += (i == 0 ? "" : i + 1 == managers.size() ? ", or " : ", ") + std::string(managers[i]);
    }
    const auto& reports = packages::PACKAGES_COLLECTOR.reports;
    auto capability =
        std::find_if(reports.begin(), reports.end(), [](const Capability* c) { return c->name == "packages"; });
    // Checked before the dereference below, since find_if returns end() when no capability has the
    // name.
    ASSERT_NE(capability, reports.end());
    EXPECT_EQ((*capability)->hint, hint);
}

TEST(PackagesReaders, FailuresGiveAnEmptyListAndTheirLine) {
    struct Case {
        const char* name;
        std::string script;
        double timeout;
        std::string line;
        const char* level;
    };
    // The first script prints a valid line before it exits with 1, and the list must still be
    // empty: partial output is thrown away. In the second, exec makes the started process itself
    // the sleeper, and 0.3 s runs out long before its 5 s.
    const std::vector<Case> cases = {
        {"non-zero exit", "echo 'error: rpmdb open failed' >&2; echo 'half\t1'; exit 1", 30,
         "rpm failed: error: rpmdb open failed", "ERROR"},
        {"time-out", "exec /bin/sleep 5", 0.3, "Package collection timed out", "ERROR"},
        {"cannot start", "", 30, "Error collecting packages: ", "ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTools tools;
        // An empty script marks the case that cannot start: the file is found and executable, but
        // its interpreter does not exist, so the failure comes from starting it and not from its
        // exit code.
        if (c.script.empty()) {
            std::string path = tools.dir().write("bin/rpm", "#!/nonexistent/interpreter\n");
            ::chmod(path.c_str(), 0755);
        } else {
            tools.add("rpm", c.script);
        }
        LogLines logs;
        EXPECT_TRUE(get_installed_packages(tools.host(c.timeout)).empty());
        EXPECT_TRUE(logs.contains(std::string("[") + c.level + "]")) << ::testing::PrintToString(logs.lines());
        EXPECT_TRUE(logs.contains(c.line)) << ::testing::PrintToString(logs.lines());
    }
}

TEST(PackagesReaders, NoPackageManager) {
    FakeTools tools;
    LogLines logs;
    EXPECT_TRUE(get_installed_packages(tools.host()).empty());
    // Having no package manager is logged at debug level and not as an error, unlike a manager
    // that is found and fails.
    EXPECT_TRUE(logs.contains("[DEBUG]")) << ::testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.contains("No supported package manager found"));
}

TEST(PackagesReaders, InvalidUtf8InToolOutputIsRepaired) {
    FakeTools tools;
    // The shell's printf turns \351 into the byte 0xE9, which is not valid UTF-8 before a space.
    // It must come out as U+FFFD, the three bytes EF BF BD.
    tools.add("pacman", "printf 'caf\\351 1.0\\n'");
    auto got = get_installed_packages(tools.host());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "caf\xEF\xBF\xBD");
    // The name goes into a JSON message, so the repair has to happen before dump() sees the text.
    EXPECT_NO_THROW(packages_message("x", get_packages_hash(got), got).dump());
}

#endif  // _WIN32

TEST(PackagesDistro, OsReleaseForms) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Values lose surrounding blanks, quotes and a carriage return, and the ID is put in lower
    // case. Of two VERSION_ID lines the last wins, giving "debian:12". A missing or empty version
    // drops the colon as well, and without an ID the version is not used at all.
    const std::vector<Case> cases = {
        {"NAME=\"Ubuntu\"\nID=\"ubuntu\"\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n", "ubuntu:22.04"},
        {"NAME=\"Arch Linux\"\nID=arch\nBUILD_ID=rolling\n", "arch"},
        {"NAME=Something\nVERSION_ID=1\n", "unknown"},
        {"  ID=Debian  \nVERSION_ID=\"11\"\nVERSION_ID=\"12\"\n", "debian:12"},
        {"ID=alpine\nVERSION_ID=\"\"\n", "alpine"},
        {"ID=\"rhel\"\r\nVERSION_ID=\"9.3\"\r\n", "rhel:9.3"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        PackageHost host;
        host.windows = false;
        host.os_release_path = dir.write("os-release", c.text);
        EXPECT_EQ(get_distro(host), c.expected);
    }
}

TEST(PackagesDistro, UnreadableOsReleaseAndWindowsRelease) {
    PackageHost host;
    host.windows = false;
    host.os_release_path = "/nonexistent/os-release";
    {
        LogLines logs;
        EXPECT_EQ(get_distro(host), "unknown");
        EXPECT_TRUE(logs.contains("[ERROR]"));
        // The message names the usual path even though this host points elsewhere, so the logged
        // text does not follow os_release_path.
        EXPECT_TRUE(logs.contains("Error reading /etc/os-release: "));
    }
    // The fake registry lets the Windows branch run on any system, as host.windows selects the
    // branch at run time.
    test::FakeWindowsRegistry registry;
    host.windows = true;
    host.registry = &registry;
    // The release text is trimmed and put in lower case before it follows "windows:".
    registry.release_text = " 11 ";
    EXPECT_EQ(get_distro(host), "windows:11");
    registry.release_text = "Server2022";
    EXPECT_EQ(get_distro(host), "windows:server2022");
    registry.release_text = "";
    EXPECT_EQ(get_distro(host), "windows");
    // No value at all differs from the empty text above: both give plain "windows", but this one
    // must also log an error.
    registry.release_text.reset();
    LogLines logs;
    EXPECT_EQ(get_distro(host), "windows");
    EXPECT_TRUE(logs.contains("Error reading Windows release: release name not available"));
}

TEST(PackagesWindowsRegistry, BothViewsSkipsAndClosesEveryKey) {
    const std::string native = platform::UNINSTALL_KEY, wow = platform::UNINSTALL_KEY_WOW64;
    test::FakeWindowsRegistry registry;
    // Each fake key holds a list of subkey names and a map of values. Of these six, NoName,
    // EmptyName and Locked give no package; a missing version becomes an empty string, and the
    // number 42 becomes the text "42".
    registry.keys[native] = {{"{7zip}", "NoName", "EmptyName", "Locked", "NoVersion", "Numeric"}, {}};
    registry.keys[native + "\\{7zip}"] = {{}, {{"DisplayName", std::string("7-Zip")}, {"DisplayVersion", std::string("23.01")}}};
    registry.keys[native + "\\NoName"] = {{}, {{"DisplayVersion", std::string("1")}}};
    registry.keys[native + "\\EmptyName"] = {{}, {{"DisplayName", std::string("")}}};
    registry.keys[native + "\\Locked"] = {{}, {{"DisplayName", std::string("Secret")}}};
    registry.unopenable.insert(native + "\\Locked");
    registry.keys[native + "\\NoVersion"] = {{}, {{"DisplayName", std::string("Zeta Tool")}}};
    registry.keys[native + "\\Numeric"] = {{}, {{"DisplayName", std::string("Driver")}, {"DisplayVersion", std::uint64_t{42}}}};
    registry.keys[wow] = {{"{7zip-32}"}, {}};
    registry.keys[wow + "\\{7zip-32}"] = {{}, {{"DisplayName", std::string("7-Zip")}, {"DisplayVersion", std::string("22.00")}}};

    PackageHost host;
    host.windows = true;
    host.registry = &registry;
    // Sorted by name across both views. The two 7-Zip entries are both kept, the native view's
    // first.
    EXPECT_THAT(get_installed_packages(host),
                ElementsAre(pkg("7-Zip", "23.01"), pkg("7-Zip", "22.00"), pkg("Driver", "42"), pkg("Zeta Tool", "")));
    // Without this the next check would also pass if no key had been opened, as 0 equals 0.
    EXPECT_GT(registry.opened, 0);
    EXPECT_EQ(registry.opened, registry.closed);

    // An unopenable view is skipped; no registry at all gives nothing.
    registry.unopenable.insert(native);
    EXPECT_THAT(get_installed_packages(host), ElementsAre(pkg("7-Zip", "22.00")));
    host.registry = nullptr;
    EXPECT_TRUE(get_installed_packages(host).empty());
}

#ifndef _WIN32

// A send function that records what it was given and answers `reply`.
struct Recorder {
    // The default stands for an accepted post; a test sets it to null to play a failed one.
    Json reply = Json{{"status", "ok"}};
    std::vector<Json> sent;
    SendPackages fn() {
        // Captures the recorder by pointer, so the recorder must outlive the function. The reply
        // is read at each call, and a later change to it takes effect.
        return [this](const Json& data) {
            sent.push_back(data);
            return reply;
        };
    }
};

TEST(PackagesSync, ConfigurationDecidesWhetherAnythingRuns) {
    // Scanning needs an object under "packages" with a scan value that counts as true: false, 0
    // and an empty string do not, while the next test turns it on with "yes". A known digest alone
    // does not switch it on.
    const std::vector<Json> off = {
        Json::object(),
        Json{{"packages", true}},
        Json{{"packages", Json::array({1})}},
        Json{{"packages", {{"scan", false}}}},
        Json{{"packages", {{"scan", 0}}}},
        Json{{"packages", {{"scan", ""}}}},
        Json{{"packages", {{"last_package_hash", "x"}}}},
    };
    for (const auto& config : off) {
        SCOPED_TRACE(config.dump());
        FakeTools tools;
        tools.add_fixture("pacman", "pacman-Q.txt");
        Recorder recorder;
        packages_sync(config, recorder.fn(), tools.host());
        // The tool must not even start, so a switched-off scan costs no process.
        EXPECT_FALSE(tools.ran("pacman"));
        EXPECT_TRUE(recorder.sent.empty());
    }
}

TEST(PackagesSync, SendsTheMessageUnlessTheDigestIsKnown) {
    TempDir dir;
    FakeTools tools;
    // The tool lists b before a, while the digest and the message expect a first: sorting comes
    // before hashing, so the tool's own order does not change the digest.
    tools.add("pacman", "printf 'b 2.0\\na 1.0\\n'");
    PackageHost host = tools.host();
    host.os_release_path = dir.write("os-release", "ID=arch\n");
    const std::string hash = "043be188c7bf84063be0c5f9fb4efc6863bd538270ab59bfa63e8b830970d700";

    Recorder recorder;
    {
        LogLines logs;
        packages_sync(Json{{"packages", {{"scan", "yes"}, {"last_package_hash", "old"}}}}, recorder.fn(), host);
        EXPECT_TRUE(logs.contains("[INFO]"));
        EXPECT_TRUE(logs.contains("Packages synchronization sent successfully"));
    }
    ASSERT_EQ(recorder.sent.size(), 1u);
    // The whole text is compared, so the order of the keys counts too, with packages_hash before
    // packages.
    EXPECT_EQ(recorder.sent[0].dump(),
              R"({"distro":"arch","packages_hash":")" + hash +
                  R"(","packages":[{"name":"a","version":"1.0"},{"name":"b","version":"2.0"}]})");

    LogLines logs;
    packages_sync(Json{{"packages", {{"scan", true}, {"last_package_hash", hash}}}}, recorder.fn(), host);
    // Still the one message of the first call: a digest equal to the configured one ends the sync
    // before the send function is called.
    EXPECT_EQ(recorder.sent.size(), 1u);
    EXPECT_TRUE(logs.contains("Packages synchronization: packages unchanged, skipping"));
}

TEST(PackagesSync, EmptyInventoryAndFailedPost) {
    FakeTools tools;
    // Succeeds and prints nothing, so the inventory is empty without an error; such a list is not
    // posted.
    tools.add("pacman", "true");
    Recorder recorder;
    {
        LogLines logs;
        packages_sync(Json{{"packages", {{"scan", true}}}}, recorder.fn(), tools.host());
        EXPECT_TRUE(recorder.sent.empty());
        EXPECT_TRUE(logs.contains("Packages synchronization: no packages found"));
    }
    tools.add("pacman", "echo 'a 1'");
    // A null reply is how the send function reports a failed post.
    recorder.reply = nullptr;
    for (int cycle = 0; cycle < 2; ++cycle) {
        LogLines logs;
        packages_sync(Json{{"packages", {{"scan", true}}}}, recorder.fn(), tools.host());
        EXPECT_TRUE(logs.contains("[ERROR]"));
        EXPECT_TRUE(logs.contains("Packages synchronization failed, will retry"));
    }
    EXPECT_EQ(recorder.sent.size(), 2u);  // nothing remembered: the next cycle posts again
}

// The whole flow through the uploader: the inventory reaches /packages once,
// and the configuration's digest then stops further uploads.
TEST(PackagesSync, DevApiReceivesTheInventoryOnce) {
    test::DevApiOptions options;
    // The configuration begins without a digest, so the first cycle has to upload.
    options.config = Json{{"enabled", true}, {"interval", 60}, {"packages", {{"scan", true}}}};
    test::DevApi api(options);
    TempDir dir;
    SynchronizationQueue queue(100);
    SynchronizerOptions sync_options;
    sync_options.api_url = "localhost:" + std::to_string(api.port());
    sync_options.token_path = dir.file("TOKEN");
    Synchronizer sync("test-token", queue, std::make_shared<StaticData>(Json{{"version", "x"}}), sync_options);

    FakeTools tools;
    tools.add("pacman", "printf 'b 2.0\\na 1.0\\n'");
    auto send = [&](const Json& data) { return sync.send_packages(data); };
    for (int cycle = 0; cycle < 3; ++cycle) {
        // Fetched anew in each cycle, because the digest that stops the next upload arrives
        // through the configuration. A copy taken before the loop would post three times.
        ConfigPtr config = sync.get_config();
        packages_sync(*config, send, tools.host());
        sync.send_metrics(Json{{"ts", cycle}});  // the reply carries the server's digest
    }

    int uploads = 0;
    for (const auto& record : api.records()) {
        // The metrics posts are recorded as well and must not count as uploads.
        if (record["endpoint"] != "/packages") continue;
        ++uploads;
        EXPECT_EQ(record["status"], 200);
        EXPECT_EQ(record["body"]["packages_hash"], "043be188c7bf84063be0c5f9fb4efc6863bd538270ab59bfa63e8b830970d700");
        EXPECT_EQ(record["body"]["distro"], "unknown");
    }
    // Three cycles and one upload: the first posts, and the other two find their own digest in the
    // configuration.
    EXPECT_EQ(uploads, 1);
    // The digest reached the client's configuration through the server's replies, which closes the
    // circle that packages_sync relies on.
    EXPECT_EQ(sync.config()["packages"]["last_package_hash"],
              "043be188c7bf84063be0c5f9fb4efc6863bd538270ab59bfa63e8b830970d700");
}

#endif  // _WIN32

}  // namespace
}  // namespace qv
