/*
 * Decides whether a bearer token is usable and stores one on disk. The two steps are separate:
 * saving does not check the token, so callers test it first.
 */
#include "upload/token_file.h"

#include <algorithm>

#include "core/atomic_file.h"
#include "core/debug.h"

namespace qv::upload {

std::optional<std::string> token_problem(std::string_view token) {
    if (token.empty()) return "the token is empty";
    if (token.size() > MAX_TOKEN_LENGTH)
        return "the token is longer than " + std::to_string(MAX_TOKEN_LENGTH) + " bytes";
    bool control = std::any_of(token.begin(), token.end(), [](char ch) {
        // Where char is signed, byte 0xC3 would be -61 and pass as a control character without
        // this cast.
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
    if (control) return "the token holds a line break or another control character";
    return std::nullopt;
}

bool save_token(const std::string& path, const std::string& token) {
    std::string error;
    if (save_file_keeping_access(path, token, 0600, error)) return true;
    // rfind() from position 0 tests for a prefix only.
    if (error.rfind("EACCES", 0) == 0 || error.rfind("EPERM", 0) == 0) {
        log("Permission denied writing to " + path + ". Proceeding with in-memory token.", LogLevel::warn);
    } else {
        log("Error saving token: " + error, LogLevel::error);
    }
    return false;
}

}  // namespace qv::upload
