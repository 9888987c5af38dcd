#pragma once
// Pieces of the URLs the agent builds from values that come from outside.
#include <string>
#include <string_view>

namespace qv::net {

// `text` as one segment of a URL path: every byte outside the unreserved set
// (letters, digits, "-", ".", "_", "~") is percent-encoded, so that a name or
// an id taken from a reply can never add a segment, a query or a fragment.
std::string path_segment(std::string_view text);

}  // namespace qv::net
