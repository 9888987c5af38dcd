// The QEMU collector of a build without libvirt (every Windows build, a Linux
// build without libvirt's headers): libvirt is never available, the
// collector opens nothing and answers an empty list.
#include "virt/qemu.h"

namespace qv::virt {

bool libvirt_available() { return false; }

void detail::set_libvirt_soname(const char*) {}

struct QemuCollector::Impl {};

QemuCollector::QemuCollector(std::string, const Clock&) {}
QemuCollector::QemuCollector(detail::TrustedLibvirtUri, const Clock&) {}
QemuCollector::~QemuCollector() = default;
Json QemuCollector::collect() { return Json::array(); }
void QemuCollector::close() {}

}  // namespace qv::virt
