#pragma once
// Helpers for the statistics reader tests (CPU, memory, I/O, sensors): scratch
// /proc and /sys trees. Their fixtures are under tests/fixtures/host/statistics/.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::test {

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
    // Copies a fixture directory (its path under tests/fixtures/) into this tree.
    void copy_fixture(const std::string& fixture_rel, const std::string& rel = "") const {
        std::filesystem::copy(fixture_path(fixture_rel), rel.empty() ? path() : file(rel),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    }
};

// A file whose read() fails with EIO, as a broken sensor's does.
inline constexpr const char* EIO_FILE = "/proc/self/mem";

}  // namespace qv::test
