// Output of the storage tools: smartctl --scan / -i / -A -H, nvme smart-log
// JSON, /proc/mdstat and mdadm --detail. A malformed output is reported by an
// exception derived from std::exception; anything else is a finding.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "storage/raid_storage.h"
#include "storage/smart_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string device = "/dev/sda";
    (void)qv::parse_scan(text);
    (void)qv::parse_identification(text, device);
    bool nvme = false;
    (void)qv::parse_health(text, device, &nvme);
    try {
        (void)qv::parse_nvme_smart_log(text);
    } catch (const std::exception&) {
    }
    (void)qv::safe_int_conversion(text.substr(0, 64));
    (void)qv::safe_int_conversion(text.substr(0, 64), 16);
    (void)qv::parse_mdstat(text);
    try {
        (void)qv::parse_raid_detail(text, "/dev/md0");
    } catch (const std::exception&) {
    }
    return 0;
}
