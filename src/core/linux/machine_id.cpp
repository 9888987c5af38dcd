/*
 * Fills a buffer from OpenSSL's random generator, refusing sizes beyond RAND_bytes' int parameter.
 */
#include "core/machine_id.h"

#include <openssl/rand.h>

#include <climits>

namespace qv {

bool detail::random_bytes(unsigned char* out, std::size_t size) {
    return size <= static_cast<std::size_t>(INT_MAX) && RAND_bytes(out, static_cast<int>(size)) == 1;
}

}  // namespace qv
