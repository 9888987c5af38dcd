#pragma once
#include <optional>
#include <string>

namespace qv {

inline constexpr const char* MACHINE_ID_FILENAME = "MACHINE_ID";

std::optional<std::string> get_machine_id();
std::optional<std::string> get_machine_id(const std::string& config_dir);
bool _valid_uuid(const std::string& text);
std::optional<std::string> _read_persisted_id(const std::string& path);
bool _persist_id(const std::string& path, const std::string& text);
std::string generate_uuid4();

}  // namespace qv
