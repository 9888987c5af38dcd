#pragma once
// The shared trust store (net/trust_store.h) handed to libcurl.
#include <string>

namespace qv::net {

// Makes the libcurl handle `curl` (a CURL*) verify an https:// `url` against
// the shared store of `bundle_path` (empty: the system trust store) instead
// of reading the bundle again for this request: libcurl is told to load no
// CA file or directory of its own, and the store is handed to the request's
// TLS context as it is created. False (and nothing changed) for another
// scheme or while the bundle has never been readable; libcurl's own loading
// then stays as configured.
bool use_shared_trust_store(void* curl, const std::string& url, const std::string& bundle_path);

}  // namespace qv::net
