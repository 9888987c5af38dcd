#pragma once
// Docker containers over the Engine API: identity, image, CPU and memory use
// and the daemon's block-I/O, process, throttling and network statistics.
// CPU percentages come from the difference to the sample taken of the same
// container one cycle earlier, so a container is reported from the second
// cycle in which it is listed. Whatever the daemon sends, a cycle stays
// bounded: in time (DOCKER_RUN_SECONDS, the agent's exit request), in the
// containers it reads, in the bytes of each record and of all of them, and
// in the counters remembered; numbers out of int64's range give null.
#include "core/collector.h"
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/env.h"
#include "core/json.h"
#include "net/http_client.h"

namespace qv::services {

namespace detail {
// "unix://" followed by `path`, as a null-terminated array built at compile
// time.
template <std::size_t N>
constexpr std::array<char, N + 7> unix_url(const char (&path)[N]) {
    constexpr char scheme[] = "unix://";
    std::array<char, N + 7> out{};
    for (std::size_t i = 0; i < 7; ++i) out[i] = scheme[i];
    for (std::size_t i = 0; i < N; ++i) out[7 + i] = path[i];
    return out;
}
inline constexpr char DOCKER_SOCKET_PATH[] = "/var/run/docker.sock";
inline constexpr auto DOCKER_SOCKET_URL = unix_url(DOCKER_SOCKET_PATH);
}  // namespace detail

// The Engine API's local socket on Linux.
inline constexpr const char* DOCKER_SOCKET_PATH = detail::DOCKER_SOCKET_PATH;
// The daemon's address when neither the configuration nor DOCKER_HOST names
// one: "unix://" and DOCKER_SOCKET_PATH, or the engine's named pipe in a
// Windows build.
inline constexpr const char* DEFAULT_DOCKER_HOST =
    OS_FAMILY == "windows" ? "npipe:////./pipe/docker_engine" : detail::DOCKER_SOCKET_URL.data();
// A container not listed for this long is forgotten.
inline constexpr double DOCKER_FORGET_AFTER = 3600.0;
inline constexpr double DOCKER_TIMEOUT = 10.0;
inline constexpr std::size_t DOCKER_MAX_REPLY = 8u * 1024u * 1024u;
// The whole collection of one cycle (connecting, listing, every sample and
// image) ends by this many seconds, earlier on the agent's exit request; the
// containers not read by then are left out of the cycle.
inline constexpr double DOCKER_RUN_SECONDS = 120.0;
// Containers read per cycle: the first ones of the listing, a warning line
// when the daemon lists more.
inline constexpr std::size_t DOCKER_MAX_CONTAINERS = 250;
// Containers whose counters are remembered between cycles, at most: past it
// the ones listed longest ago are forgotten first (one warning line).
inline constexpr std::size_t DOCKER_MAX_REMEMBERED = 4 * DOCKER_MAX_CONTAINERS;
// A container id longer than this is not a Docker id: the listing is refused.
inline constexpr std::size_t DOCKER_MAX_ID_BYTES = 128;
// Serialized bytes of one container record, at most: the objects passed
// through from the daemon (largest first) are left empty to fit, and a record
// that still does not fit is left out.
inline constexpr std::size_t DOCKER_MAX_RECORD_BYTES = 128u * 1024u;
// Serialized bytes of the whole `containers` object, at most: the records
// that do not fit are left out.
inline constexpr std::size_t DOCKER_MAX_CONTAINERS_BYTES = 2u * 1024u * 1024u;
// Bytes of a daemon's text quoted in a log line.
inline constexpr std::size_t DOCKER_LOGGED_TEXT_BYTES = 512;

struct DockerOptions {
    // The daemon's address (unix://PATH, npipe:////./pipe/NAME on Windows,
    // tcp://HOST:PORT, http:// or https://); empty: DOCKER_HOST, else the
    // local socket (the engine's pipe on Windows).
    std::string socket_url;

    // From the `docker` group's configuration object; fails (OptionError) on
    // an unknown member or a member that is not a text.
    static DockerOptions from_json(const Json& options);
};

// A client of the Engine API at one address: TCP (`base_url` alone), a unix
// socket, or the engine's named pipe on Windows ("\\.\pipe\docker_engine").
class DockerClient {
public:
    DockerClient(std::string base_url, std::string unix_socket, std::string named_pipe = {})
        : base_url_(std::move(base_url)), unix_socket_(std::move(unix_socket)), named_pipe_(std::move(named_pipe)) {}
    // GET of an API path; the parsed JSON body of a 2xx reply. Throws with
    // the daemon's message (or the transport's) otherwise.
    Json get(const std::string& path) const;

private:
    std::string base_url_;
    std::string unix_socket_;
    std::string named_pipe_;
};

// A client for `socket_url` (empty: from the environment); throws when the
// address is not understood or the daemon does not answer.
std::unique_ptr<DockerClient> get_docker_client(const std::string& socket_url);

namespace detail {
// The pipe path of an "npipe://" address in Docker's form, slashes for
// backslashes ("npipe:////./pipe/docker_engine" is "\\.\pipe\docker_engine");
// throws std::invalid_argument for anything that does not name a pipe.
std::string named_pipe_path(const std::string& url);
}  // namespace detail

// The counters of one statistics sample that the CPU formulas need. A CPU
// counter that is absent (or not a number) reads as 0; one that is a number
// outside int64 is nullopt, and so are the percentages computed from it.
struct CpuCounters {
    std::optional<int64_t> total_usage = 0;
    std::optional<int64_t> usage_in_kernelmode = 0;
    std::optional<int64_t> usage_in_usermode = 0;
    // Whether the sample has a system counter (a number) at all; its value
    // when that fits int64.
    bool has_system_cpu_usage = false;
    std::optional<int64_t> system_cpu_usage;

    // From a statistics sample.
    static CpuCounters from_sample(const Json& sample);
};

enum class CpuKey { total_usage, usage_in_kernelmode, usage_in_usermode };

namespace detail {
// CPU percentage of the whole host between two samples, of the counter `key`;
// throws when either lacks the system counter; nullopt when a counter is out
// of range or a difference does not fit int64.
std::optional<double> cpu_usage_percent(const CpuCounters& current, const CpuCounters& previous, CpuKey key);
}  // namespace detail

// The same for total_usage.
std::optional<double> calculate_cpu_percent(const CpuCounters& current, const CpuCounters& previous);
// Memory use in bytes; throws when the sample lacks the members; nullopt
// when a counter is out of int64's range or the difference does not fit.
std::optional<int64_t> calculate_memory_usage(const Json& sample);
// Its share of the limit; throws for a limit of 0; nullopt with the usage.
std::optional<double> calculate_memory_percent(const Json& sample);

namespace detail {
// The four image keys from an image's inspect reply (null: no image).
Json image_metadata(const Json& image);

// The container record (without `networks`) from a listing entry, its
// image, the current sample and the previous counters.
Json container_record(const Json& container, const Json& image, const Json& sample, const CpuCounters& previous);

// Replaces each object of the sample that a record passes through
// (blkio_stats, pids_stats, throttling_data of cpu_stats, networks) by an
// empty object when its serialized size exceeds `limit`, before the record
// copies it; the record keys of those replaced are appended to `emptied`.
void trim_sample(Json& sample, std::size_t limit, std::vector<std::string>& emptied);

// Empties the passed-through members of a record (objects from the daemon,
// the image's tag and digest lists; `networks` is removed), largest first,
// until its serialized size is at most `limit`; the keys emptied are
// appended to `emptied`. False when the record is still larger.
bool fit_record(Json& record, std::size_t limit, std::vector<std::string>& emptied);
}  // namespace detail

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
    // Forgets the containers listed longest ago beyond DOCKER_MAX_REMEMBERED.
    void forget_beyond_ceiling();

    const Clock& clock_;
    std::map<std::string, Previous> previous_stats_;
    bool warned_listing_ = false;  // more containers listed than are read
    bool warned_ceiling_ = false;  // counters forgotten at the ceiling
};

// The `docker` value: {"containers": {...}}, through the process-wide collector.
Json docker_metrics(const DockerOptions& options = {});

extern const CollectorDescriptor DOCKER_COLLECTOR;

}  // namespace qv::services
