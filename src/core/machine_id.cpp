/*
 * Provides a UUID for this machine that is kept in a file in the configuration directory.
 * get_machine_id() returns the stored id when it is valid; otherwise it generates one and returns
 * it only after it has been saved, so callers get no id that would be different on the next run.
 * Exceptions of the standard kind end there as a log line and nullopt.
 */
#include "core/machine_id.h"

#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/debug.h"
#include "core/text.h"
#include "core/env.h"
#include "core/fs.h"

namespace qv {
bool detail::valid_uuid(const std::string& text) {
    std::string t = trim(text);
    if (t.size() >= 9) {
        std::string prefix = t.substr(0, 9);
        // The cast matters because tolower is undefined for negative char values.
        for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (prefix == "urn:uuid:") t = t.substr(9);
    }
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
    size_t digits = 0;
    for (char c : t) {
        // Hyphens are skipped wherever they stand and only the digits are counted: the usual 36
        // characters are 32 digits and 4 hyphens.
        if (c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        ++digits;
    }
    return digits == 32;
}

std::string generate_uuid4() {
    unsigned char b[16];
    if (!detail::random_bytes(b, sizeof b)) throw std::runtime_error("random generator failed");
    // Sets the version digit to 4 and keeps the low four random bits: 0xa7 becomes 0x47.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // Sets the top two bits to 10, the standard variant, so this digit is 8, 9, a or b: 0xff
    // becomes 0xbf.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}

std::optional<std::string> detail::read_persisted_id(const std::string& path) {
    int err = 0;
    std::string error;
    // A machine id is 36 characters; anything much longer is not one.
    auto content = read_regular_file(path, 4096, &err, &error);
    if (!content) {
        if (err != ENOENT) log(fmt::format("Could not read machine id file {}: {}", path, error), LogLevel::error);
        return std::nullopt;
    }
    // Trimming drops a final newline; apart from that the id is returned as written, including a
    // "urn:uuid:" prefix or braces.
    std::string id = trim(*content);
    if (!detail::valid_uuid(id)) {
        log(fmt::format("Machine id file {} is invalid, regenerating", path), LogLevel::warn);
        return std::nullopt;
    }
    return id;
}

bool detail::persist_id(const std::string& path, const std::string& text) {
    std::string error;
    if (save_file(path, text, 0600, error)) return true;
    log(fmt::format("Could not persist machine id to {}: {}. Sending no machine_id this run.", path, error), LogLevel::warn);
    return false;
}

std::optional<std::string> get_machine_id(const std::string& dir) {
    try {
        std::string path = dir + PATH_SEPARATOR + MACHINE_ID_FILENAME;
        // An unreadable or invalid file continues like a missing one: a new id is generated and
        // saved to the same path.
        if (auto id = detail::read_persisted_id(path)) {
            log("machine_id resolved from persisted file", LogLevel::info);
            return id;
        }
        std::string id = generate_uuid4();
        if (!detail::persist_id(path, id)) return std::nullopt;
        log("machine_id generated and persisted", LogLevel::info);
        return id;
    } catch (const std::exception& e) {
        log(fmt::format("Unexpected error resolving machine id: {}", e.what()), LogLevel::error);
        return std::nullopt;
    }
}

std::optional<std::string> get_machine_id() { return get_machine_id(config_dir()); }

}  // namespace qv
