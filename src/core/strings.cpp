/*
 * Narrows a range from both ends; the unsigned char cast keeps std::isspace defined for bytes
 * above 0x7F.
 */
#include "core/strings.h"

#include <cctype>

namespace qv {

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace qv
