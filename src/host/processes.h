#pragma once
// The process list: one record per process. Linux reads /proc in one pass per
// process (its stat file, the owner of its directory and, only for names the
// kernel truncated, its command line; kernel threads need only the first);
// Windows takes a process snapshot and asks each process through a handle
// with limited query rights (host/windows/processes.cpp).
#include "core/collector.h"
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qv {

// The process state word for a state letter of the stat file ("?" for a
// letter the kernel is not known to use).
const char* process_status_word(char state);

// The process name: the stat name, or, when the kernel truncated it (15 bytes
// or more), the base name of the command line's first word when that begins
// with the stat name.
std::string extended_process_name(const std::string& comm, std::string_view cmdline);

Json processes();

namespace host {
extern const CollectorDescriptor PROCESSES_COLLECTOR;
}  // namespace host

}  // namespace qv
