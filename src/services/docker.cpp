#include "services/docker.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "core/deadline.h"
#include "core/debug.h"
#include "core/env.h"
#include "core/options.h"
#include "core/text.h"
#include "net/url.h"
#include "services/common.h"

namespace qv::services {
namespace {

// A counter of a statistics object: 0 when absent or not a number, nullopt
// when it is a number outside int64.
std::optional<int64_t> counter_or_zero(const Json& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    return checked_int64(*it);
}

// The member, or `fallback` when the object does not have it.
Json member_or(const Json& object, const char* key, Json fallback) {
    auto it = object.find(key);
    return it == object.end() ? std::move(fallback) : *it;
}

std::string daemon_message(const net::HttpResponse& reply) {
    try {
        Json body = parse_json(reply.body);
        if (body.is_object() && body.contains("message") && body["message"].is_string())
            return body["message"].get<std::string>();
    } catch (const std::exception&) {
    }
    return reply.body.substr(0, 200);
}

// A text from the daemon or the transport made fit for a log line, without
// the address's secrets.
std::string logged(std::string_view text, const std::vector<std::string>& secrets) {
    return log_safe(utf8_replace_invalid(redact(std::string(text), secrets)), DOCKER_LOGGED_TEXT_BYTES);
}

std::string docker_host() {
    if (auto env = get_env("DOCKER_HOST"); env && !env->empty()) return *env;
    return DEFAULT_DOCKER_HOST;
}

// The id of a listing entry; throws for anything that cannot be a Docker id.
std::string container_id(const Json& container) {
    const std::string id = container.at("Id").get<std::string>();
    if (id.empty() || id.size() > DOCKER_MAX_ID_BYTES)
        throw std::runtime_error("the container listing holds an id of " + std::to_string(id.size()) + " bytes");
    return id;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

DockerCollector& process_collector() {
    static DockerCollector collector;
    return collector;
}

}  // namespace

DockerOptions DockerOptions::from_json(const Json& options) {
    reject_unknown_options(options, {"socket_url"}, "docker_metrics");
    DockerOptions out;
    read_text_option(options, "socket_url", "docker_metrics", out.socket_url);
    return out;
}

Json DockerClient::get(const std::string& path) const {
    if (should_stop()) throw std::runtime_error("no time left for the Docker daemon");
    net::HttpRequest request;
    request.url = base_url_ + path;
    request.unix_socket = unix_socket_;
    request.named_pipe = named_pipe_;
    request.timeout = bounded_wait(DOCKER_TIMEOUT);
    request.total_timeout = bounded_wait(3 * DOCKER_TIMEOUT);
    request.max_reply = DOCKER_MAX_REPLY;
    auto reply = net::http_request(request);
    if (!reply.ok) throw std::runtime_error(reply.error);
    if (reply.status < 200 || reply.status > 299)
        throw std::runtime_error(std::to_string(reply.status) + " from the Docker daemon: " + daemon_message(reply));
    return parse_json(reply.body);
}

std::string detail::named_pipe_path(const std::string& url) {
    if (url.rfind("npipe://", 0) != 0) throw std::invalid_argument("not a named pipe address: " + url);
    std::string path = url.substr(8);
    std::replace(path.begin(), path.end(), '/', '\\');
    // \\server\pipe\name, the server "." for this machine.
    const auto server_end = path.find('\\', 2);
    if (path.rfind("\\\\", 0) != 0 || server_end == std::string::npos || server_end == 2 ||
        path.compare(server_end, 6, "\\pipe\\") != 0 || path.size() == server_end + 6)
        throw std::invalid_argument("no pipe name in " + url);
    return path;
}

std::unique_ptr<DockerClient> get_docker_client(const std::string& socket_url) {
    std::string url = socket_url.empty() ? docker_host() : socket_url;
    std::unique_ptr<DockerClient> client;
    auto starts = [&](const char* prefix) { return url.rfind(prefix, 0) == 0; };
    auto base = [](std::string u) {
        while (!u.empty() && u.back() == '/') u.pop_back();
        return u;
    };
    if (starts("unix://")) {
        std::string path = url.substr(7);
        if (path.empty()) throw std::invalid_argument("no socket path in " + url);
        client = std::make_unique<DockerClient>("http://localhost", path);
    } else if (starts("npipe://")) {
        client = std::make_unique<DockerClient>("http://localhost", "", detail::named_pipe_path(url));
    } else if (!url.empty() && url.front() == '/') {
        client = std::make_unique<DockerClient>("http://localhost", url);
    } else if (starts("tcp://")) {
        client = std::make_unique<DockerClient>(base("http://" + url.substr(6)), "");
    } else if (starts("http://") || starts("https://")) {
        client = std::make_unique<DockerClient>(base(url), "");
    } else {
        throw std::invalid_argument("unsupported Docker daemon address: " + url);
    }
    client->get("/version");
    return client;
}

CpuCounters CpuCounters::from_sample(const Json& sample) {
    CpuCounters c;
    const Json* cpu_stats = sample.is_object() && sample.contains("cpu_stats") ? &sample["cpu_stats"] : nullptr;
    if (!cpu_stats || !cpu_stats->is_object()) return c;
    if (auto it = cpu_stats->find("cpu_usage"); it != cpu_stats->end()) {
        c.total_usage = counter_or_zero(*it, "total_usage");
        c.usage_in_kernelmode = counter_or_zero(*it, "usage_in_kernelmode");
        c.usage_in_usermode = counter_or_zero(*it, "usage_in_usermode");
    }
    if (auto it = cpu_stats->find("system_cpu_usage"); it != cpu_stats->end() && it->is_number()) {
        c.has_system_cpu_usage = true;
        c.system_cpu_usage = checked_int64(*it);
    }
    return c;
}

std::optional<double> detail::cpu_usage_percent(const CpuCounters& current, const CpuCounters& previous, CpuKey key) {
    auto pick = [key](const CpuCounters& c) {
        switch (key) {
            case CpuKey::usage_in_kernelmode: return c.usage_in_kernelmode;
            case CpuKey::usage_in_usermode: return c.usage_in_usermode;
            case CpuKey::total_usage: break;
        }
        return c.total_usage;
    };
    if (!current.has_system_cpu_usage || !previous.has_system_cpu_usage)
        throw std::runtime_error("a statistics sample has no system_cpu_usage");
    const auto now = pick(current), before = pick(previous);
    if (!now || !before || !current.system_cpu_usage || !previous.system_cpu_usage) return std::nullopt;
    const auto cpu = checked_difference(*now, *before);
    const auto system = checked_difference(*current.system_cpu_usage, *previous.system_cpu_usage);
    if (!cpu || !system) return std::nullopt;
    if (*system > 0 && *cpu > 0) return static_cast<double>(*cpu) / static_cast<double>(*system) * 100.0;
    return 0.0;
}

std::optional<double> calculate_cpu_percent(const CpuCounters& current, const CpuCounters& previous) {
    return detail::cpu_usage_percent(current, previous, CpuKey::total_usage);
}

std::optional<int64_t> calculate_memory_usage(const Json& sample) {
    const Json& memory = sample.at("memory_stats");
    const Json& stats = memory.at("stats");
    const Json& usage_value = memory.at("usage");
    if (!usage_value.is_number()) throw std::runtime_error("memory usage is not a number");
    const auto usage = checked_int64(usage_value);
    if (!usage) return std::nullopt;
    for (const char* key : {"total_inactive_file", "inactive_file"}) {
        if (!stats.is_object()) break;
        auto it = stats.find(key);
        if (it == stats.end() || !it->is_number()) continue;
        const auto inactive = checked_int64(*it);
        if (!inactive) return std::nullopt;
        if (*inactive != 0) return checked_difference(*usage, *inactive);
    }
    return usage;
}

std::optional<double> calculate_memory_percent(const Json& sample) {
    const double limit = sample.at("memory_stats").at("limit").get<double>();
    if (limit == 0) throw std::runtime_error("memory limit is 0");
    const auto usage = calculate_memory_usage(sample);
    if (!usage) return std::nullopt;
    return static_cast<double>(*usage) / limit * 100.0;
}

Json detail::image_metadata(const Json& image) {
    Json out = Json::object();
    if (image.is_null()) {
        out["image"] = nullptr;
        out["image_id"] = nullptr;
        out["image_tags"] = Json::array();
        out["image_repo_digests"] = Json::array();
        return out;
    }
    const std::string id = image.at("Id").get<std::string>();
    Json tags = Json::array();
    if (auto it = image.find("RepoTags"); it != image.end() && it->is_array())
        for (const auto& tag : *it)
            if (tag.is_string() && tag != "<none>:<none>") tags.push_back(tag);
    const std::string short_id = id.rfind("sha256:", 0) == 0 ? id.substr(0, 17) : id.substr(0, 10);
    out["image"] = tags.empty() ? Json(short_id) : tags[0];
    out["image_id"] = id;
    out["image_tags"] = tags;
    Json digests = member_or(image, "RepoDigests", Json::array());
    out["image_repo_digests"] = digests.is_null() ? Json::array() : digests;
    return out;
}

Json detail::container_record(const Json& container, const Json& image, const Json& sample, const CpuCounters& previous) {
    const CpuCounters current = CpuCounters::from_sample(sample);
    const Json& cpu_stats = sample.at("cpu_stats");
    std::string name;
    if (auto it = container.find("Names"); it != container.end() && it->is_array() && !it->empty())
        name = it->front().get<std::string>();
    if (!name.empty() && name.front() == '/') name.erase(0, 1);

    Json record = Json::object();
    record["name"] = name;
    const Json image_keys = detail::image_metadata(image);
    for (auto it = image_keys.begin(); it != image_keys.end(); ++it) record[it.key()] = it.value();
    record["status"] = member_or(container, "State", Json(""));
    record["cpu_percent"] = number_or_null(calculate_cpu_percent(current, previous));
    record["memory_percent"] = number_or_null(calculate_memory_percent(sample));
    record["memory_usage"] = int_or_null(calculate_memory_usage(sample));
    record["memory_limit"] = int_or_null(checked_int64(sample.at("memory_stats").at("limit")));
    record["blkio_stats"] = sample.at("blkio_stats");
    record["pids_stats"] = member_or(sample, "pids_stats", Json::object());
    record["cpu_throttling"] = member_or(cpu_stats, "throttling_data", Json::object());
    auto online = cpu_stats.find("online_cpus");
    record["online_cpus"] = online == cpu_stats.end() ? Json(nullptr) : int_or_null(checked_int64(*online));
    record["cpu_kernelmode_percent"] =
        number_or_null(detail::cpu_usage_percent(current, previous, CpuKey::usage_in_kernelmode));
    record["cpu_usermode_percent"] =
        number_or_null(detail::cpu_usage_percent(current, previous, CpuKey::usage_in_usermode));
    return record;
}

void detail::trim_sample(Json& sample, std::size_t limit, std::vector<std::string>& emptied) {
    if (!sample.is_object()) return;
    auto trim = [&](Json& holder, const char* member, const char* record_key) {
        if (!holder.is_object()) return;
        auto it = holder.find(member);
        if (it == holder.end() || serialized_size(*it, limit) <= limit) return;
        *it = Json::object();
        emptied.emplace_back(record_key);
    };
    trim(sample, "blkio_stats", "blkio_stats");
    trim(sample, "pids_stats", "pids_stats");
    if (auto cpu = sample.find("cpu_stats"); cpu != sample.end()) trim(*cpu, "throttling_data", "cpu_throttling");
    trim(sample, "networks", "networks");
}

bool detail::fit_record(Json& record, std::size_t limit, std::vector<std::string>& emptied) {
    static constexpr const char* PASSED_THROUGH[] = {"blkio_stats", "pids_stats",  "cpu_throttling",
                                                     "networks",    "image_tags", "image_repo_digests"};
    while (serialized_size(record, limit) > limit) {
        const char* largest = nullptr;
        std::size_t largest_size = 0;
        for (const char* key : PASSED_THROUGH) {
            auto it = record.find(key);
            if (it == record.end() || it->empty()) continue;
            const std::size_t size = serialized_size(*it, limit);
            if (size > largest_size) {
                largest = key;
                largest_size = size;
            }
        }
        if (!largest) return false;
        if (std::string_view(largest) == "networks") record.erase(largest);
        else record[largest] = record[largest].is_array() ? Json::array() : Json::object();
        emptied.emplace_back(largest);
    }
    return true;
}

void DockerCollector::forget_beyond_ceiling() {
    if (previous_stats_.size() <= DOCKER_MAX_REMEMBERED) return;
    std::vector<std::pair<double, std::string>> by_age;
    by_age.reserve(previous_stats_.size());
    for (const auto& [id, entry] : previous_stats_) by_age.emplace_back(entry.last_listed, id);
    const std::size_t excess = previous_stats_.size() - DOCKER_MAX_REMEMBERED;
    std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(excess), by_age.end());
    for (std::size_t i = 0; i < excess; ++i) previous_stats_.erase(by_age[i].second);
    if (!warned_ceiling_) {
        warned_ceiling_ = true;
        log("Docker: counters of more than " + std::to_string(DOCKER_MAX_REMEMBERED) +
                " containers seen; those listed longest ago are forgotten",
            LogLevel::warn);
    }
}

Json DockerCollector::docker_containers(const std::string& socket_url) {
    const DeadlineScope run_deadline(DOCKER_RUN_SECONDS);
    Json containers = Json::object();
    // The address may carry credentials (tcp://user:password@host): they are
    // scrubbed from every line.
    const auto secrets = url_secrets(socket_url.empty() ? docker_host() : socket_url);
    std::unique_ptr<DockerClient> client;
    try {
        client = get_docker_client(socket_url);
    } catch (const std::exception& e) {
        log("Error connecting to Docker daemon: " + logged(e.what(), secrets), LogLevel::error);
        return containers;
    }
    std::size_t listed = 0, read = 0;
    bool stopped = false;
    // What the size bounds took out in this cycle.
    std::vector<std::string> emptied_keys;
    std::size_t trimmed = 0, left_out = 0;
    std::size_t used = 2;  // "{}"
    try {
        const Json listing = client->get("/containers/json");
        if (!listing.is_array()) throw std::runtime_error("the container listing is not a list");
        listed = listing.size();
        const double now = clock_.monotonic();
        std::vector<std::string> ids;
        ids.reserve(std::min(listed, DOCKER_MAX_CONTAINERS));
        for (const auto& c : listing) {
            std::string id = container_id(c);
            if (auto it = previous_stats_.find(id); it != previous_stats_.end()) it->second.last_listed = now;
            if (ids.size() < DOCKER_MAX_CONTAINERS) ids.push_back(std::move(id));
        }
        std::erase_if(previous_stats_, [now](const auto& entry) {
            return now - entry.second.last_listed > DOCKER_FORGET_AFTER;
        });
        if (listed > DOCKER_MAX_CONTAINERS && !warned_listing_) {
            warned_listing_ = true;
            log("Docker lists " + std::to_string(listed) + " running containers: only the first " +
                    std::to_string(DOCKER_MAX_CONTAINERS) + " are read in each cycle",
                LogLevel::warn);
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (should_stop()) {
                stopped = true;
                break;
            }
            const Json& c = listing[i];
            const std::string& id = ids[i];
            Json sample = client->get("/containers/" + net::path_segment(id) + "/stats?stream=false&one-shot=true");
            std::vector<std::string> emptied;
            detail::trim_sample(sample, DOCKER_MAX_RECORD_BYTES, emptied);
            if (auto prev = previous_stats_.find(id); prev != previous_stats_.end()) {
                Json image = nullptr;
                const std::string image_id = member_or(c, "ImageID", Json("")).get<std::string>();
                if (!image_id.empty()) {
                    const auto colon = image_id.find(':');
                    image = client->get("/images/" + net::path_segment(image_id.substr(colon + 1)) + "/json");
                }
                Json record = detail::container_record(c, image, sample, prev->second.counters);
                image = nullptr;
                if (auto nets = sample.find("networks"); nets != sample.end() && is_set(*nets)) record["networks"] = *nets;
                const bool fits = detail::fit_record(record, DOCKER_MAX_RECORD_BYTES, emptied);
                // The member's key, its quotes, colon and comma besides the record.
                const std::size_t size = fits ? serialized_size(record) + id.size() + 4 : 0;
                if (fits && used + size <= DOCKER_MAX_CONTAINERS_BYTES) {
                    containers[id] = std::move(record);
                    used += size;
                } else {
                    ++left_out;
                }
            }
            // A sample only remembered loses nothing a record would show.
            if (!emptied.empty() && previous_stats_.contains(id)) {
                ++trimmed;
                for (auto& key : emptied)
                    if (std::find(emptied_keys.begin(), emptied_keys.end(), key) == emptied_keys.end())
                        emptied_keys.push_back(std::move(key));
            }
            previous_stats_[id] = Previous{CpuCounters::from_sample(sample), now};
            ++read;
        }
    } catch (const std::exception& e) {
        // A request cut short by the deadline may end a moment before the
        // deadline's own clock says so: that is the end of the run's time,
        // not a failure of the daemon.
        const bool out_of_time = should_stop() || current_deadline().remaining() <= STOP_CHECK_SECONDS;
        if (!out_of_time) {
            forget_beyond_ceiling();
            log("Error collecting Docker metrics: " + logged(e.what(), secrets), LogLevel::error);
            return Json::object();
        }
        stopped = true;
    }
    forget_beyond_ceiling();
    if (trimmed > 0 || left_out > 0) {
        std::string line = "Docker statistics over the size bound:";
        if (trimmed > 0)
            line += " " + joined(emptied_keys) + " left empty in " + std::to_string(trimmed) + " of " +
                    std::to_string(read) + " containers (" + std::to_string(DOCKER_MAX_RECORD_BYTES) +
                    " bytes a record)" + (left_out > 0 ? ";" : "");
        if (left_out > 0)
            line += " " + std::to_string(left_out) + " containers left out (" +
                    std::to_string(DOCKER_MAX_CONTAINERS_BYTES) + " bytes in all)";
        log(line, LogLevel::error);
    }
    if (stopped && listed == 0) log("Docker collection ended early: the containers were not listed", LogLevel::warn);
    else if (stopped)
        log("Docker collection ended early: " + std::to_string(std::min(listed, DOCKER_MAX_CONTAINERS) - read) +
                " of " + std::to_string(listed) + " listed containers not read",
            LogLevel::warn);
    return containers;
}

Json docker_metrics(const DockerOptions& options) {
    Json out = Json::object();
    out["containers"] = process_collector().docker_containers(options.socket_url);
    return out;
}

}  // namespace qv::services

// --- descriptor ------------------------------------------------------------------
namespace qv::services {
namespace {
constexpr Capability DOCKER{
    .name = "docker",
    .rank = 170,
    .section = BannerSection::services,
    .hint = "requires docker group",
    .posix = CapabilityCheck::socket_rw(DOCKER_SOCKET_PATH),
    .windows = CapabilityCheck::absent(),
    .group = "docker",
    .package = "docker.io / docker-ce (daemon running)",
};
}  // namespace

const CollectorDescriptor DOCKER_COLLECTOR{
    .config_key = "docker",
    .rows = {{"docker", "docker_metrics", call_with<DockerOptions, docker_metrics>, true}},
    .gate = &DOCKER,
    // Docker Desktop's engine pipe: no check decides it on Windows.
    .ungated_on = Systems::windows,
    .configured_targets = true,
};
}  // namespace qv::services
