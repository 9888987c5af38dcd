/*
 * Decides from its text whether a libvirt connection URI may be opened, and says why when it may
 * not. refused_libvirt_uri splits the URI into scheme, head and query, runs its checks in a fixed
 * order and returns the reason from the first that fails; an empty string means that all of them
 * passed. The helpers hold the accepted drivers, the socket path rule and the rule for one
 * parameter. No state is kept between calls, and no connection is opened here.
 */
#include "virt/libvirt_connection.h"

#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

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
        // An escape needs two hex digits after the '%', so "%2" or "%zz" is copied as it stands.
        // Decoding is a single pass: "%252e" gives "%2e", not ".".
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

namespace {

// A local daemon's driver and the paths it accepts.
struct LocalDriver {
    std::string_view name;
    bool session;  // "/session" besides "/system"
};
constexpr LocalDriver LOCAL_DRIVERS[] = {{"qemu", true}, {"ch", true}, {"lxc", false}, {"xen", false}};

// The directories of libvirt's own sockets: the only ones socket= may name.
constexpr std::string_view LIBVIRT_RUN_DIRS[] = {"/run/libvirt/", "/var/run/libvirt/"};

const LocalDriver* local_driver(std::string_view name) {
    for (const auto& d : LOCAL_DRIVERS)
        if (d.name == name) return &d;
    return nullptr;
}

// An absolute path inside one of libvirt's run directories, with no empty,
// "." or ".." segment and no NUL.
bool in_libvirt_run_dir(std::string_view path) {
    // The value was percent-decoded, so "%00" can put a NUL here. A C string would end there, and
    // the path checked would differ from the path used.
    if (path.find('\0') != std::string_view::npos) return false;
    for (std::string_view dir : LIBVIRT_RUN_DIRS) {
        // A path equal to the directory itself names no socket and ends in the refusal after the
        // loop.
        if (path.substr(0, dir.size()) != dir || path.size() == dir.size()) continue;
        std::string_view rest = path.substr(dir.size());
        while (true) {
            auto slash = rest.find('/');
            std::string_view segment = rest.substr(0, slash);
            // "/run/libvirt/a/../../x" is refused at its second segment. A trailing or doubled
            // slash gives an empty segment and is refused too.
            if (segment.empty() || segment == "." || segment == "..") return false;
            if (slash == std::string_view::npos) return true;
            rest.remove_prefix(slash + 1);
        }
    }
    return false;
}

// Why one query parameter of a local URI is refused, or "".
std::string refused_parameter(const std::string& name, const std::string& value) {
    if (name == "socket") {
        if (in_libvirt_run_dir(value)) return {};
        return "the parameter 'socket' names a path outside libvirt's run directory and is not used";
    }
    if (name == "mode") {
        if (value == "auto" || value == "legacy" || value == "direct") return {};
        return "the parameter 'mode' has a value that is not used";
    }
    return fmt::format("the parameter '{}' is not used", name);
}

}  // namespace

std::string refused_libvirt_uri(const std::string& uri) {
    if (uri == TEST_DRIVER_DEFAULT_URI) return {};
    auto colon = uri.find(':');
    // Without a colon the scheme is empty, which matches no driver and is refused further down.
    // "QEMU+SSH" is lowered first, giving driver "qemu" and transport "ssh".
    std::string scheme = lower(uri.substr(0, colon == std::string::npos ? 0 : colon));
    auto plus = scheme.find('+');
    std::string driver = scheme.substr(0, plus);
    std::string transport = plus == std::string::npos ? "" : scheme.substr(plus + 1);
    for (const char* t : {"ext", "ssh", "libssh", "libssh2"})
        if (transport == t) return fmt::format("the transport '{}' starts a local program and is not used", t);

    // The parameters, decoded as libvirt reads them.
    std::vector<std::pair<std::string, std::string>> params;
    std::string_view head(uri);
    if (auto query = uri.find('?'); query != std::string::npos) {
        head = head.substr(0, query);
        std::string_view rest(uri);
        rest.remove_prefix(query + 1);
        rest = rest.substr(0, rest.find('#'));
        while (!rest.empty()) {
            auto amp = rest.find_first_of("&;");
            // Splitting comes before decoding, so an encoded "%26" stays inside its value instead
            // of starting another parameter.
            std::string_view param = rest.substr(0, amp);
            auto eq = param.find('=');
            std::string name = lower(trim_view(unescape_query_part(param.substr(0, eq))));
            if (name == "command" || name == "netcat")
                return fmt::format("the parameter '{}' names a local program and is not used", name);
            // Empty pieces, as in "a=1&&b=2", are dropped. A name without '=' is kept with an
            // empty value, so a bare "mode" is still refused below.
            if (!param.empty())
                params.emplace_back(name, eq == std::string_view::npos ? "" : unescape_query_part(param.substr(eq + 1)));
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
    }
    if (uri.find('#') != std::string::npos) return "a local hypervisor's URI has no fragment";

    if (driver == "test")
        return fmt::format("the test driver reads the file its URI names; only {} is used", TEST_DRIVER_DEFAULT_URI);
    const LocalDriver* local = local_driver(driver);
    // The first colon may lie after the '?', beyond the end of head; the size test must come
    // before substr, which would throw out_of_range.
    if (!local || colon == std::string::npos || colon >= head.size() || head.substr(colon, 3) != "://")
        return "not the URI of a local hypervisor (qemu:///system, qemu:///session, qemu+unix:///system, ...)";
    if (!transport.empty() && transport != "unix")
        return fmt::format("the transport '{}' does not talk to a local daemon and is not used", transport);
    std::string_view rest = head.substr(colon + 3);
    if (rest.empty() || rest.front() != '/') return "a local hypervisor's URI names no host";
    if (!(rest == "/system" || (local->session && rest == "/session")))
        return fmt::format("the path of a local {} URI is /system{}", local->name, local->session ? " or /session" : "");
    for (const auto& [name, value] : params)
        if (std::string why = refused_parameter(name, value); !why.empty()) return why;
    return {};
}

}  // namespace qv::virt
