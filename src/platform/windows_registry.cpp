/*
 * Turns registry values into text and picks a release name from the version values, without
 * calling Windows. release_name tries server year, build, major version and NT version in that
 * order, and the first that fits wins. An empty value counts as missing.
 */
#include "platform/windows_registry.h"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace qv::platform {

std::string registry_value_text(const RegistryValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return std::to_string(std::get<std::uint64_t>(value));
}

namespace detail {

std::string release_name(const WindowsVersionValues& values) {
    auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
    if (present(values.product_name) && values.product_name->find("Server") != std::string::npos) {
        // "Windows Server 2012 R2" gives "2012". A server name with none of these years goes on to
        // the build number.
        for (const char* year : {"2025", "2022", "2019", "2016", "2012", "2008"})
            if (values.product_name->find(year) != std::string::npos) return year;
    }
    if (present(values.build)) {
        const std::string& build = *values.build;
        unsigned long number = 0;
        // Nine digits stay below 1000000000, which fits a 32-bit unsigned long; a longer text is
        // never used as a number.
        bool digits = build.size() <= 9;
        for (char c : build) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            number = number * 10 + static_cast<unsigned long>(c - '0');
        }
        // "22631" gives "11", while "19045" goes on to the major version.
        if (digits && number >= 22000) return "11";
    }
    if (present(values.major_version)) return *values.major_version;
    if (present(values.current_version)) {
        // Before Windows 10 the version number stood for the release.
        static constexpr std::pair<std::string_view, const char*> NT6_NAMES[] = {
            {"6.0", "Vista"}, {"6.1", "7"}, {"6.2", "8"}, {"6.3", "8.1"}};
        for (const auto& [version, name] : NT6_NAMES)
            if (*values.current_version == version) return name;
        return *values.current_version;
    }
    throw std::runtime_error("the Windows version key names no release");
}

}  // namespace detail

}  // namespace qv::platform
