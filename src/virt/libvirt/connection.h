#pragma once
// The collector's read-only libvirt connection: the error callback that
// keeps libvirt's own messages off standard error, and the error of a failed
// libvirt call. The URIs that are refused: virt/libvirt_connection.h.
#include <stdexcept>
#include <string>

#include "virt/libvirt/libvirt_api.h"
#include "virt/libvirt_connection.h"

namespace qv::virt {

// What follows calls libvirt through libvirt(): only once libvirt_api() has
// given the loaded library.

// A libvirt call that failed, with libvirt's message.
class LibvirtError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws LibvirtError with libvirt's last message ("unknown libvirt error"
// when there is none), made fit for a log line (log_safe).
[[noreturn]] void raise_libvirt();

// libvirt's last error message made fit for a log line (one line, escaped,
// at most LIBVIRT_LOGGED_BYTES), or "" when there is none.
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

namespace detail {
// open_libvirt() without the check of refused_libvirt_uri(): only for a URI
// this program chose itself (a node file of libvirt's test driver in the
// tests), never for a configured one.
LibvirtConnection open_libvirt_unchecked(const std::string& uri);
}  // namespace detail

}  // namespace qv::virt
