// A libvirt domain description (XML): its disk and interface targets.
#include <cstddef>
#include <cstdint>
#include <string>

#include "virt/libvirt/domain_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string xml(reinterpret_cast<const char*>(data), size);
    (void)qv::virt::parse_domain_devices(xml);
    return 0;
}
