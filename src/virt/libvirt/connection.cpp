/*
 * Opens the read-only libvirt connection and turns libvirt's error reports into log lines or
 * exceptions. open_libvirt() checks the URI and hands an accepted one to
 * detail::open_libvirt_unchecked(), which opens the handle, logs the driver's type and version and
 * notes QEMU's canonical URI. Messages taken from libvirt pass through log_safe() before they are
 * logged or thrown.
 */
#include "virt/libvirt/connection.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/text.h"

namespace qv::virt {

namespace {

const char* text_or_empty(const char* s) { return s ? s : ""; }

void on_libvirt_error(void*, virErrorPtr error) {
    if (!error) return;
    std::string message = text_or_empty(error->message);
    if (message.find("getCpuacctPercpuUsage") != std::string::npos || message.find("cgroup V2") != std::string::npos)
        return;
    // Tested before formatting, so that four strings are not escaped for a line nobody will see.
    if (!log_enabled(LogLevel::debug)) return;
    log(fmt::format("libvirt error: {}, {}, {}, {}, {}, {}, {}, {}, {}", error->code, error->domain,
                    log_safe(message, LIBVIRT_LOGGED_BYTES), static_cast<int>(error->level),
                    log_safe(text_or_empty(error->str1), LIBVIRT_LOGGED_BYTES),
                    log_safe(text_or_empty(error->str2), LIBVIRT_LOGGED_BYTES),
                    log_safe(text_or_empty(error->str3), LIBVIRT_LOGGED_BYTES), error->int1, error->int2),
        LogLevel::debug);
}

}  // namespace

[[noreturn]] void raise_libvirt() {
    // Libvirt keeps the last error per thread and its next API call may reset it, so call this
    // straight after the failure.
    const char* msg = libvirt().get_last_error_message();
    throw LibvirtError(msg ? log_safe(msg, LIBVIRT_LOGGED_BYTES) : "unknown libvirt error");
}

std::string last_libvirt_message() { return log_safe(text_or_empty(libvirt().get_last_error_message()), LIBVIRT_LOGGED_BYTES); }

void install_libvirt_error_handler() { libvirt().set_error_func(nullptr, on_libvirt_error); }

namespace {

void log_version() {
    unsigned long version = 0;
    if (libvirt().get_version(&version, nullptr, nullptr) == 0) log(fmt::format("libvirt module version: {}", version), LogLevel::debug);
}

void log_cannot_connect(const std::string& uri, const std::string& why) {
    log(fmt::format("Cannot connect to libvirt at {}: {}", log_safe(uri, LIBVIRT_LOGGED_BYTES), why), LogLevel::error);
}

}  // namespace

LibvirtConnection open_libvirt(const std::string& uri) {
    // An empty string means the URI is accepted.
    if (std::string refused = refused_libvirt_uri(uri); !refused.empty()) {
        log_version();
        log_cannot_connect(uri, log_safe(refused, LIBVIRT_LOGGED_BYTES));
        return {};
    }
    return detail::open_libvirt_unchecked(uri);
}

LibvirtConnection detail::open_libvirt_unchecked(const std::string& uri) {
    // The handle is a plain pointer that nothing here closes; it passes to the caller.
    LibvirtConnection out;
    log_version();
    out.handle = libvirt().connect_open_read_only(uri.c_str());
    if (!out.handle) {
        log_cannot_connect(uri, last_libvirt_message());
        return out;
    }
    const char* type = libvirt().connect_get_type(out.handle);
    unsigned long hv_version = 0;
    // The version is asked for only when the type is known. A failure here costs a debug line, not
    // the connection.
    if (!type || libvirt().connect_get_version(out.handle, &hv_version) < 0) {
        log(fmt::format("Error getting connection info: {}", last_libvirt_message()), LogLevel::debug);
    } else {
        log(fmt::format("Connected to {} version: {}", log_safe(type, LIBVIRT_LOGGED_BYTES), hv_version), LogLevel::debug);
    }
    if (type && std::string(type) == "QEMU") {
        // The returned string is the caller's to free, hence the copy into qemu_uri first.
        if (char* canonical = libvirt().connect_get_uri(out.handle)) {
            out.qemu_uri = canonical;
            std::free(canonical);
        }
    }
    return out;
}

}  // namespace qv::virt
