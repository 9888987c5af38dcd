// The capability banner printed at start-up, and the names and hints it shows.
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "build_config.h"
#include "capabilities/permissions.h"
#include "core/policy.h"

namespace qv {

// Builds the start-up text block from the probe's results and writes it to standard output. The
// capability table is narrowed to one system and sorted into titled groups; each name in a group
// is then looked up in the results of get_all() and marked [+] or [-], with a hint behind the
// missing ones where there is one. The closing line depends on what is missing and where. Building
// the text and printing it are separate steps, so the text can be had without any output.
std::string_view section_title(BannerSection section) {
    switch (section) {
        case BannerSection::core:
            return "Core Metrics";
        case BannerSection::sensors:
            return "Hardware Sensors";
        case BannerSection::storage:
            return "Storage";
        case BannerSection::services:
            return "Services";
        case BannerSection::security:
            return "Security";
        case BannerSection::networking:
            return "Networking";
        case BannerSection::inventory:
            return "Inventory";
    }
    return "";
}

// Within a section the names keep the table's order. A section with no capability on this system
// is left out, so a position in the result does not identify a section.
std::vector<BannerGroup> banner_groups(const CapabilityList& all, Systems system) {
    const CapabilityList caps = capabilities_on(all, system);
    std::vector<BannerGroup> groups;
    // This list fixes the order of the banner, and a section missing from it would not be shown at
    // all.
    for (auto section : {BannerSection::core, BannerSection::sensors, BannerSection::storage, BannerSection::services,
                         BannerSection::security, BannerSection::networking, BannerSection::inventory}) {
        BannerGroup group{section_title(section), {}};
        for (const Capability* cap : caps)
            if (cap->section == section) group.capabilities.push_back(cap->name);
        if (!group.capabilities.empty()) groups.push_back(std::move(group));
    }
    return groups;
}

namespace {
constexpr const char* BANNER_RULE = "============================================================";
}  // namespace

// A letter after a non-letter is raised and the other letters are lowered. Digits count as
// non-letters: "ab2_cd" becomes "Ab2 Cd" and "a2b" becomes "A2B".
std::string display_name(std::string_view cap) {
    std::string out;
    out.reserve(cap.size());
    bool in_word = false;
    for (char ch : cap) {
        char c = ch == '_' ? ' ' : ch;
        // The cast matters because isalpha is undefined for a negative char.
        bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
        if (letter) {
            out += static_cast<char>(in_word ? std::tolower(static_cast<unsigned char>(c))
                                             : std::toupper(static_cast<unsigned char>(c)));
        } else {
            out += c;
        }
        in_word = letter;
    }
    return out;
}

bool PermissionProbe::denied_by_policy(std::string_view capability) const {
    auto it = reasons_.find(std::string(capability));
    // The type is tested before get_ref, which throws on a value that is not a string.
    return it != reasons_.end() && it->is_string() && it->get_ref<const std::string&>() == POLICY_DENIED_REASON;
}

std::string PermissionProbe::banner_text() const {
    const Json caps = get_all();
    const std::vector<BannerGroup> groups = banner_groups(table_, system_);
    // front() on an empty vector is undefined, hence the test.
    const std::vector<std::string_view> core =
        groups.empty() ? std::vector<std::string_view>{} : groups.front().capabilities;

    std::string out;
    auto line = [&out](const std::string& text) {
        out += text;
        out += '\n';
    };
    line("");
    line(BANNER_RULE);
    line("  Quorvanta Agent - Capabilities Detection");
    line(BANNER_RULE);
    line("");
    for (const auto& group : groups) {
        line(fmt::format("  {}:", group.title));
        for (std::string_view cap : group.capabilities) {
            auto it = caps.find(std::string(cap));
            // A name absent from the results, or with a value that is not a boolean, shows as [-].
            bool available = it != caps.end() && it->is_boolean() && it->get<bool>();
            std::string hint;
            // A policy denial wins over the general hint.
            if (!available && denied_by_policy(cap)) {
                hint = fmt::format(" ({})", POLICY_DENIED_REASON);
            } else if (!available) {
                if (std::string_view h = this->hint(cap); !h.empty()) hint = fmt::format(" ({})", h);
            }
            line(fmt::format("    {} {}{}", available ? "[+]" : "[-]", display_name(cap), hint));
        }
        line("");
    }
    bool any_missing = false;
    bool beyond_core = false;
    for (const auto& [cap, value] : caps.items()) {
        if (value.get<bool>()) continue;
        any_missing = true;
        bool in_core = false;
        for (std::string_view c : core)
            if (cap == c) in_core = true;
        if (!in_core) beyond_core = true;
    }
    // When something is missing but all of it belongs to the first group, neither closing line is
    // printed.
    if (!any_missing)
        line("  [+] Full monitoring capabilities available");
    else if (beyond_core)
        line(fmt::format("  [!] Some features unavailable. See: {}", QV_DOCS_URL));
    line("");
    line(BANNER_RULE);
    line("");
    return out;
}

void print_capabilities_banner(const PermissionProbe& probe) {
    std::string text = probe.banner_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Without the flush a redirected, fully buffered stdout could show the block late.
    std::fflush(stdout);
}

}  // namespace qv
