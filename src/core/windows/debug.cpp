/*
 * Supplies the calling thread's Windows identifier, converted to long.
 */
#include "core/debug.h"

#include <windows.h>

namespace qv {

long detail::thread_id() { return static_cast<long>(::GetCurrentThreadId()); }

}  // namespace qv
