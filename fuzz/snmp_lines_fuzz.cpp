// Lines of snmpget/snmpwalk output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "snmp/snmp_command.h"

// Splits the input at newlines and parses each piece without its newline; blank lines arrive as
// empty views.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        auto end = text.find('\n');
        (void)qv::snmp::detail::parse_snmp_line(text.substr(0, end));
        // Without this exit, npos + 1 would wrap to 0, nothing would be removed and an
        // unterminated last line would loop forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return 0;
}
