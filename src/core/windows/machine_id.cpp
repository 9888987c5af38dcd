/*
 * Fills a buffer from the system's preferred random generator, refusing sizes that the cast to
 * ULONG would cut short.
 */
#include "core/machine_id.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

namespace qv {

bool detail::random_bytes(unsigned char* out, std::size_t size) {
    if (size > static_cast<std::size_t>(ULONG_MAX)) return false;
    return BCRYPT_SUCCESS(
        ::BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace qv
