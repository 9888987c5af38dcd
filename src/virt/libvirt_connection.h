#pragma once
// The URIs the collector's read-only libvirt connection refuses. The
// connection itself, the error callback that keeps libvirt's own messages off
// standard error and the error of a failed libvirt call are in
// virt/libvirt/connection.h.
#include <cstddef>
#include <stdexcept>
#include <string>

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

}  // namespace qv::virt
