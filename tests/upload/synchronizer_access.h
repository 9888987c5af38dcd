#pragma once
// The uploader's internals that tests drive directly.
#include <string>

#include "upload/synchronizer.h"

namespace qv::upload::detail {

struct SynchronizerAccess {
    // Takes a per-host token into use and saves it, as a /collect reply does.
    static void swap_token(Synchronizer& s, const std::string& token) { s.swap_token(token); }
};

}  // namespace qv::upload::detail
