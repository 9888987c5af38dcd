#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace qv {

inline constexpr const char* MACHINE_ID_FILENAME = "MACHINE_ID";

std::optional<std::string> get_machine_id();
std::optional<std::string> get_machine_id(const std::string& config_dir);
std::string generate_uuid4();

namespace detail {
// Whether `text` (trimmed; "urn:uuid:" and braces allowed) holds 32 hex digits.
bool valid_uuid(const std::string& text);
// The id in the file at `path`; nullopt when missing (silently) or unreadable
// or not a uuid (logged).
std::optional<std::string> read_persisted_id(const std::string& path);
// Writes the id (mode 0600) atomically, or in place when only the file is
// writable to us; false (logged) on failure.
bool persist_id(const std::string& path, const std::string& text);
// Fills `out` with `size` bytes from the system's cryptographic random
// generator; false when it fails. One implementation per system.
bool random_bytes(unsigned char* out, std::size_t size);
}  // namespace detail

}  // namespace qv
