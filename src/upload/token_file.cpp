#include "upload/token_file.h"

#include <algorithm>

namespace qv::upload {

std::optional<std::string> token_problem(std::string_view token) {
    if (token.empty()) return "the token is empty";
    if (token.size() > MAX_TOKEN_LENGTH)
        return "the token is longer than " + std::to_string(MAX_TOKEN_LENGTH) + " bytes";
    bool control = std::any_of(token.begin(), token.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
    if (control) return "the token holds a line break or another control character";
    return std::nullopt;
}

}  // namespace qv::upload
