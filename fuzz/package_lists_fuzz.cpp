// Package manager listings: dpkg/rpm tab lines, apk, pacman and synopkg.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "packages/packages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (auto parse : {qv::parse_tab_lines, qv::parse_apk_lines, qv::parse_pacman_lines, qv::parse_synopkg_lines}) {
        try {
            (void)parse(text);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
