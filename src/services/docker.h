#pragma once
// Docker containers over the Engine API: identity, image, CPU and memory use
// and the daemon's block-I/O, process, throttling and network statistics.
// CPU percentages come from the difference to the sample taken of the same
// container one cycle earlier, so a container is reported from the second
// cycle in which it is listed.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "net/http_client.h"

namespace qv {

inline constexpr const char* DEFAULT_DOCKER_HOST = "unix:///var/run/docker.sock";
// A container not listed for this long is forgotten.
inline constexpr double DOCKER_FORGET_AFTER = 3600.0;
inline constexpr double DOCKER_TIMEOUT = 10.0;
inline constexpr std::size_t DOCKER_MAX_REPLY = 8u * 1024u * 1024u;

struct DockerOptions {
    // The daemon's address (unix://PATH, tcp://HOST:PORT, http:// or
    // https://); empty: DOCKER_HOST, else the local socket.
    std::string socket_url;

    // From the `docker` group's configuration object; fails (OptionError) on
    // an unknown member or a member that is not a text.
    static DockerOptions from_json(const Json& options);
};

// A client of the Engine API at one address.
class DockerClient {
public:
    DockerClient(std::string base_url, std::string unix_socket)
        : base_url_(std::move(base_url)), unix_socket_(std::move(unix_socket)) {}
    // GET of an API path; the parsed JSON body of a 2xx reply. Throws with
    // the daemon's message (or the transport's) otherwise.
    Json get(const std::string& path) const;

private:
    std::string base_url_;
    std::string unix_socket_;
};

// A client for `socket_url` (empty: from the environment); throws when the
// address is not understood or the daemon does not answer.
std::unique_ptr<DockerClient> get_docker_client(const std::string& socket_url);

// The counters of one statistics sample that the CPU formulas need.
struct CpuCounters {
    int64_t total_usage = 0;
    int64_t usage_in_kernelmode = 0;
    int64_t usage_in_usermode = 0;
    std::optional<int64_t> system_cpu_usage;

    // From a statistics sample (absent CPU counters read as 0).
    static CpuCounters from_sample(const Json& sample);
};

enum class CpuKey { total_usage, usage_in_kernelmode, usage_in_usermode };

// CPU percentage of the whole host between two samples; throws when either
// lacks the system counter.
double _cpu_usage_percent(const CpuCounters& current, const CpuCounters& previous, CpuKey key);
double calculate_cpu_percent(const CpuCounters& current, const CpuCounters& previous);
int64_t calculate_memory_usage(const Json& sample);
double calculate_memory_percent(const Json& sample);

// The four image keys from an image's inspect reply (null: no image).
Json _image_metadata(const Json& image);

// The container record (without `networks`) from a listing entry, its
// image, the current sample and the previous counters.
Json _container_record(const Json& container, const Json& image, const Json& sample, const CpuCounters& previous);

class DockerCollector {
public:
    explicit DockerCollector(const Clock& clock = system_clock()) : clock_(clock) {}

    // The `containers` object.
    Json docker_containers(const std::string& socket_url);

    // Containers whose counters are remembered.
    std::size_t remembered() const { return previous_stats_.size(); }

private:
    struct Previous {
        CpuCounters counters;
        double last_listed = 0.0;  // monotonic seconds
    };
    const Clock& clock_;
    std::map<std::string, Previous> previous_stats_;
};

// The `docker` value: {"containers": {...}}, through the process-wide collector.
Json docker_metrics(const DockerOptions& options = {});

}  // namespace qv
