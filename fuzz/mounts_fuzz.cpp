// Mount tables (fstab syntax with octal escapes) and the file-system list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/linux/partitions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)qv::parse_mounts(text);
    (void)qv::parse_filesystems(text);
    return 0;
}
