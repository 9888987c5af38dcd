/*
 * Two independent, stateless helpers: one percent-encodes outside text into a single path segment,
 * the other cuts a URL's authority into user information and host.
 */
#include "net/url.h"

namespace qv::net {

std::string path_segment(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps bytes above 127 positive, so both HEX indexes stay within 0 to 15:
    // byte 0xC3 becomes %C3.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace qv::net

namespace qv::net {

UrlAuthority url_authority(std::string_view url) {
    UrlAuthority out;
    auto start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    auto end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const auto at = authority.find('@');
    if (at != std::string_view::npos) {
        out.has_userinfo = true;
        // "a@b@c" is marked not valid, yet userinfo still gets "a" and host_port "b@c", so callers
        // must look at valid first.
        out.valid = authority.find('@', at + 1) == std::string_view::npos;
        out.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    out.host_port = std::string(authority);
    return out;
}

}  // namespace qv::net
