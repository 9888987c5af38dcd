// needs: linux sh fork unix-sockets root
// The capability checks against a prepared host tree and fake tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "caps_test_support.h"

namespace qv::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs single capability checks of a PermissionProbe over a fake host tree with fake tools, and
// compares each outcome as one "true|reason" or "false|reason" string from run_check. A test first
// shapes the tree and the tools, then builds a probe with a chosen command timeout, calls one
// check through it and reads the DEBUG lines gathered by LogLines. Cases that hang on file modes
// run the check again through run_unprivileged, because root is not held back by mode bits. Where
// that cannot be done they skip, so a skip says nothing about the unprivileged outcome.
class ChecksTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so tools and files changed in one test
    // do not reach the next. Within a test the tree is shared by all cases of a table, which must
    // therefore set up everything they depend on.
    FakeHost host;

    // A probe over the host tree as it is now.
    std::unique_ptr<PermissionProbe> probe(double timeout = CHECK_COMMAND_TIMEOUT) {
        // Only the timeout is changed here; everything else stays as the fake host gives it. Tests
        // that need another PATH build their probe by hand.
        ProbeOptions o = host.options();
        o.command_timeout = timeout;
        return std::make_unique<PermissionProbe>(registry_capabilities(), o);
    }
    // Plain concatenation, so p must begin with a slash. The checks themselves are given the path
    // without the root, and their reasons and log lines show it that way too.
    std::string rootp(const std::string& p) const { return host.root + p; }
    // The result of unlink is ignored, so removing a tool that is not installed does nothing.
    void remove_tool(const std::string& name) { ::unlink((host.bin + "/" + name).c_str()); }
};

// --- can_read ------------------------------------------------------------------

TEST_F(ChecksTest, ReadAnswersByExistenceAndAccess) {
    // A plain file used as a parent directory makes the system answer ENOTDIR rather than ENOENT.
    // The check has to give the same "does not exist" reason for both.
    write_file(rootp("/proc/plainfile"), "x");
    auto p = probe();
    LogLines logs;
    EXPECT_EQ(run_check(*p, [&] { return p->can_read("/proc/stat"); }), "true|<none>");
    EXPECT_EQ(run_check(*p, [&] { return p->can_read("/proc/nope"); }), "false|/proc/nope does not exist");
    // A path below a plain file does not exist either.
    EXPECT_EQ(run_check(*p, [&] { return p->can_read("/proc/plainfile/stat"); }),
              "false|/proc/plainfile/stat does not exist");
    EXPECT_THAT(logs.at("DEBUG"), Contains("_can_read: '/proc/stat' -> READABLE"));
    EXPECT_THAT(logs.at("DEBUG"), Contains("_can_read: '/proc/nope' does not exist"));
}

// Mode 0200 gives nobody the right to read, but root would read the file all the same, so the
// check only fails when run as another user.
TEST_F(ChecksTest, ReadReportsUnreadableFileForUnprivilegedUser) {
    ::chmod(rootp("/proc/stat").c_str(), 0200);
    auto p = probe();
    // The log is searched inside the callback and the verdict is joined to the returned string, so
    // one comparison afterwards covers both the reason and the log line.
    auto got = run_unprivileged([&] {
        LogLines logs;
        std::string r = run_check(*p, [&] { return p->can_read("/proc/stat"); });
        return r + "\n" + (logs.contains("_can_read: '/proc/stat' -> NOT READABLE") ? "logged" : "not logged");
    });
    if (!got) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(*got, "false|/proc/stat is not readable\nlogged");
}

// Mode 0600 on the directory lacks the search bit, so the file below it can be neither found nor
// ruled out. The reason must then carry the EACCES error instead of claiming that the file does
// not exist or is not readable.
TEST_F(ChecksTest, ReadReportsErrorWhenParentCannotBeSearched) {
    write_file(rootp("/proc/private/stat"), "x");
    ::chmod(rootp("/proc/private").c_str(), 0600);
    auto p = probe();
    auto got = run_unprivileged([&] {
        LogLines logs;
        std::string r = run_check(*p, [&] { return p->can_read("/proc/private/stat"); });
        return r + "\n" + (logs.contains("_can_read: '/proc/private/stat' exception: EACCES: Permission denied") ? "logged" : "not logged");
    });
    if (!got) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(*got, "false|/proc/private/stat: EACCES: Permission denied\nlogged");
}

// --- can_run_sudo -----------------------------------------------------------------

TEST_F(ChecksTest, SudoRunsTheCommandWithoutPromptingAndLogsWhatHappened) {
    auto p = probe();
    LogLines logs;
    // The fake host already has a working sudo and smartctl, so nothing is installed here. With -n
    // sudo fails instead of asking for a password, which would otherwise block an unattended
    // check.
    EXPECT_EQ(run_check(*p, [&] { return p->can_run_sudo("smartctl", {"--version"}); }), "true|<none>");
    auto debug = logs.at("DEBUG");
    EXPECT_THAT(debug, Contains("_can_run_sudo: 'smartctl' found at " + host.bin + "/smartctl"));
    EXPECT_THAT(debug, Contains("_can_run_sudo: running 'sudo -n smartctl --version'"));
    EXPECT_THAT(debug, Contains("_can_run_sudo: 'smartctl' returned code 0"));
    EXPECT_THAT(debug, Contains(StartsWith("_can_run_sudo: 'smartctl' stdout: smartctl 7.3 2022-02-28")));
    EXPECT_THAT(debug, Contains("_can_run_sudo: 'smartctl' -> AVAILABLE"));
    // No stderr line when standard error is empty.
    for (const auto& l : debug) EXPECT_THAT(l, ::testing::Not(HasSubstr("stderr")));
}

TEST_F(ChecksTest, SudoFailuresGiveTheirReasons) {
    // Each case pairs a fake sudo with a fake target, so a failure can come from either of them or
    // from the lookup before both.
    struct Case {
        const char* name;
        const char* sudo;       // body of the fake sudo
        const char* tool;       // body of the fake target, nullptr: not installed
        std::string expected;
    };
    // The reason is the first stderr line with text, or the return code when stderr is silent. In
    // the "first stderr line only" case the output is a blank line, an indented message and
    // "second line": the blank is passed over, the indentation trimmed and the rest dropped. Death
    // by a signal counts as the negated signal number, so kill -9 gives returncode -9.
    const std::vector<Case> cases = {
        {"tool missing", tools::SUDO_PASS_THROUGH, nullptr, "false|mdadm not found in PATH"},
        {"password needed", tools::SUDO_NEEDS_PASSWORD, tools::MDADM_VERSION,
         "false|sudo -n mdadm: sudo: a password is required"},
        {"non-zero, silent", tools::SUDO_PASS_THROUGH, "exit 3", "false|sudo -n mdadm: returncode 3"},
        {"first stderr line only", tools::SUDO_PASS_THROUGH,
         "printf '\\n  mdadm: fatal: no md support\\nsecond line\\n' >&2; exit 1",
         "false|sudo -n mdadm: mdadm: fatal: no md support"},
        {"killed by a signal", tools::SUDO_PASS_THROUGH, "kill -9 $$", "false|sudo -n mdadm: returncode -9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string marker = host.dir / "ran";
        // The line that creates the marker comes before the body, so the marker appears even when
        // the body goes on to fail. It shows that sudo was started, not that it succeeded.
        write_tool(host.bin, "sudo", std::string(": > '") + marker + "'\n" + c.sudo);
        // The host is shared by the cases, so mdadm is rewritten or removed each time; otherwise a
        // case could run the tool of the one before.
        if (c.tool) write_tool(host.bin, "mdadm", c.tool);
        else remove_tool("mdadm");
        // The marker is deleted after the probe is built and just before the check, so that one
        // found afterwards can only come from this check.
        auto p = probe();
        ::unlink(marker.c_str());
        EXPECT_EQ(run_check(*p, [&] { return p->can_run_sudo("mdadm", {"--version"}); }), c.expected);
        // Only the target is looked up first; without it nothing runs.
        EXPECT_EQ(::access(marker.c_str(), F_OK) == 0, c.tool != nullptr);
    }
}

TEST_F(ChecksTest, SudoTimesOut) {
    // With exec the shell becomes the sleep itself, so ending the started process leaves no
    // sleeping child behind to hold its output open. Ten seconds is far beyond the 0.3 second
    // limit set below.
    write_tool(host.bin, "sudo", "exec /bin/sleep 10");
    auto p = probe(0.3);
    LogLines logs;
    // The reason names the command without its arguments and gives the limit as it was set, 0.3s,
    // not the time that really passed.
    EXPECT_EQ(run_check(*p, [&] { return p->can_run_sudo("smartctl", {"--version"}); }),
              "false|sudo -n smartctl timed out after 0.3s");
    EXPECT_THAT(logs.at("DEBUG"), Contains("_can_run_sudo: 'smartctl' timed out after 0.3s"));
}

TEST_F(ChecksTest, SudoThatCannotBeStartedIsAnError) {
    // Only the target is looked up on PATH beforehand, and smartctl is still there. The missing
    // sudo therefore shows up when the command is started, as ENOENT, and not as a "not found in
    // PATH" reason.
    remove_tool("sudo");
    auto p = probe();
    LogLines logs;
    std::string got = run_check(*p, [&] { return p->can_run_sudo("smartctl", {"--version"}); });
    // Just the beginning is compared, because the text after the error name is not part of what
    // this test fixes.
    EXPECT_THAT(got, StartsWith("false|sudo -n smartctl: ENOENT: "));
    EXPECT_THAT(logs.at("DEBUG"), Contains(StartsWith("_can_run_sudo: 'smartctl' exception: ENOENT: ")));
}

TEST_F(ChecksTest, SudoOutputInDebugLinesIsDecodedTrimmedAndCut) {
    // 600 two-byte characters behind an invalid byte, and blanks around them.
    write_tool(host.bin, "smartctl",
               "printf '  \\377'; i=0; while [ $i -lt 600 ]; do printf '\\303\\251'; i=$((i+1)); done; printf '\\n\\n'\n"
               "printf '\\t\\200warn\\n' >&2");
    auto p = probe();
    LogLines logs;
    EXPECT_EQ(run_check(*p, [&] { return p->can_run_sudo("smartctl", {"--version"}); }), "true|<none>");
    // The cut counts characters, not bytes: 500 two-byte characters are 1000 bytes, while a cut at
    // 500 bytes would leave 250 of them. Contains compares the whole line, so the invalid byte and
    // the leading blanks must be gone and must not use up any of the 500.
    std::string e500;
    for (int i = 0; i < 500; ++i) e500 += "\xc3\xa9";
    EXPECT_THAT(logs.at("DEBUG"), Contains("_can_run_sudo: 'smartctl' stdout: " + e500));
    EXPECT_THAT(logs.at("DEBUG"), Contains("_can_run_sudo: 'smartctl' stderr: warn"));
}

// The real sudo: root may run anything, an account without a sudoers rule is
// refused with sudo's own message instead of a prompt.
TEST_F(ChecksTest, RealSudoAllowsRootAndRefusesAnAccountWithoutRule) {
    if (::access("/usr/bin/sudo", X_OK) != 0) GTEST_SKIP() << "sudo is not installed";
    ProbeOptions o = host.options();
    // Replaces the fake tool directory with the system's, so that the real sudo is found and not
    // the fake one.
    o.env->at("PATH") = "/usr/bin:/bin";
    PermissionProbe p(registry_capabilities(), o);
    // The root half runs only when the test program is root; the refusal below is tested in either
    // case.
    if (::geteuid() == 0) {
        EXPECT_EQ(run_check(p, [&] { return p.can_run_sudo("true", {}); }), "true|<none>");
    }
    auto got = run_unprivileged([&] { return run_check(p, [&] { return p.can_run_sudo("true", {}); }); });
    if (!got) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(*got, "false|sudo -n true: sudo: a password is required");
}

// --- can_run_zfs ------------------------------------------------------------------

TEST_F(ChecksTest, ZfsCountsWorkingZpoolAsAvailable) {
    // The debug field holds one full log line that must be among those written; the other lines
    // are not compared.
    struct Case {
        const char* name;
        const char* zpool;  // nullptr: not installed
        std::string expected;
        const char* debug;
    };
    // A failing zpool still counts as available when it says that there are no pools, in whatever
    // case, since that shows ZFS itself works: 'NO Pools Available' with exit code 1 gives true.
    // Other failures give the first stderr line, or the return code when there is none, after
    // "zpool list", which leaves out the -H.
    const std::vector<Case> cases = {
        {"pools", tools::ZPOOL_WITH_POOLS, "true|<none>", "_can_run_zfs: -> AVAILABLE (returncode 0)"},
        {"no pools, any case", "echo 'NO Pools Available' >&2; exit 1", "true|<none>",
         "_can_run_zfs: -> AVAILABLE (no pools but ZFS works)"},
        {"modules missing",
         "echo 'The ZFS modules are not loaded.' >&2; echo \"Try running '/sbin/modprobe zfs' as root to load them.\" >&2; exit 1",
         "false|zpool list: The ZFS modules are not loaded.", "_can_run_zfs: -> UNAVAILABLE"},
        {"silent failure", "exit 2", "false|zpool list: returncode 2", "_can_run_zfs: returned code 2"},
        {"not installed", nullptr, "false|zpool not found in PATH", "_can_run_zfs: 'zpool' not found in PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets zpool anew or removes it, because the tree still holds the one from the
        // case before.
        if (c.zpool) write_tool(host.bin, "zpool", c.zpool);
        else remove_tool("zpool");
        auto p = probe();
        LogLines logs;
        EXPECT_EQ(run_check(*p, [&] { return p->can_run_zfs("zpool", {"list", "-H"}); }), c.expected);
        EXPECT_THAT(logs.at("DEBUG"), Contains(c.debug));
    }
}

TEST_F(ChecksTest, ZfsTimesOut) {
    // As in the sudo timeout, exec keeps the sleep from outliving the process that is stopped.
    write_tool(host.bin, "zpool", "exec /bin/sleep 10");
    auto p = probe(0.3);
    EXPECT_EQ(run_check(*p, [&] { return p->can_run_zfs("zpool", {"list", "-H"}); }), "false|zpool list timed out after 0.3s");
}

// --- can_access_hwmon ------------------------------------------------------------

TEST_F(ChecksTest, HwmonNeedsAReadableTemperatureInput) {
    const std::string hw = rootp("/sys/class/hwmon");
    // One probe serves both halves. The answer changes from true to false with the tree, so the
    // check must read the directory at each call and keep nothing from the first.
    auto p = probe();
    {
        LogLines logs;
        EXPECT_EQ(run_check(*p, [&] { return p->can_access_hwmon("/sys/class/hwmon"); }), "true|<none>");
        EXPECT_THAT(logs.at("DEBUG"), Contains("_can_access_hwmon: found 1 hwmon devices: ['hwmon0']"));
        EXPECT_THAT(logs.at("DEBUG"), Contains("_can_access_hwmon: hwmon0 has 1 temp files"));
        EXPECT_THAT(logs.at("DEBUG"), Contains("_can_access_hwmon: /sys/class/hwmon/hwmon0/temp1_input -> READABLE"));
        EXPECT_THAT(logs.at("DEBUG"), Contains("_can_access_hwmon: -> AVAILABLE (found readable sensor)"));
    }
    // Fans but no temperature inputs.
    ::unlink((hw + "/hwmon0/temp1_input").c_str());
    // Both names begin with temp1 but neither ends in _input, so the device must be counted as
    // having 0 temp files.
    write_file(hw + "/hwmon0/temp1_label", "Core 0");
    write_file(hw + "/hwmon0/temp1_max", "100000");
    {
        LogLines logs;
        EXPECT_EQ(run_check(*p, [&] { return p->can_access_hwmon("/sys/class/hwmon"); }),
                  "false|no readable sensors under /sys/class/hwmon");
        EXPECT_THAT(logs.at("DEBUG"), Contains("_can_access_hwmon: hwmon0 has 0 temp files"));
        EXPECT_THAT(logs.at("DEBUG"), Contains("_can_access_hwmon: -> UNAVAILABLE (no readable sensors found)"));
    }
}

TEST_F(ChecksTest, HwmonSkipsEntriesThatCannotBeListed) {
    const std::string hw = rootp("/sys/class/hwmon");
    ::unlink((hw + "/hwmon0/temp1_input").c_str());
    // Two kinds of broken entry: a plain file, which fails to list with ENOTDIR, and a dangling
    // link, which fails with ENOENT. The working input of hwmon0 is removed as well, so nothing
    // can make the check succeed early.
    write_file(hw + "/hwmon1", "not a directory");
    ::symlink("../../devices/gone/hwmon2", (hw + "/hwmon2").c_str());
    auto p = probe();
    {
        LogLines logs;
        EXPECT_EQ(run_check(*p, [&] { return p->can_access_hwmon("/sys/class/hwmon"); }),
                  "false|no readable sensors under /sys/class/hwmon");
        EXPECT_THAT(logs.at("DEBUG"), Contains("_can_access_hwmon: error reading hwmon1: ENOTDIR: Not a directory"));
        EXPECT_THAT(logs.at("DEBUG"),
                    Contains("_can_access_hwmon: error reading hwmon2: ENOENT: No such file or directory"));
    }
    // The broken entries do not stop the search for a readable input.
    write_file(hw + "/hwmon3/temp2_input", "38000");
    // The readable input is temp2_input under hwmon3, so neither the sensor number nor the place
    // among the devices may be taken for granted.
    EXPECT_EQ(run_check(*p, [&] { return p->can_access_hwmon("/sys/class/hwmon"); }), "true|<none>");
}

TEST_F(ChecksTest, HwmonAsUnprivilegedUser) {
    const std::string hw = rootp("/sys/class/hwmon");
    ::chmod((hw + "/hwmon0/temp1_input").c_str(), 0200);
    // This input would be readable, but its directory gets mode 0300: it can be entered, not
    // listed. The check finds inputs by listing, so it must report hwmon1 as an error and go on.
    write_file(hw + "/hwmon1/temp1_input", "40000");
    ::chmod((hw + "/hwmon1").c_str(), 0300);  // cannot be listed
    auto p = probe();
    auto got = run_unprivileged([&] {
        LogLines logs;
        std::string r = run_check(*p, [&] { return p->can_access_hwmon("/sys/class/hwmon"); });
        // Each word is added only if its log line was written, so the comparison below fails if
        // either obstacle went unnoticed.
        r += logs.contains("_can_access_hwmon: /sys/class/hwmon/hwmon0/temp1_input -> NOT READABLE") ? "\nunreadable" : "";
        r += logs.contains("_can_access_hwmon: error reading hwmon1: EACCES: Permission denied") ? "\nunlisted" : "";
        return r;
    });
    if (!got) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(*got, "false|no readable sensors under /sys/class/hwmon\nunreadable\nunlisted");
}

TEST_F(ChecksTest, HwmonDirectoryMissingOrUnlistable) {
    const std::string hw = rootp("/sys/class/hwmon");
    auto p = probe();
    // Without the directory the reason is "does not exist"; with a plain file in its place it is
    // the ENOTDIR error. Unlike a broken entry inside the directory, an error on the directory
    // itself ends the check.
    TempDir::remove_tree(hw);
    EXPECT_EQ(run_check(*p, [&] { return p->can_access_hwmon("/sys/class/hwmon"); }), "false|/sys/class/hwmon does not exist");
    write_file(hw, "a file");
    LogLines logs;
    EXPECT_EQ(run_check(*p, [&] { return p->can_access_hwmon("/sys/class/hwmon"); }),
              "false|/sys/class/hwmon: ENOTDIR: Not a directory");
    EXPECT_THAT(logs.at("DEBUG"), Contains("_can_access_hwmon: exception: ENOTDIR: Not a directory"));
}

// --- sockets: Docker and libvirt ------------------------------------------------------

TEST_F(ChecksTest, DockerNeedsTheSocketReadableAndWritable) {
    auto p = probe();
    {
        LogLines logs;
        EXPECT_EQ(run_check(*p, [&] { return p->can_access_docker("/var/run/docker.sock"); }), "true|<none>");
        EXPECT_THAT(logs.at("DEBUG"), Contains("_can_access_docker: readable=True, writable=True"));
    }
    // Readable but not writable for an account outside the owner and group.
    ::chmod(rootp("/var/run/docker.sock").c_str(), 0444);
    // Mode 0444 lets everyone read the socket but not write to it, and connecting to a Unix socket
    // needs write permission. Root would pass regardless, hence the unprivileged run.
    auto got = run_unprivileged([&] { return run_check(*p, [&] { return p->can_access_docker("/var/run/docker.sock"); }); });

    ::unlink(rootp("/var/run/docker.sock").c_str());
    EXPECT_EQ(run_check(*p, [&] { return p->can_access_docker("/var/run/docker.sock"); }), "false|/var/run/docker.sock does not exist");

    // GTEST_SKIP leaves the test at once, so it stands after the missing-socket expectation, which
    // is then still tested where no unprivileged run is possible.
    if (!got) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(*got, "false|/var/run/docker.sock not accessible (readable=True, writable=False)");
}

TEST_F(ChecksTest, LibvirtNeedsOneReadableSocket) {
    const std::string ro = rootp("/var/run/libvirt/libvirt-sock-ro");
    const std::string rw = rootp("/var/run/libvirt/libvirt-sock");
    // The reason names both candidates and is the same whether the sockets are missing or merely
    // unreadable, so it is compared in both situations.
    const std::string none =
        "false|no readable libvirt socket at /var/run/libvirt/libvirt-sock-ro or /var/run/libvirt/libvirt-sock";
    ::unlink(ro.c_str());
    auto p = probe();
    EXPECT_EQ(run_check(*p, [&] { return p->can_access_libvirt({"/var/run/libvirt/libvirt-sock-ro", "/var/run/libvirt/libvirt-sock"}); }), none);

    // Only the second socket.
    make_socket(rw, 0660);
    {
        LogLines logs;
        // The paths are tried in the order given, and a missing first one does not end the search.
        EXPECT_EQ(run_check(*p, [&] { return p->can_access_libvirt({"/var/run/libvirt/libvirt-sock-ro", "/var/run/libvirt/libvirt-sock"}); }), "true|<none>");
        auto debug = logs.at("DEBUG");
        EXPECT_THAT(debug, Contains("_can_access_libvirt: checking socket paths: "
                                    "['/var/run/libvirt/libvirt-sock-ro', '/var/run/libvirt/libvirt-sock']"));
        EXPECT_THAT(debug, Contains("_can_access_libvirt: /var/run/libvirt/libvirt-sock-ro does not exist"));
        EXPECT_THAT(debug, Contains("_can_access_libvirt: /var/run/libvirt/libvirt-sock exists, readable=True"));
        EXPECT_THAT(debug, Contains("_can_access_libvirt: -> AVAILABLE (via /var/run/libvirt/libvirt-sock)"));
    }
    // Present but readable by neither socket for an unprivileged account; then
    // the read-only socket opened to everyone suffices.
    make_socket(ro, 0200);
    ::chmod(rw.c_str(), 0200);
    auto got = run_unprivileged([&] { return run_check(*p, [&] { return p->can_access_libvirt({"/var/run/libvirt/libvirt-sock-ro", "/var/run/libvirt/libvirt-sock"}); }); });
    if (!got) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_EQ(*got, none);
    ::chmod(ro.c_str(), 0444);
    // Repeats the run with only the read-only socket opened; the other keeps mode 0200.
    got = run_unprivileged([&] { return run_check(*p, [&] { return p->can_access_libvirt({"/var/run/libvirt/libvirt-sock-ro", "/var/run/libvirt/libvirt-sock"}); }); });
    // The first unprivileged run worked, so a missing result here counts as a failure and not as a
    // reason to skip.
    EXPECT_EQ(got.value_or(""), "true|<none>");
}

// --- programs on PATH -----------------------------------------------------------

TEST_F(ChecksTest, ProxmoxNeedsTheConfigDirectoryOrPvesh) {
    auto p = probe();
    EXPECT_EQ(run_check(*p, [&] { return p->can_access_proxmox("/etc/pve", "pvesh"); }), "true|<none>");
    ::rmdir(rootp("/etc/pve").c_str());
    // Puts a plain file at the same path: the name alone must not count, only a directory does.
    // With pvesh not installed either, both ways to succeed are gone.
    write_file(rootp("/etc/pve"), "not a directory");
    EXPECT_EQ(run_check(*p, [&] { return p->can_access_proxmox("/etc/pve", "pvesh"); }), "false|/etc/pve missing and pvesh not in PATH");
    write_tool(host.bin, "pvesh", tools::PRESENT);
    EXPECT_EQ(run_check(*p, [&] { return p->can_access_proxmox("/etc/pve", "pvesh"); }), "true|<none>");
}

TEST_F(ChecksTest, SnmpgetAndPackageManagersAreLookedUpOnPath) {
    // Of the five package managers asked for below, only dpkg-query has to be removed for none to
    // be found.
    remove_tool("snmpget");
    remove_tool("dpkg-query");
    auto p = probe();
    LogLines logs;
    EXPECT_EQ(run_check(*p, [&] { return p->has_program("snmpget"); }), "false|snmpget not found in PATH");
    EXPECT_EQ(run_check(*p, [&] { return p->can_list_packages({"dpkg-query", "rpm", "apk", "pacman", "synopkg"}); }),
              "false|no supported package manager (dpkg-query, rpm, apk, pacman, synopkg)");
    EXPECT_THAT(logs.at("DEBUG"), Contains("_has_snmpget: not found"));
    EXPECT_THAT(logs.at("DEBUG"), Contains("_can_list_packages: no supported package manager found"));

    // A file that is not executable does not count; the first manager found wins.
    write_file(host.bin + "/dpkg-query", "#!/bin/sh\n", 0644);
    // pacman is written before rpm, but rpm comes first in the list passed to the check, so "found
    // 'rpm'" shows that the order of the list decides. dpkg-query stands ahead of both and is
    // passed over for its mode 0644.
    write_tool(host.bin, "pacman", tools::PRESENT);
    write_tool(host.bin, "rpm", tools::PRESENT);
    write_tool(host.bin, "snmpget", tools::PRESENT);
    // Drops the lines of the first half, so the ones expected below must come from the second.
    logs.clear();
    EXPECT_EQ(run_check(*p, [&] { return p->has_program("snmpget"); }), "true|<none>");
    EXPECT_EQ(run_check(*p, [&] { return p->can_list_packages({"dpkg-query", "rpm", "apk", "pacman", "synopkg"}); }), "true|<none>");
    EXPECT_THAT(logs.at("DEBUG"), Contains("_has_snmpget: found"));
    EXPECT_THAT(logs.at("DEBUG"), Contains("_can_list_packages: found 'rpm'"));
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// An empty PATH names no directory: programs in the working directory are not
// found through it.
TEST_F(ChecksTest, EmptyPathFindsNothingInTheWorkingDirectory) {
    ProbeOptions o = host.options();
    o.env->at("PATH") = "";
    PermissionProbe p(registry_capabilities(), o);
    char old_cwd[4096];
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    // host.bin holds both tools looked up below, so a lookup that took the empty PATH for the
    // working directory would find them. The working directory belongs to the whole process, so it
    // must be set back.
    ASSERT_EQ(::chdir(host.bin.c_str()), 0);
    std::string snmp = run_check(p, [&] { return p.has_program("snmpget"); });
    std::string smart = run_check(p, [&] { return p.can_run_sudo("smartctl", {"--version"}); });
    // Goes back before the results are compared; they were stored in strings for that reason.
    ASSERT_EQ(::chdir(old_cwd), 0);
    EXPECT_EQ(snmp, "false|snmpget not found in PATH");
    EXPECT_EQ(smart, "false|smartctl not found in PATH");
}

}  // namespace
}  // namespace qv::test
