#include "virt/libvirt_connection.h"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/text.h"

namespace qv::virt {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Query names as libvirt reads them: percent-escapes and '+' decoded.
std::string unescape_query_part(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

}  // namespace

std::string refused_libvirt_uri(const std::string& uri) {
    auto colon = uri.find(':');
    std::string scheme = lower(uri.substr(0, colon == std::string::npos ? 0 : colon));
    auto plus = scheme.find('+');
    if (plus != std::string::npos) {
        std::string transport = scheme.substr(plus + 1);
        for (const char* t : {"ext", "ssh", "libssh", "libssh2"})
            if (transport == t) return fmt::format("the transport '{}' starts a local program and is not used", t);
    }
    auto query = uri.find('?');
    if (query == std::string::npos) return {};
    std::string_view rest(uri);
    rest.remove_prefix(query + 1);
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
        auto amp = rest.find_first_of("&;");
        std::string_view param = rest.substr(0, amp);
        std::string name = lower(trim_view(unescape_query_part(param.substr(0, param.find('=')))));
        if (name == "command" || name == "netcat")
            return fmt::format("the parameter '{}' names a local program and is not used", name);
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

#if QV_HAVE_LIBVIRT

namespace {

const char* text_or_empty(const char* s) { return s ? s : ""; }

void on_libvirt_error(void*, virErrorPtr error) {
    if (!error) return;
    std::string message = text_or_empty(error->message);
    if (message.find("getCpuacctPercpuUsage") != std::string::npos || message.find("cgroup V2") != std::string::npos)
        return;
    if (!log_enabled(LogLevel::debug)) return;
    log(fmt::format("libvirt error: {}, {}, {}, {}, {}, {}, {}, {}, {}", error->code, error->domain, message,
                    static_cast<int>(error->level), text_or_empty(error->str1), text_or_empty(error->str2),
                    text_or_empty(error->str3), error->int1, error->int2),
        LogLevel::debug);
}

}  // namespace

[[noreturn]] void raise_libvirt() {
    const char* msg = virGetLastErrorMessage();
    throw LibvirtError(msg ? msg : "unknown libvirt error");
}

std::string last_libvirt_message() { return text_or_empty(virGetLastErrorMessage()); }

void install_libvirt_error_handler() { virSetErrorFunc(nullptr, on_libvirt_error); }

LibvirtConnection open_libvirt(const std::string& uri) {
    LibvirtConnection out;
    unsigned long version = 0;
    if (virGetVersion(&version, nullptr, nullptr) == 0) log(fmt::format("libvirt module version: {}", version), LogLevel::debug);
    if (std::string refused = refused_libvirt_uri(uri); !refused.empty()) {
        log(fmt::format("Cannot connect to libvirt at {}: {}", uri, refused), LogLevel::error);
        return out;
    }
    out.handle = virConnectOpenReadOnly(uri.c_str());
    if (!out.handle) {
        log(fmt::format("Cannot connect to libvirt at {}: {}", uri, last_libvirt_message()), LogLevel::error);
        return out;
    }
    const char* type = virConnectGetType(out.handle);
    unsigned long hv_version = 0;
    if (!type || virConnectGetVersion(out.handle, &hv_version) < 0) {
        log(fmt::format("Error getting connection info: {}", last_libvirt_message()), LogLevel::debug);
    } else {
        log(fmt::format("Connected to {} version: {}", type, hv_version), LogLevel::debug);
    }
    if (type && std::string(type) == "QEMU") {
        if (char* canonical = virConnectGetURI(out.handle)) {
            out.qemu_uri = canonical;
            std::free(canonical);
        }
    }
    return out;
}

#endif

}  // namespace qv::virt
