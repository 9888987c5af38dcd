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
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace qv::test {

inline std::string fixture_path(const std::string& rel) { return std::string(QV_SOURCE_DIR) + "/tests/fixtures/host/b/" + rel; }

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


// Log lines written while the object lives, as "LEVEL|message".
class LogLines {
public:
    LogLines() {
        set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~LogLines() { set_log_sink(nullptr); }
    std::vector<std::string> lines;
};


}  // namespace qv::test
