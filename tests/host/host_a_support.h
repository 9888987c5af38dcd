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
#include "support/temp_dir.h"

namespace qv::test {

inline std::string fixture(const std::string& rel) {
    return std::string(QV_SOURCE_DIR) + "/tests/fixtures/host/a/" + rel;
}

inline std::string read_fixture(const std::string& rel) {
    std::ifstream in(fixture(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch tree of /proc- or /sys-like files, removed at the end of the test.
class TempTree : public TempDir {
public:
    using TempDir::path;
    std::string path(const std::string& rel) const { return file(rel); }

    void symlink(const std::string& rel, const std::string& target) const {
        std::filesystem::path p(file(rel));
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::remove(p);
        std::filesystem::create_symlink(target, p);
    }
    // Copies a fixture directory into this tree.
    void copy_fixture(const std::string& fixture_rel, const std::string& rel = "") const {
        std::filesystem::copy(fixture(fixture_rel), rel.empty() ? path() : file(rel),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }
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
