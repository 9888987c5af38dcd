#pragma once
// Pieces of the URLs the agent builds from values that come from outside.
#include <string>
#include <string_view>

namespace qv::net {

// `text` as one segment of a URL path: every byte outside the unreserved set
// (letters, digits, "-", ".", "_", "~") is percent-encoded, so that a name or
// an id taken from a reply can never add a segment, a query or a fragment.
std::string path_segment(std::string_view text);

// The authority of a URL ("user:password@host:port", the text after "://" up
// to the first "/", "?" or "#") split as the HTTP client connects: the host
// is what follows the "@" of the user information. An authority with more
// than one "@" is not valid (clients disagree on where its host starts).
struct UrlAuthority {
    bool valid = true;
    bool has_userinfo = false;
    std::string userinfo;  // "user:password", without the "@"
    std::string host_port;  // "host:port", "[v6]:port" or "host"
};
UrlAuthority url_authority(std::string_view url);

}  // namespace qv::net
