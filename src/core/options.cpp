/*
 * Compares each member name of an options object with the accepted names, exactly and
 * case-sensitively, and throws on the first one without a match; an empty object passes.
 */
#include "core/options.h"

#include <cstring>

namespace qv {

void reject_unknown_options(const Json& options, std::initializer_list<const char*> accepted, const char* collector) {
    if (!options.is_object()) return;
    for (auto it = options.begin(); it != options.end(); ++it) {
        bool known = false;
        for (const char* name : accepted) {
            if (it.key() == name) {
                known = true;
                break;
            }
        }
        if (!known)
            throw OptionError(std::string(collector) + "() got an unexpected option '" + it.key() + "'");
    }
}

}  // namespace qv
