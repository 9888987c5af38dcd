#pragma once
// The bearer token: what may be taken into use, and saving a per-host token
// to the TOKEN file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::upload {

// Longest bearer token taken into use (from TOKEN or from a reply).
inline constexpr std::size_t MAX_TOKEN_LENGTH = 4096;

// Why `token` cannot be sent as a bearer token (empty, longer than
// MAX_TOKEN_LENGTH, or holding a line break or another control character),
// or nullopt when it can.
std::optional<std::string> token_problem(std::string_view token);

// Writes `token` to the TOKEN file at `path` by renaming a complete copy over
// it, so that a crash never leaves a truncated token behind; an existing
// file keeps its mode and (when we may restore it) its owner, and one that
// we may not write to is not replaced. Failures are logged ("Permission
// denied writing to ...", "Error saving token: ..."); false then.
bool save_token(const std::string& path, const std::string& token);

}  // namespace qv::upload
