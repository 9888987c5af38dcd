#pragma once
// A host tree for the capability probe: a scratch root where every Linux
// capability is available to root, and fake tools on a PATH of their own.
// For test programs only (it names the build tree through QV_BINARY_DIR).
#include <string>

#include "capabilities/permissions.h"
#include "core/subprocess_utils.h"
#include "support/host_tree.h"
#include "support/temp_dir.h"

namespace qv::test {

// Fake tools as the real ones answer on a host where everything works.
namespace tools {
inline constexpr const char* SUDO_PASS_THROUGH = "[ \"$1\" = \"-n\" ] && shift\nexec \"$@\"";
inline constexpr const char* SUDO_NEEDS_PASSWORD = "echo 'sudo: a password is required' >&2\nexit 1";
inline constexpr const char* SMARTCTL_VERSION =
    "echo 'smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0-13-amd64] (local build)'\n"
    "echo 'Copyright (C) 2002-22, Bruce Allen, Christian Franke, www.smartmontools.org'";
inline constexpr const char* MDADM_VERSION = "echo 'mdadm - v4.2 - 2021-12-30 - Debian 4.2-5' >&2";
inline constexpr const char* FAIL2BAN_STATUS = "printf 'Status\\n|- Number of jail:\\t1\\n`- Jail list:\\tsshd\\n'";
inline constexpr const char* ZPOOL_WITH_POOLS =
    "printf 'tank\\t928G\\t1.2G\\t927G\\t-\\t-\\t0%%\\t0%%\\t1.00x\\tONLINE\\t-\\n'";
inline constexpr const char* PRESENT = "exit 0";
}  // namespace tools

// The host tree under `root`, with the fake tools in `bin`.
struct FakeHost {
    TempDir dir;
    std::string root = dir / "root";
    std::string bin = dir / "bin";

    FakeHost() {
        make_dirs(root);
        make_dirs(bin);
        for (const char* p : {"proc/stat", "proc/meminfo", "proc/loadavg", "proc/diskstats", "proc/net/dev",
                              "proc/mounts", "proc/sys/fs/file-nr", "proc/net/tcp", "proc/self/stat"})
            write_file(root + "/" + p, "x\n");
        write_file(root + "/sys/class/hwmon/hwmon0/name", "coretemp\n");
        write_file(root + "/sys/class/hwmon/hwmon0/temp1_input", "42000\n");
        write_file(root + "/sys/class/hwmon/hwmon0/fan1_input", "1200\n");
        make_socket(root + "/var/run/docker.sock", 0660);
        make_socket(root + "/var/run/libvirt/libvirt-sock-ro", 0666);
        make_dirs(root + "/etc/pve");
        write_tool(bin, "sudo", tools::SUDO_PASS_THROUGH);
        write_tool(bin, "smartctl", tools::SMARTCTL_VERSION);
        write_tool(bin, "mdadm", tools::MDADM_VERSION);
        write_tool(bin, "fail2ban-client", tools::FAIL2BAN_STATUS);
        write_tool(bin, "zpool", tools::ZPOOL_WITH_POOLS);
        write_tool(bin, "dpkg-query", tools::PRESENT);
        write_tool(bin, "snmpget", tools::PRESENT);
    }

    // The fake NVML built with the tests (it answers as FAKE_NVML_MODE says).
    std::string fake_nvml() const { return std::string(QV_BINARY_DIR) + "/test_libs/fake_nvml.so"; }

    // A Linux probe over this tree: its root, its PATH, the fake NVML.
    ProbeOptions options() const {
        ProbeOptions o;
        o.root = root;
        Environment env = get_clean_env();
        env["PATH"] = bin;
        o.env = env;
        o.system = Systems::posix;
        o.nvml_library = fake_nvml();
        return o;
    }
};

}  // namespace qv::test
