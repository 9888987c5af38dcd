#pragma once
// Helpers for the statistics reader tests: fixture paths, scratch /proc and
// /sys trees, and a log recorder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug.h"

namespace qv::test {

inline std::string fixture(const std::string& rel) {
    return std::string(QV_SOURCE_DIR) + "/tests/fixtures/host/a/" + rel;
}

inline std::string read_fixture(const std::string& rel) {
    std::ifstream in(fixture(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch directory removed at the end of the test.
class TempTree {
public:
    TempTree() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-host-a-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
    }
    ~TempTree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& path() const { return root_; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    void write(const std::string& rel, std::string_view content) const {
        std::filesystem::path p(path(rel));
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::remove(p);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }
    void mkdir(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }
    void symlink(const std::string& rel, const std::string& target) const {
        std::filesystem::path p(path(rel));
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::remove(p);
        std::filesystem::create_symlink(target, p);
    }
    // Copies a fixture directory into this tree.
    void copy_fixture(const std::string& fixture_rel, const std::string& rel = "") const {
        std::filesystem::copy(fixture(fixture_rel), rel.empty() ? root_ : path(rel),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }

private:
    std::string root_;
};

// A file whose read() fails with EIO, as a broken sensor's does.
inline constexpr const char* EIO_FILE = "/proc/self/mem";

// Records log lines (at debug level and up) for the life of the object.
class LogRecorder {
public:
    LogRecorder() : saved_level_(current_log_level()) {
        set_log_level("debug");
        set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~LogRecorder() {
        set_log_sink(nullptr);
        set_log_level(saved_level_);
    }
    bool contains(std::string_view text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    std::string saved_level_;
};

}  // namespace qv::test
