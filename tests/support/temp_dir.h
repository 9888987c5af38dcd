#pragma once
// A scratch directory removed with everything below it when the object ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::test {

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // No mkdtemp: a new directory of a random name (creation fails when
        // the name is taken).
        std::random_device random;
        for (int attempt = 0; path_.empty(); ++attempt) {
            if (attempt == 100) throw std::runtime_error("cannot create a temporary directory");
            auto candidate = std::filesystem::temp_directory_path() / ("qvtest." + std::to_string(random()));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) path_ = candidate.string();
        }
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
#endif
        // Reachable by the unprivileged children some tests start.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
    }
    ~TempDir() { remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }
    std::string operator/(const std::string& rel) const { return file(rel); }

    // Writes `content` to `rel` (parent directories created, anything there
    // before replaced) and returns its path.
    std::string write(const std::string& rel, std::string_view content) const {
        std::filesystem::path p(file(rel));
        std::filesystem::create_directories(p.parent_path());
        std::error_code ec;
        std::filesystem::remove(p, ec);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
        return p.string();
    }
    std::string mkdir(const std::string& rel) const {
        std::filesystem::create_directories(file(rel));
        return file(rel);
    }

    // Removes a tree, also where modes shut its owner out of a directory.
    static void remove_tree(const std::string& path) {
        open_up(path);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }

private:
    static void open_up(const std::filesystem::path& p) {
        std::error_code ec;
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(p, ec))) return;
        std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        for (const auto& entry : std::filesystem::directory_iterator(p, ec)) open_up(entry.path());
    }

    std::string path_;
};

}  // namespace qv::test
