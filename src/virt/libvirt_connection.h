#pragma once
// The collector's read-only libvirt connection: the URIs that are refused,
// the error callback that keeps libvirt's own messages off standard error,
// and the error of a failed libvirt call.
#include <stdexcept>
#include <string>

#if QV_HAVE_LIBVIRT
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#endif

namespace qv::virt {

// Why a connection URI is refused, or empty when it may be opened. libvirt
// starts a local program for some transports (ext, ssh, libssh, libssh2) and
// takes that program's path from the URI (command=, netcat=); the URI comes
// from the server's configuration, so those are not opened.
std::string refused_libvirt_uri(const std::string& uri);

#if QV_HAVE_LIBVIRT

// A libvirt call that failed, with libvirt's message.
class LibvirtError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws LibvirtError with libvirt's last message ("unknown libvirt error"
// when there is none).
[[noreturn]] void raise_libvirt();

// libvirt's last error message, or "" when there is none.
std::string last_libvirt_message();

// Routes libvirt's errors to the debug log (passing over the cgroup noise of
// per-CPU statistics) instead of standard error.
void install_libvirt_error_handler();

struct LibvirtConnection {
    virConnectPtr handle = nullptr;  // null: refused or failed (after an error line)
    // The connection's canonical URI when its driver is QEMU; empty otherwise.
    std::string qemu_uri;
};

// Opens `uri` read-only, with the debug lines on libvirt's and the
// hypervisor's versions; a refused URI or a failed open gives a null handle
// after the error line "Cannot connect to libvirt at URI: why".
LibvirtConnection open_libvirt(const std::string& uri);

#endif

}  // namespace qv::virt
