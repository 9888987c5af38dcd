/*
 * Gives a state number its table name: 5 yields "shutoff", while 9 yields "9".
 */
#include "virt/domains.h"

#include <cstddef>

namespace qv::virt {

std::string state_name(int state) {
    if (state >= 0 && static_cast<std::size_t>(state) < DOMAIN_STATE_NAMES.size())
        return DOMAIN_STATE_NAMES[static_cast<std::size_t>(state)];
    return std::to_string(state);
}

}  // namespace qv::virt
