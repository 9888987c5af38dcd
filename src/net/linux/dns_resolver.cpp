// DNS look-ups straight against the name servers of the resolver
// configuration, on c-ares.
//
// ares_query() sends the name exactly as given: no search domains, no hosts
// file, no other name-service source. The answer parser follows CNAME
// records inside the answer and keeps the addresses in answer order. One
// deadline bounds the whole look-up; c-ares' own per-server time-outs and
// retries run inside it and the query is cancelled when it passes.
#include "net/dns_detail.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/deadline.h"

namespace qv::net {

namespace {

// Time allowed for one server's answer before c-ares moves on to the next
// server (it doubles on each further round); the overall deadline caps it.
constexpr int PER_TRY_TIMEOUT_MS = 2000;

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        int rc = ares_library_init(ARES_LIB_INIT_ALL);
        if (rc != ARES_SUCCESS) throw std::runtime_error(std::string("c-ares initialisation failed: ") + ares_strerror(rc));
    });
}

using detail::DnsFailure;

struct QueryState {
    bool done = false;
    int status = ARES_ECANCELLED;
    std::vector<std::string> addresses;
    std::string parse_error;
    int family = AF_INET;
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto* st = static_cast<QueryState*>(arg);
    st->done = true;
    st->status = status;
    if (status != ARES_SUCCESS) return;
    hostent* host = nullptr;
    int rc = st->family == AF_INET ? ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr)
                                   : ares_parse_aaaa_reply(abuf, alen, &host, nullptr, nullptr);
    if (rc != ARES_SUCCESS) {
        st->status = rc;
        return;
    }
    char text[INET6_ADDRSTRLEN];
    for (char** a = host->h_addr_list; a && *a; ++a) {
        if (inet_ntop(st->family, *a, text, sizeof text)) st->addresses.emplace_back(text);
    }
    ares_free_hostent(host);
    if (st->addresses.empty()) st->status = ARES_ENODATA;
}

class Channel {
public:
    Channel(const std::string& resolv_conf, const std::string& servers, int per_try_ms) {
        ares_options opts{};
        opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
        opts.timeout = per_try_ms;
        std::string conf = resolv_conf;
        opts.resolvconf_path = conf.data();
        char lookups[] = "b";  // DNS only, never the hosts file
        opts.lookups = lookups;
        int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_RESOLVCONF | ARES_OPT_LOOKUPS;
        int rc = ares_init_options(&channel_, &opts, mask);
        if (rc != ARES_SUCCESS) {
            channel_ = nullptr;
            throw DnsFailure(fmt::format("cannot set up the resolver from {}: {}", resolv_conf, ares_strerror(rc)));
        }
        if (!servers.empty()) {
            rc = ares_set_servers_ports_csv(channel_, servers.c_str());
            if (rc != ARES_SUCCESS) {
                ares_destroy(channel_);
                channel_ = nullptr;
                throw DnsFailure(fmt::format("bad name server list \"{}\": {}", servers, ares_strerror(rc)));
            }
        }
    }
    ~Channel() {
        if (channel_) ares_destroy(channel_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ares_channel get() const { return channel_; }

private:
    ares_channel channel_ = nullptr;
};

// This thread's channel for one configuration, kept from one look-up to the
// next: setting a channel up reads the resolver configuration and seeds
// c-ares' query ids, work that would otherwise come with every look-up while
// the configuration rarely changes. A new channel is set up when another
// configuration file, server list or per-try time is asked for, or when the
// file changes (device, file number, size or modification time). Answers are
// never kept: every look-up asks the name servers.
ares_channel thread_channel(const detail::DnsSettings& settings, int per_try_ms) {
    struct Stamp {
        bool present = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        bool operator==(const Stamp& o) const {
            return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
                   mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
        }
    };
    struct Kept {
        std::string resolv_conf, servers;
        int per_try_ms = 0;
        Stamp stamp;
        std::unique_ptr<Channel> channel;
    };
    thread_local Kept kept;
    Stamp now;
    struct stat st {};
    if (::stat(settings.resolv_conf.c_str(), &st) == 0)
        now = Stamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    if (!kept.channel || kept.resolv_conf != settings.resolv_conf || kept.servers != settings.servers ||
        kept.per_try_ms != per_try_ms || !(kept.stamp == now)) {
        kept.channel.reset();  // a failure below leaves none kept
        kept.channel = std::make_unique<Channel>(settings.resolv_conf, settings.servers, per_try_ms);
        kept.resolv_conf = settings.resolv_conf;
        kept.servers = settings.servers;
        kept.per_try_ms = per_try_ms;
        kept.stamp = now;
    }
    return kept.channel->get();
}

// Drives the channel until the query has answered or the deadline has passed.
// Returns false on the deadline (the query is then cancelled).
bool run_until(ares_channel ch, const QueryState& st, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    while (!st.done) {
        auto now = steady_clock::now();
        if (now >= deadline || should_stop()) return false;
        auto remaining_us = duration_cast<microseconds>(deadline - now).count();

        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
        pollfd fds[ARES_GETSOCK_MAXNUM];
        int n = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            short events = 0;
            if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
            if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
            if (!events) continue;
            fds[n].fd = socks[i];
            fds[n].events = events;
            fds[n].revents = 0;
            ++n;
        }

        timeval max_tv{static_cast<time_t>(remaining_us / 1000000), static_cast<suseconds_t>(remaining_us % 1000000)};
        timeval tv{};
        timeval* wait = ares_timeout(ch, &max_tv, &tv);
        long long wait_ms = static_cast<long long>(wait->tv_sec) * 1000 + (wait->tv_usec + 999) / 1000;
        int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::clamp<long long>(wait_ms, 0, static_cast<long long>(STOP_CHECK_SECONDS * 1000))));
        if (ready < 0 && errno != EINTR) throw DnsFailure(fmt::format("poll failed: {}", std::strerror(errno)));

        bool any = false;
        for (int i = 0; ready > 0 && i < n; ++i) {
            if (!fds[i].revents) continue;
            any = true;
            bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
            bool wr = fds[i].revents & POLLOUT;
            ares_process_fd(ch, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
        }
        // Lets c-ares handle its per-server time-outs.
        if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    return true;
}

bool steady_clock_now_before(std::chrono::steady_clock::time_point t) { return std::chrono::steady_clock::now() < t; }

}  // namespace

namespace detail {

std::vector<std::string> query_addresses(const std::string& host, bool ipv6, double timeout,
                                         const DnsSettings& settings) {
    library_init();
    const int type = ipv6 ? 28 /* ns_t_aaaa */ : 1 /* ns_t_a */;
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(timeout));
    int per_try_ms = std::max(1, std::min(PER_TRY_TIMEOUT_MS, static_cast<int>(std::ceil(timeout * 1000))));

    QueryState state;
    state.family = ipv6 ? AF_INET6 : AF_INET;
    ares_channel channel = thread_channel(settings, per_try_ms);
    ares_query(channel, host.c_str(), 1 /* ns_c_in */, type, on_answer, &state);
    if (!run_until(channel, state, deadline)) {
        // Ends the query (its callback runs now, while `state` lives) and
        // leaves the kept channel with nothing pending.
        ares_cancel(channel);
        if (exit_event.is_set() && steady_clock_now_before(deadline))
            throw DnsFailure("the look-up was cancelled as the agent is stopping");
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        throw DnsFailure(fmt::format("The DNS operation timed out after {:.3f} seconds", elapsed));
    }
    if (state.status != ARES_SUCCESS) throw DnsFailure(ares_strerror(state.status));
    return state.addresses;
}

}  // namespace detail

}  // namespace qv::net
