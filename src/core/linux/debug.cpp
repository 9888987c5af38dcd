/*
 * Asks the kernel for the calling thread's id through a raw system call.
 */
#include "core/debug.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace qv {

long detail::thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

}  // namespace qv
