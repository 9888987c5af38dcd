/*
 * Reads the state of a Proxmox VE host or cluster over its HTTPS API and returns it as one JSON
 * object. proxmox_metrics builds a ProxmoxCollector from the parsed options; its constructor
 * prepares a ProxmoxApi client, and collect() then fetches the version, cluster, nodes, virtual
 * machines, containers and storage through that client. ProxmoxApi::get reports failures by
 * throwing, and the collector catches them section by section and node by node, so one failure
 * costs only its own part of the result. Without a usable client the result is null. The
 * descriptor at the end ties the collector to its configuration key.
 */
#include "virt/proxmox.h"

#include <cctype>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/debug.h"
#include "core/options.h"
#include "net/http_client.h"
#include "net/url.h"

namespace qv::virt {
namespace {

constexpr double CONNECT_TIMEOUT = 5.0;
constexpr double REQUEST_TIMEOUT = 30.0;
constexpr std::size_t MAX_REPLY = 8u * 1024u * 1024u;
// Far more nodes than a Proxmox VE cluster can hold; each costs several
// requests per cycle, so a confused listing must not multiply them.
constexpr std::size_t MAX_NODES = 512;

// Whether a value is the number 1 or true.
bool equals_one(const Json* v) {
    if (!v) return false;
    // Both true and 1 (or 1.0) count, since a flag may arrive in either form. The text "1" does
    // not.
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() == 1.0;
    return false;
}

// The pointer refers into `object` and is valid only while that value lives unchanged. Anything
// but an object has no members, so callers need not check the type first.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The member, or the integer 0 when it is missing or not set.
Json or_zero(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v && is_set(*v) ? *v : Json(0);
}

// The member, or `fallback` when the key is missing (a null stays null).
Json or_default(const Json& object, const char* key, const Json& fallback) {
    const Json* v = member(object, key);
    return v ? *v : fallback;
}

bool has_control_or_space(const std::string& s) {
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and
    // count as control characters. 0x21 is the first character after the space.
    for (unsigned char c : s)
        if (c < 0x21 || c == 0x7f) return true;
    return false;
}

// dump() would put quotes around a string, so strings are taken directly: both 100 and "100" give
// the text 100.
std::string vmid_text(const Json& vmid) { return vmid.is_string() ? vmid.get<std::string>() : vmid.dump(); }

// Virtual machine and container records share one layout.
Json guest_record(const Json& entry, const std::string& node, const char* name_prefix) {
    // The key must exist, because operator[] on a const object does not add it. append_guests
    // drops entries without a vmid before calling.
    Json vmid = entry["vmid"];
    Json r = Json::object();
    r["vmid"] = vmid;
    // A guest with vmid 100 and no name becomes "vm-100" or "ct-100", depending on the prefix. A
    // name that is present but null stays null.
    r["name"] = or_default(entry, "name", Json(name_prefix + vmid_text(vmid)));
    r["node"] = node;
    r["status"] = or_default(entry, "status", "unknown");
    r["cpu_usage"] = or_zero(entry, "cpu");
    r["memory_used"] = or_zero(entry, "mem");
    r["memory_max"] = or_zero(entry, "maxmem");
    r["disk_read"] = or_zero(entry, "diskread");
    r["disk_write"] = or_zero(entry, "diskwrite");
    r["net_in"] = or_zero(entry, "netin");
    r["net_out"] = or_zero(entry, "netout");
    r["uptime"] = or_zero(entry, "uptime");
    return r;
}

int count_running(const Json& entries) {
    int n = 0;
    // Unlike as_list, a reply that is no list counts as zero here, so a node keeps its record even
    // when its guests cannot be counted.
    if (!entries.is_array()) return 0;
    for (const auto& e : entries) {
        const Json* status = member(e, "status");
        if (status && status->is_string() && status->get<std::string>() == "running") ++n;
    }
    return n;
}

// Turns a reply of the wrong shape, including the null that get() gives when "data" is missing,
// into an exception for the caller's handler. The list is returned by value, so a range-for
// directly over the call keeps it alive for the whole loop.
Json as_list(Json data, const char* what) {
    if (!data.is_array()) throw std::runtime_error(fmt::format("{} is not a list but {}", what, data.type_name()));
    return data;
}

// Keeps an exception inside its section: it is logged under `label` and the caller goes on with
// the next one. What the section stored before throwing stays.
void guarded(const char* label, const std::function<void()>& section) {
    try {
        section();
    } catch (const std::exception& e) {
        log(fmt::format("{}: {}", label, e.what()), LogLevel::error);
    }
}

}  // namespace

ProxmoxOptions ProxmoxOptions::from_json(const Json& options) {
    static constexpr const char* NAME = "proxmox_metrics";
    // Misspelt option names are rejected before any value is read. After that, a missing or null
    // option leaves the default of its field in place.
    reject_unknown_options(options, {"host", "port", "token_id", "token_secret", "verify_ssl"}, NAME);
    ProxmoxOptions out;
    if (!options.is_object()) return out;
    // Only builds the exception; the caller throws it. The message names the type of the value and
    // not the value itself, so a token secret never ends up in it.
    auto wrong = [](const char* key, const char* want, const Json& v) {
        return OptionError(fmt::format("{}() option '{}' must be {}, not {}", NAME, key, want, v.type_name()));
    };
    auto text = [&](const char* key) -> std::optional<std::string> {
        const Json* v = member(options, key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) throw wrong(key, "a text", *v);
        // An empty text passes here. connect() treats an empty token id or secret as missing, and
        // ProxmoxApi refuses an empty host.
        return v->get<std::string>();
    };
    if (auto host = text("host")) out.host = *host;
    out.token_id = text("token_id");
    out.token_secret = text("token_secret");
    if (const Json* port = member(options, "port"); port && !port->is_null()) {
        // Only the type is judged here; the range 1 to 65535 is checked by the ProxmoxApi
        // constructor.
        if (port->is_number_integer()) {
            out.port = port->get<int64_t>();
        } else if (port->is_number_float() && port->get<double>() == static_cast<double>(static_cast<int64_t>(port->get<double>()))) {
            out.port = static_cast<int64_t>(port->get<double>());
        } else {
            throw wrong("port", "a whole number", *port);
        }
    }
    if (const Json* verify = member(options, "verify_ssl"); verify && !verify->is_null()) {
        // Numbers and texts such as 0 or "false" are refused rather than converted, so certificate
        // checking is not switched by a value of another type.
        if (!verify->is_boolean()) throw wrong("verify_ssl", "true or false", *verify);
        out.verify_ssl = verify->get<bool>();
    }
    return out;
}

// Splits at the first '!': "root@pam!mon" gives the user "root@pam" and the token name "mon". The
// name ends at a second '!', so "a!b!c" gives "a" and "b". Without any '!' there is no name, which
// the ProxmoxApi constructor refuses.
TokenId split_token_id(const std::string& token_id) {
    auto bang = token_id.find('!');
    if (bang == std::string::npos) return {token_id, std::nullopt};
    auto next = token_id.find('!', bang + 1);
    return {token_id.substr(0, bang),
            token_id.substr(bang + 1, next == std::string::npos ? std::string::npos : next - bang - 1)};
}

// ---------------------------------------------------------------------------
// API client

ProxmoxApi::ProxmoxApi(std::string host, int64_t port, std::string user, std::optional<std::string> token_name,
                       std::string secret, bool verify_ssl, std::string ca_bundle)
    : verify_ssl_(verify_ssl), ca_bundle_(std::move(ca_bundle)) {
    // The host is pasted into the URL, where any of these characters could end the host part or
    // change its meaning. Brackets are refused as well, so an IPv6 address must be given bare.
    if (host.empty() || has_control_or_space(host) || host.find_first_of("/?#@[]\\") != std::string::npos)
        throw std::invalid_argument("host must be a plain host name or address");
    if (port < 1 || port > 65535) throw std::invalid_argument(fmt::format("port {} is out of range", port));
    // This test has to come before the next one, which dereferences token_name.
    if (!token_name || token_name->empty())
        throw std::invalid_argument("the token id names no token (expected user@realm!tokenname)");
    // These three become one header value, in which a line break would start another header.
    if (has_control_or_space(user) || has_control_or_space(*token_name) || has_control_or_space(secret))
        throw std::invalid_argument("the token id or secret holds spaces or control characters");
    bool v6 = host.find(':') != std::string::npos;
    base_url_ = fmt::format("https://{}{}{}:{}/api2/json", v6 ? "[" : "", host, v6 ? "]" : "", port);
    authorization_ = fmt::format("PVEAPIToken={}!{}={}", user, *token_name, secret);
}

// Sends one GET and returns the "data" member of the reply. Transport errors, any status but 200,
// invalid JSON and a reply that is no object all throw. `path` starts with a slash, and `query`
// comes without its '?'.
Json ProxmoxApi::get(const std::string& path, const std::string& query) const {
    net::HttpRequest request;
    request.url = base_url_ + path + (query.empty() ? "" : "?" + query);
    request.headers = {{"Authorization", authorization_}, {"Accept", "application/json"}};
    request.timeout = CONNECT_TIMEOUT;
    request.total_timeout = REQUEST_TIMEOUT;
    request.max_reply = MAX_REPLY;
    request.verify_tls = verify_ssl_;
    request.ca_bundle = ca_bundle_;
    net::HttpResponse reply = net::http_request(request);
    if (!reply.ok) throw std::runtime_error(reply.error);
    if (reply.status != 200) throw std::runtime_error(fmt::format("HTTP {} for GET {}", reply.status, path));
    Json body;
    try {
        body = parse_json(reply.body);
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("GET {}: the reply is not valid JSON ({})", path, e.what()));
    }
    if (!body.is_object()) throw std::runtime_error(fmt::format("GET {}: the reply is not a JSON object", path));
    auto data = body.find("data");
    // A missing "data" gives null, which callers must check for. Moving out of it is fine because
    // body is local and ends here.
    return data == body.end() ? Json() : std::move(*data);
}

// ---------------------------------------------------------------------------
// Collector

ProxmoxCollector::ProxmoxCollector(const ProxmoxOptions& options, std::string ca_bundle)
    : host_(options.host), port_(options.port), verify_ssl_(options.verify_ssl), ca_bundle_(std::move(ca_bundle)) {
    // Must run in the body, after the initialisers: connect() reads host_, port_, verify_ssl_ and
    // ca_bundle_.
    connect(options);
}

void ProxmoxCollector::connect(const ProxmoxOptions& options) {
    const std::string id = options.token_id.value_or("");
    const std::string secret = options.token_secret.value_or("");
    if (id.empty() || secret.empty()) {
        log("No valid authentication credentials provided for Proxmox", LogLevel::error);
        return;
    }
    try {
        TokenId token = split_token_id(id);
        // Building the client checks its arguments but sends no request. An unreachable host or a
        // rejected token first shows in the requests of collect().
        client_ = std::make_unique<ProxmoxApi>(host_, port_, token.user, token.token_name, secret, verify_ssl_, ca_bundle_);
        log(fmt::format("Connected to Proxmox at {}:{} using API token", host_, port_), LogLevel::debug);
    } catch (const std::exception& e) {
        log(fmt::format("Failed to connect to Proxmox at {}:{}: {}", host_, port_, e.what()), LogLevel::error);
        client_.reset();
    }
}

// Throws when the listing fails or is no list; each_node turns that into a log line. Entries
// without a non-empty text name are skipped and do not count towards the limit.
std::vector<std::string> ProxmoxCollector::node_names() const {
    std::vector<std::string> names;
    for (const auto& node : as_list(client_->get("/nodes"), "the node listing")) {
        const Json* name = member(node, "node");
        if (!name || !name->is_string() || name->get<std::string>().empty()) continue;
        if (names.size() == MAX_NODES) break;
        names.push_back(name->get<std::string>());
    }
    return names;
}

Json ProxmoxCollector::collect() {
    if (!client_) return nullptr;
    Json out = Json::object();
    // Every key is set before the first request, so a section that fails still appears in the
    // result, as null or as an empty list.
    out["version"] = nullptr;
    out["cluster"] = nullptr;
    out["nodes"] = Json::array();
    out["vms"] = Json::array();
    out["lxc"] = Json::array();
    out["storage"] = Json::array();

    try {
        Json data = client_->get("/version");
        if (!data.is_object()) throw std::runtime_error("the version reply is not an object");
        Json version = or_default(data, "version", "unknown");
        log(fmt::format("Proxmox version: {}", version.is_string() ? version.get<std::string>() : version.dump()), LogLevel::debug);
        out["version"] = std::move(version);
    } catch (const std::exception& e) {
        log(fmt::format("Error getting Proxmox version: {}", e.what()), LogLevel::error);
    }
    guarded("Error collecting cluster metrics", [&] { out["cluster"] = collect_cluster(); });
    // The list sections append straight into the result, so records gathered before a failure are
    // kept.
    guarded("Error collecting node metrics", [&] { collect_nodes(out["nodes"]); });
    guarded("Error collecting VM metrics", [&] { collect_vms(out["vms"]); });
    guarded("Error collecting LXC metrics", [&] { collect_lxc(out["lxc"]); });
    guarded("Error collecting storage metrics", [&] { collect_storage(out["storage"]); });
    return out;
}

// Returns null when the status cannot be read, logged at debug level only, and also when the reply
// has no entry of type "cluster".
Json ProxmoxCollector::collect_cluster() {
    Json items;
    try {
        items = as_list(client_->get("/cluster/status"), "the cluster status");
    } catch (const std::exception& e) {
        log(fmt::format("Error getting cluster status: {}", e.what()), LogLevel::debug);
        return nullptr;
    }
    Json cluster;
    int nodes = 0, online = 0;
    for (const auto& item : items) {
        const Json* type = member(item, "type");
        if (!type || !type->is_string()) continue;
        if (*type == "cluster") {
            cluster = Json::object();
            cluster["name"] = or_default(item, "name", nullptr);
            cluster["quorate"] = equals_one(member(item, "quorate"));
        } else if (*type == "node") {
            ++nodes;
            if (equals_one(member(item, "online"))) ++online;
        }
    }
    // The counts are added after the loop because node entries may come before the cluster entry.
    // One cluster entry and three nodes, two of them online, give nodes 3 and nodes_online 2.
    if (cluster.is_null()) return nullptr;
    cluster["nodes"] = nodes;
    cluster["nodes_online"] = online;
    return cluster;
}

// Walks the listing itself instead of using each_node, because each record takes its status, cpu
// and memory figures from the listing entry, and node_names() passes on only the names.
void ProxmoxCollector::collect_nodes(Json& out) {
    try {
        std::size_t seen = 0;
        for (const auto& node : as_list(client_->get("/nodes"), "the node listing")) {
            const Json* name_value = member(node, "node");
            if (!name_value || !name_value->is_string() || name_value->get<std::string>().empty()) continue;
            // Counts usable names only: the 512th is still asked, the 513th ends the loop.
            if (++seen > MAX_NODES) break;
            const std::string name = name_value->get<std::string>();
            const std::string base = "/nodes/" + net::path_segment(name);
            try {
                // A failed status request drops the whole node from the result, with a log line,
                // and the loop goes on with the next node.
                Json status = client_->get(base + "/status");
                if (!status.is_object()) throw std::runtime_error("the node status is not an object");
                int vms_running = 0, lxc_running = 0;
                // The two counts are optional and fetched separately: a failure leaves that count
                // at 0, writes no log line and does not touch the other.
                try {
                    vms_running = count_running(client_->get(base + "/qemu"));
                } catch (const std::exception&) {
                }
                try {
                    lxc_running = count_running(client_->get(base + "/lxc"));
                } catch (const std::exception&) {
                }
                Json r = Json::object();
                r["name"] = name;
                r["status"] = or_default(node, "status", "unknown");
                r["cpu_usage"] = or_zero(node, "cpu");
                r["memory_used"] = or_zero(node, "mem");
                r["memory_total"] = or_zero(node, "maxmem");
                // Uptime is the one figure taken from the status reply; the other usage figures
                // come from the listing.
                r["uptime"] = or_zero(status, "uptime");
                r["vms_running"] = vms_running;
                r["lxc_running"] = lxc_running;
                out.push_back(std::move(r));
            } catch (const std::exception& e) {
                log(fmt::format("Error getting status for node {}: {}", name, e.what()), LogLevel::error);
            }
        }
    } catch (const std::exception& e) {
        log(fmt::format("Error listing nodes: {}", e.what()), LogLevel::error);
    }
}

namespace {

// The common walk of the per-node sections: list the nodes, then ask each
// one; a failed listing and a failed node each log their own line.
void each_node(const std::function<std::vector<std::string>()>& list_nodes, const char* listing_error,
               const char* node_error, const std::function<void(const std::string&, const std::string&)>& visit) {
    std::vector<std::string> nodes;
    try {
        nodes = list_nodes();
    } catch (const std::exception& e) {
        // Both message texts are chosen at run time, so the compiler cannot check them.
        // listing_error takes one placeholder, the reason; node_error takes two, the node and then
        // the reason.
        log(fmt::format(fmt::runtime(listing_error), e.what()), LogLevel::error);
        return;
    }
    for (const auto& node : nodes) {
        try {
            visit(node, "/nodes/" + net::path_segment(node));
        } catch (const std::exception& e) {
            log(fmt::format(fmt::runtime(node_error), node, e.what()), LogLevel::error);
        }
    }
}

// `entries` must already be a list, which callers ensure with as_list.
void append_guests(const Json& entries, const std::string& node, const char* name_prefix, Json& out) {
    for (const auto& entry : entries) {
        const Json* vmid = member(entry, "vmid");
        if (!vmid || vmid->is_null()) continue;
        out.push_back(guest_record(entry, node, name_prefix));
    }
}

}  // namespace

void ProxmoxCollector::collect_vms(Json& out) {
    // The callbacks capture `out` by reference, which holds because each_node runs them before it
    // returns.
    each_node([this] { return node_names(); }, "Error listing VMs: {}", "Error getting VMs for node {}: {}",
              [&](const std::string& node, const std::string& base) {
                  append_guests(as_list(client_->get(base + "/qemu", "full=1"), "the VM list"), node, "vm-", out);
              });
}

void ProxmoxCollector::collect_lxc(Json& out) {
    each_node([this] { return node_names(); }, "Error listing LXC containers: {}",
              "Error getting LXC containers for node {}: {}", [&](const std::string& node, const std::string& base) {
                  append_guests(as_list(client_->get(base + "/lxc"), "the container list"), node, "ct-", out);
              });
}

void ProxmoxCollector::collect_storage(Json& out) {
    each_node([this] { return node_names(); }, "Error listing storage: {}", "Error getting storage for node {}: {}",
              [&](const std::string& node, const std::string& base) {
                  for (const auto& entry : as_list(client_->get(base + "/storage"), "the storage list")) {
                      const Json* name = member(entry, "storage");
                      // An entry without a name could not be told apart from others, so it is
                      // skipped. Nothing is merged: a storage that several nodes list gives one
                      // record for each of them.
                      if (!name || !is_set(*name)) continue;
                      Json r = Json::object();
                      r["name"] = *name;
                      r["node"] = node;
                      r["type"] = or_default(entry, "type", "unknown");
                      r["total"] = or_zero(entry, "total");
                      r["used"] = or_zero(entry, "used");
                      r["available"] = or_zero(entry, "avail");
                      // Always a boolean in the result: a missing flag reads as false.
                      r["active"] = equals_one(member(entry, "active"));
                      out.push_back(std::move(r));
                  }
              });
}

Json proxmox_metrics(const ProxmoxOptions& options) {
    try {
        // A new collector is built for each call, so nothing carries over from one cycle to the
        // next. With missing credentials or a refused host, collect() returns null.
        ProxmoxCollector collector(options);
        return collector.collect();
    } catch (const std::exception& e) {
        log(fmt::format("Error collecting Proxmox metrics: {}", e.what()), LogLevel::error);
        return nullptr;
    }
}

}  // namespace qv::virt

// --- descriptor ------------------------------------------------------------------
namespace qv::virt {
namespace {
// Designated initialisers must follow the order in which the members are declared, here and in the
// descriptor below, or the code does not compile.
constexpr Capability PROXMOX{
    .name = "proxmox",
    .rank = 190,
    .section = BannerSection::services,
    .hint = "requires Proxmox VE host",
    .posix = CapabilityCheck::dir_or_program("/etc/pve", "pvesh"),
    .windows = CapabilityCheck::absent(),
    .package = "a Proxmox VE host",
};
}  // namespace

// The row binds the options type and the function as template arguments, so a change to the
// signature of proxmox_metrics shows up at this line. `gate` stores the address of PROXMOX, which
// stays valid because that constant has static storage.
const CollectorDescriptor PROXMOX_COLLECTOR{
    .config_key = "proxmox",
    .rows = {{"proxmox", "proxmox_metrics", call_with<ProxmoxOptions, proxmox_metrics>, true}},
    .gate = &PROXMOX,
    .systems = Systems::posix,
    .configured_targets = true,
};
}  // namespace qv::virt
