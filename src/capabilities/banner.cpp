// The capability banner printed at start-up, and the names and hints it shows.
#include <cctype>
#include <cstdio>

#include <fmt/format.h>

#include "build_config.h"
#include "capabilities/permissions.h"

namespace qv {

const std::vector<BannerGroup> LINUX_BANNER_GROUPS = {
    {"Core Metrics",
     {"cpu", "memory", "load_average", "io", "network", "partitions", "file_handles", "ports", "processes"}},
    {"Hardware Sensors", {"temperatures", "fans", "nvidia_gpu"}},
    {"Storage", {"smart_storage", "raid_storage", "zfs"}},
    {"Services", {"docker", "qemu", "proxmox"}},
    {"Security", {"fail2ban", "packages"}},
    {"Networking", {"snmp"}},
};

const std::vector<BannerGroup> WINDOWS_BANNER_GROUPS = {
    {"Core Metrics", {"cpu", "memory", "io", "network", "partitions", "file_handles", "ports", "processes"}},
    {"Hardware Sensors", {"temperatures", "fans", "nvidia_gpu"}},
    {"Storage", {"disk_health"}},
    {"Inventory", {"software_inventory"}},
};

namespace {
constexpr const char* BANNER_RULE = "============================================================";
}  // namespace

std::string _display_name(const std::string& cap) {
    std::string out;
    out.reserve(cap.size());
    bool in_word = false;
    for (char ch : cap) {
        char c = ch == '_' ? ' ' : ch;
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

const char* _capability_hint(const std::string& cap) {
    for (const auto& [name, hint] : CAPABILITY_HINTS)
        if (cap == name) return hint;
    return nullptr;
}

std::string PermissionProbe::banner_text() const {
    const Json caps = get_all();
    const auto& groups = windows_ ? WINDOWS_BANNER_GROUPS : LINUX_BANNER_GROUPS;
    const auto& core = groups.front().capabilities;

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
        for (const char* cap : group.capabilities) {
            auto it = caps.find(cap);
            bool available = it != caps.end() && it->is_boolean() && it->get<bool>();
            std::string hint;
            if (!available) {
                if (const char* h = _capability_hint(cap)) hint = fmt::format(" ({})", h);
            }
            line(fmt::format("    {} {}{}", available ? "[+]" : "[-]", _display_name(cap), hint));
        }
        line("");
    }
    bool any_missing = false;
    bool beyond_core = false;
    for (const auto& [cap, value] : caps.items()) {
        if (value.get<bool>()) continue;
        any_missing = true;
        bool in_core = false;
        for (const char* c : core)
            if (cap == c) in_core = true;
        if (!in_core) beyond_core = true;
    }
    if (!any_missing)
        line("  [+] Full monitoring capabilities available");
    else if (beyond_core)
        line(std::string("  [!] Some features unavailable. See: ") + QV_DOCS_URL);
    line("");
    line(BANNER_RULE);
    line("");
    return out;
}

void print_capabilities_banner(const PermissionProbe& probe) {
    std::string text = probe.banner_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_capabilities_banner() { print_capabilities_banner(get_permissions()); }

}  // namespace qv
