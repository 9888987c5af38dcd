#pragma once
// The bearer token: what may be taken into use, and saving a per-host token
// to the TOKEN file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::upload {

// Longest bearer token taken into use (from TOKEN or from a reply): as much
// as the TOKEN file may hold. HTTP servers commonly take header lines of
// 8 KiB and more; one that takes less answers the request with an error.
inline constexpr std::size_t MAX_TOKEN_LENGTH = 64 * 1024;

// Why `token` cannot be sent as a bearer token (empty, longer than
// MAX_TOKEN_LENGTH, or holding a line break or another control character),
// or nullopt when it can.
std::optional<std::string> token_problem(std::string_view token);

// Writes `token` to the TOKEN file at `path` by renaming a complete copy over
// it, so that a crash never leaves a truncated token behind; where the
// directory is closed to us but the file is ours to write, the file is
// rewritten in place instead. An existing file keeps its access (its mode
// and, when we may restore it, its owner; on Windows its access list), and
// one that we may not write to is not replaced. Failures are logged ("Permission denied writing to ...", "Error
// saving token: ..."); false then.
bool save_token(const std::string& path, const std::string& token);

}  // namespace qv::upload
