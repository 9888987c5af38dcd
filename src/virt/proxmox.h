#pragma once
// A Proxmox VE installation read through its HTTPS API with an API token:
// version, cluster quorum and membership, nodes, QEMU machines, LXC
// containers and storage pools. Read-only; nothing is kept between cycles.
#include "core/collector.h"
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace qv::virt {

inline constexpr const char* DEFAULT_PROXMOX_HOST = "localhost";
inline constexpr int64_t DEFAULT_PROXMOX_PORT = 8006;

struct ProxmoxOptions {
    std::string host = DEFAULT_PROXMOX_HOST;
    int64_t port = DEFAULT_PROXMOX_PORT;
    std::optional<std::string> token_id;
    std::optional<std::string> token_secret;
    bool verify_ssl = true;

    // From the `proxmox` group's configuration object. Fails (OptionError) on
    // an unknown member or a member of the wrong type; null keeps the default.
    static ProxmoxOptions from_json(const Json& options);
};

// A token id "user@realm!name": the user before the first "!", the token
// name up to the next "!" (or the end); no "!": the whole id and no name.
struct TokenId {
    std::string user;
    std::optional<std::string> token_name;
};
TokenId split_token_id(const std::string& token_id);

// GET requests on the API root /api2/json, each carrying the token as
// "Authorization: PVEAPIToken=USER!NAME=SECRET". get() returns the reply's
// `data` member and throws std::runtime_error for a failed exchange, a
// status other than 200 or a body that is not a JSON object.
class ProxmoxApi {
public:
    // Throws std::invalid_argument for a host that is not a plain host name
    // or address, a port outside 1..65535, a missing token name, or
    // credentials that cannot travel in a header. The secret is never part
    // of a message.
    ProxmoxApi(std::string host, int64_t port, std::string user, std::optional<std::string> token_name,
               std::string secret, bool verify_ssl, std::string ca_bundle = {});
    Json get(const std::string& path, const std::string& query = {}) const;

private:
    std::string base_url_;
    std::string authorization_;
    bool verify_ssl_;
    std::string ca_bundle_;
};

class ProxmoxCollector {
public:
    // Sets up the API client at once; `ca_bundle` names CA certificates to
    // trust instead of the system store (empty: the system store).
    explicit ProxmoxCollector(const ProxmoxOptions& options, std::string ca_bundle = {});
    bool has_client() const { return client_ != nullptr; }
    // The result object, or null without a client.
    Json collect();

private:
    void connect(const ProxmoxOptions& options);
    Json collect_cluster();
    void collect_nodes(Json& out);
    void collect_vms(Json& out);
    void collect_lxc(Json& out);
    void collect_storage(Json& out);
    // The node names of GET /nodes worth asking about.
    std::vector<std::string> node_names() const;

    std::string host_;
    int64_t port_;
    bool verify_ssl_;
    std::string ca_bundle_;
    std::unique_ptr<ProxmoxApi> client_;
};

Json proxmox_metrics(const ProxmoxOptions& options = {});

extern const CollectorDescriptor PROXMOX_COLLECTOR;

}  // namespace qv::virt
