#pragma once
#include "support/temp_dir.h"
#include "support/unprivileged.h"
// Shared pieces of the capability tests: a scratch host tree, fake tools on a
// PATH of their own, log capture, and running a check as an unprivileged user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/permissions.h"
#include "core/debug.h"
#include "core/subprocess_utils.h"

namespace qv::test {



inline void make_dirs(const std::string& path, mode_t mode = 0755) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (!cur.empty()) ::mkdir(cur.c_str(), mode);
    }
}

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    ::chmod(path.c_str(), mode);
}

// A fake program: a /bin/sh script that prints and exits as the real one would.
inline void write_tool(const std::string& bin_dir, const std::string& name, const std::string& body) {
    write_file(bin_dir + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

// A listening unix-domain socket at `path` (closed again; the node stays).
inline void make_socket(const std::string& path, mode_t mode) {
    auto slash = path.rfind('/');
    make_dirs(path.substr(0, slash));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind " + path);
    }
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

// Fake tools as the real ones answer on a host where everything works.
namespace tools {
inline const char* SUDO_PASS_THROUGH = "[ \"$1\" = \"-n\" ] && shift\nexec \"$@\"";
inline const char* SUDO_NEEDS_PASSWORD = "echo 'sudo: a password is required' >&2\nexit 1";
inline const char* SMARTCTL_VERSION =
    "echo 'smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0-13-amd64] (local build)'\n"
    "echo 'Copyright (C) 2002-22, Bruce Allen, Christian Franke, www.smartmontools.org'";
inline const char* MDADM_VERSION = "echo 'mdadm - v4.2 - 2021-12-30 - Debian 4.2-5' >&2";
inline const char* FAIL2BAN_STATUS = "printf 'Status\\n|- Number of jail:\\t1\\n`- Jail list:\\tsshd\\n'";
inline const char* ZPOOL_WITH_POOLS = "printf 'tank\\t928G\\t1.2G\\t927G\\t-\\t-\\t0%%\\t0%%\\t1.00x\\tONLINE\\t-\\n'";
inline const char* PRESENT = "exit 0";
}  // namespace tools

// A host tree where every Linux capability is available to root, with the
// fake tools in `bin`.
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

    std::string fake_nvml() const { return std::string(QV_BINARY_DIR) + "/test_libs/fake_nvml.so"; }

    ProbeOptions options() const {
        ProbeOptions o;
        o.root = root;
        Environment env = get_clean_env();
        env["PATH"] = bin;
        o.env = env;
        o.os_family = "linux";
        o.nvml_library = fake_nvml();
        return o;
    }
};

// Collects the log lines written while it lives, at the given level.
class LogCapture {
public:
    explicit LogCapture(const char* level = "debug") : old_level_(current_log_level()) {
        set_log_level(level);
        set_log_sink([this](std::string_view line) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            // "[LEVEL][thread#N] message" -> "[LEVEL] message"
            auto level_end = s.find(']');
            auto msg_start = s.find("] ", level_end + 1);
            lines_.push_back(s.substr(0, level_end + 1) + " " + s.substr(msg_start + 2));
        });
    }
    ~LogCapture() {
        set_log_sink(nullptr);
        set_log_level(old_level_);
    }
    // Lines as "[LEVEL] message".
    const std::vector<std::string>& lines() const { return lines_; }
    std::vector<std::string> at(const std::string& level) const {
        std::vector<std::string> out;
        std::string prefix = "[" + level + "] ";
        for (const auto& l : lines_)
            if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
        return out;
    }
    bool contains(const std::string& text) const {
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void clear() { lines_.clear(); }

private:
    std::string old_level_;
    std::vector<std::string> lines_;
};


// Runs one check the way the probe does (reason slot cleared first) and
// returns "true|reason" or "false|reason" ("<none>" when it left no reason).
inline std::string run_check(PermissionProbe& probe, const std::function<bool()>& check) {
    probe._current_reason.reset();
    bool result = check();
    return std::string(result ? "true" : "false") + "|" + probe._current_reason.value_or("<none>");
}

}  // namespace qv::test
