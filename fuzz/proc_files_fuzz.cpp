// Other /proc files the collectors read: meminfo, diskstats and
// sys/fs/file-nr. A malformed file is reported by an exception derived from
// std::exception; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "host/linux/files.h"
#include "host/io.h"
#include "host/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)qv::parse_meminfo(text);
    } catch (const std::exception&) {
    }
    try {
        (void)qv::parse_diskstats(text);
    } catch (const std::exception&) {
    }
    try {
        (void)qv::parse_file_nr(text, "/proc/sys/fs/file-nr");
    } catch (const std::exception&) {
    }
    return 0;
}
