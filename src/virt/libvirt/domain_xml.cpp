/*
 * Extracts disk and interface target names from a domain's XML. domain_devices() fetches the
 * description and passes a copy to parse_domain_devices(), which works without libvirt and reports
 * a fault in its result instead of throwing.
 */
#include "virt/libvirt/domain_xml.h"

#include <cstdlib>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/debug.h"
#include "virt/libvirt/connection.h"

namespace qv::virt {

DomainDevices parse_domain_devices(const std::string& xml) {
    DomainDevices out;
    pugi::xml_document doc;
    // A description that breaks off still yields the elements before the
    // fault: pugixml keeps what it has parsed.
    pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
    // Not a return: the searches below still run on the partial document.
    if (!parsed) out.error = fmt::format("{} at offset {}", parsed.description(), parsed.offset);
    for (const auto& hit : doc.select_nodes("//devices/disk")) {
        pugi::xml_node target = hit.node().child("target");
        // A disk without a target, or with an empty name, is left out, as there is nothing to
        // query its statistics by.
        std::string dev = target ? target.attribute("dev").value() : "";
        if (!dev.empty()) out.disks.push_back(dev);
    }
    for (const auto& hit : doc.select_nodes("//devices/interface/target")) {
        std::string dev = hit.node().attribute("dev").value();
        if (!dev.empty()) out.interfaces.push_back(dev);
    }
    return out;
}

DomainDevices domain_devices(virDomainPtr dom) {
    char* xml = libvirt().domain_get_xml_desc(dom, 0);
    if (!xml) {
        log(fmt::format("Error parsing XML for domain: {}", last_libvirt_message()), LogLevel::error);
        return {};
    }
    std::string text(xml);
    // libvirt hands over the buffer, so it is freed here once text holds a copy.
    std::free(xml);
    DomainDevices devices = parse_domain_devices(text);
    if (!devices.error.empty()) log(fmt::format("Error parsing XML for domain: {}", devices.error), LogLevel::error);
    return devices;
}

}  // namespace qv::virt
