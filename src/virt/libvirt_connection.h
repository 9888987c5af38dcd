#pragma once
// The collector's read-only libvirt connection: the URIs that are refused,
// the error callback that keeps libvirt's own messages off standard error,
// and the error of a failed libvirt call.
#include <cstddef>
#include <stdexcept>
#include <string>

#if QV_HAVE_LIBVIRT
#include "virt/libvirt_api.h"
#endif

namespace qv::virt {

// Bytes of a libvirt message (or of a configured URI) that reach a log line.
inline constexpr std::size_t LIBVIRT_LOGGED_BYTES = 1024;

// The only URI of libvirt's test driver that is opened: its built-in node,
// which lives in memory and names no file.
inline constexpr const char* TEST_DRIVER_DEFAULT_URI = "test:///default";

// Why a connection URI is refused, or empty when it may be opened. The URI
// comes from the server's configuration, so only a local hypervisor's daemon
// is reached:
//   - drivers qemu and ch (paths /system and /session), lxc and xen (path
//     /system), with no host and no fragment;
//   - no transport, or the transport unix; every other transport goes to
//     another host (tcp, tls) or starts a local program (ext, ssh, libssh,
//     libssh2, with the program taken from command= or netcat=);
//   - query parameters: socket= only naming a path inside libvirt's own run
//     directory (/run/libvirt or /var/run/libvirt, no "." or ".." segment),
//     mode= only auto, legacy or direct; any other parameter is refused;
//   - the test driver only as test:///default: any other test:// URI names a
//     file that libvirt would read (and quote back in its parse errors);
//   - nothing else: no aliases, no empty URI, no remote or file-reading driver.
std::string refused_libvirt_uri(const std::string& uri);

#if QV_HAVE_LIBVIRT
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

#endif

}  // namespace qv::virt
