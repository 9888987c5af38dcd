// The environment file: any bytes give a map of valid names, never a crash.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/env.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, value] : qv::parse_env_file(text)) {
        if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) std::abort();
        for (char c : name)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) std::abort();
        (void)value;
    }
    return 0;
}
