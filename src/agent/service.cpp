#include "agent/service.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace qv {
namespace {

// A path from UTF-8 text on every system (Windows paths are UTF-16).
std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

RotatingLogFile::RotatingLogFile(std::string path, std::uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

RotatingLogFile::~RotatingLogFile() = default;

bool RotatingLogFile::open() {
    if (file_.is_open()) return true;
    file_.clear();
    file_.open(utf8_path(path_), std::ios::binary | std::ios::app);
    if (!file_.is_open()) return false;
    std::error_code ec;
    auto size = std::filesystem::file_size(utf8_path(path_), ec);
    size_ = ec ? 0 : size;
    return true;
}

void RotatingLogFile::rotate() {
    file_.close();
    std::error_code ec;
    std::filesystem::rename(utf8_path(path_), utf8_path(path_ + ".1"), ec);
    if (ec) {
        // The older file is held open elsewhere (an editor): begin the
        // current one anew rather than let it grow past the bound.
        file_.open(utf8_path(path_), std::ios::binary | std::ios::trunc);
        size_ = 0;
        if (file_.is_open()) {
            std::string note = "[WARN] log rotation to " + path_ + ".1 failed (" + ec.message() +
                               "); the lines before this one are dropped\n";
            file_.write(note.data(), static_cast<std::streamsize>(note.size()));
            size_ = note.size();
        }
    }
}

bool RotatingLogFile::write(std::string_view text) {
    if (text.empty()) return true;
    if (!open()) return false;
    if (size_ > 0 && size_ + text.size() > max_bytes_) {
        rotate();
        if (!open()) return false;
    }
    file_.write(text.data(), static_cast<std::streamsize>(text.size()));
    file_.flush();
    if (!file_) {
        // Closed so that the next write opens the file again.
        file_.close();
        return false;
    }
    size_ += text.size();
    return true;
}

ServiceEnd detail::service_end(int status, bool stop_requested) {
    if (status == 0) return {true, 0, 0};
    auto code = static_cast<std::uint32_t>(status);
    if (stop_requested || status == EXIT_STATUS_NO_RESTART) return {true, SERVICE_SPECIFIC_ERROR, code};
    return {false, SERVICE_SPECIFIC_ERROR, code};
}

}  // namespace qv
