#include "services/docker.h"

#include <cctype>
#include <stdexcept>

#include "core/debug.h"
#include "core/env.h"
#include "core/options.h"
#include "net/url.h"
#include "services/common.h"

namespace qv::services {
namespace {

std::optional<int64_t> counter(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    return std::nullopt;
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

std::string docker_host() {
    if (auto env = get_env("DOCKER_HOST"); env && !env->empty()) return *env;
    return DEFAULT_DOCKER_HOST;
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
    net::HttpRequest request;
    request.url = base_url_ + path;
    request.unix_socket = unix_socket_;
    request.timeout = DOCKER_TIMEOUT;
    request.total_timeout = 3 * DOCKER_TIMEOUT;
    request.max_reply = DOCKER_MAX_REPLY;
    auto reply = net::http_request(request);
    if (!reply.ok) throw std::runtime_error(reply.error);
    if (reply.status < 200 || reply.status > 299)
        throw std::runtime_error(std::to_string(reply.status) + " from the Docker daemon: " + daemon_message(reply));
    return parse_json(reply.body);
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
        c.total_usage = counter(*it, "total_usage").value_or(0);
        c.usage_in_kernelmode = counter(*it, "usage_in_kernelmode").value_or(0);
        c.usage_in_usermode = counter(*it, "usage_in_usermode").value_or(0);
    }
    c.system_cpu_usage = counter(*cpu_stats, "system_cpu_usage");
    return c;
}

double detail::cpu_usage_percent(const CpuCounters& current, const CpuCounters& previous, CpuKey key) {
    auto pick = [key](const CpuCounters& c) {
        switch (key) {
            case CpuKey::usage_in_kernelmode: return c.usage_in_kernelmode;
            case CpuKey::usage_in_usermode: return c.usage_in_usermode;
            case CpuKey::total_usage: break;
        }
        return c.total_usage;
    };
    if (!current.system_cpu_usage || !previous.system_cpu_usage)
        throw std::runtime_error("a statistics sample has no system_cpu_usage");
    const double cpu_delta = static_cast<double>(pick(current) - pick(previous));
    const double system_delta = static_cast<double>(*current.system_cpu_usage - *previous.system_cpu_usage);
    if (system_delta > 0 && cpu_delta > 0) return cpu_delta / system_delta * 100.0;
    return 0.0;
}

double calculate_cpu_percent(const CpuCounters& current, const CpuCounters& previous) {
    return detail::cpu_usage_percent(current, previous, CpuKey::total_usage);
}

int64_t calculate_memory_usage(const Json& sample) {
    const Json& memory = sample.at("memory_stats");
    const Json& stats = memory.at("stats");
    const int64_t usage = memory.at("usage").get<int64_t>();
    for (const char* key : {"total_inactive_file", "inactive_file"}) {
        auto inactive = counter(stats, key);
        if (inactive && *inactive != 0) return usage - *inactive;
    }
    return usage;
}

double calculate_memory_percent(const Json& sample) {
    const double limit = sample.at("memory_stats").at("limit").get<double>();
    if (limit == 0) throw std::runtime_error("memory limit is 0");
    return static_cast<double>(calculate_memory_usage(sample)) / limit * 100.0;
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
    record["cpu_percent"] = calculate_cpu_percent(current, previous);
    record["memory_percent"] = calculate_memory_percent(sample);
    record["memory_usage"] = calculate_memory_usage(sample);
    record["memory_limit"] = sample.at("memory_stats").at("limit");
    record["blkio_stats"] = sample.at("blkio_stats");
    record["pids_stats"] = member_or(sample, "pids_stats", Json::object());
    record["cpu_throttling"] = member_or(cpu_stats, "throttling_data", Json::object());
    record["online_cpus"] = member_or(cpu_stats, "online_cpus", nullptr);
    record["cpu_kernelmode_percent"] = detail::cpu_usage_percent(current, previous, CpuKey::usage_in_kernelmode);
    record["cpu_usermode_percent"] = detail::cpu_usage_percent(current, previous, CpuKey::usage_in_usermode);
    return record;
}

Json DockerCollector::docker_containers(const std::string& socket_url) {
    Json containers = Json::object();
    // The address may carry credentials (tcp://user:password@host): they are
    // scrubbed from both error lines.
    const auto secrets = url_secrets(socket_url.empty() ? docker_host() : socket_url);
    std::unique_ptr<DockerClient> client;
    try {
        client = get_docker_client(socket_url);
    } catch (const std::exception& e) {
        log("Error connecting to Docker daemon: " + redact(e.what(), secrets),
            LogLevel::error);
        return containers;
    }
    try {
        const Json listing = client->get("/containers/json");
        if (!listing.is_array()) throw std::runtime_error("the container listing is not a list");
        const double now = clock_.monotonic();
        for (const auto& c : listing)
            if (auto it = previous_stats_.find(c.at("Id").get<std::string>()); it != previous_stats_.end())
                it->second.last_listed = now;
        std::erase_if(previous_stats_, [now](const auto& entry) {
            return now - entry.second.last_listed > DOCKER_FORGET_AFTER;
        });
        for (const auto& c : listing) {
            const std::string id = c.at("Id").get<std::string>();
            const Json sample = client->get("/containers/" + net::path_segment(id) + "/stats?stream=false&one-shot=true");
            if (auto prev = previous_stats_.find(id); prev != previous_stats_.end()) {
                Json image = nullptr;
                const std::string image_id = member_or(c, "ImageID", Json("")).get<std::string>();
                if (!image_id.empty()) {
                    const auto colon = image_id.find(':');
                    image = client->get("/images/" + net::path_segment(image_id.substr(colon + 1)) + "/json");
                }
                Json record = detail::container_record(c, image, sample, prev->second.counters);
                if (auto nets = sample.find("networks"); nets != sample.end() && is_set(*nets)) record["networks"] = *nets;
                containers[id] = std::move(record);
            }
            previous_stats_[id] = Previous{CpuCounters::from_sample(sample), now};
        }
        return containers;
    } catch (const std::exception& e) {
        log("Error collecting Docker metrics: " + redact(e.what(), secrets), LogLevel::error);
        return Json::object();
    }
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
};
}  // namespace qv::services
