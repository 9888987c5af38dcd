#pragma once
// Helpers for the host collector tests: temporary trees and running a check
// as an unprivileged user.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug.h"

namespace qv::test {

inline std::string fixture_path(const std::string& rel) { return std::string(QV_SOURCE_DIR) + "/tests/fixtures/host/b/" + rel; }

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A directory removed with everything below it when the object ends.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qv-host-b-XXXXXX";
        char* p = ::mkdtemp(tmpl);
        if (p) path_ = p;
        ::chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

    void write(const std::string& rel, std::string_view text) const {
        std::string full = path_ + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    void mkdir(const std::string& rel) const { std::filesystem::create_directories(path_ + "/" + rel); }

private:
    std::string path_;
};

// Log lines written while the object lives, as "LEVEL|message".
class LogLines {
public:
    LogLines() {
        set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~LogLines() { set_log_sink(nullptr); }
    std::vector<std::string> lines;
};

inline constexpr uid_t NOBODY = 65534;

// Runs `body` in a child process under the unprivileged user nobody and
// returns its text; nullopt when the child cannot drop its privileges.
inline std::optional<std::string> run_as_nobody(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 && ::getuid() == 0) _exit(3);
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0 || ::geteuid() == 0) _exit(3);
        std::string out = body();
        size_t off = 0;
        while (off < out.size()) {
            ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        _exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace qv::test
