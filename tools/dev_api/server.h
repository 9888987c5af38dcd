#pragma once
// quorvanta-dev-api: a small stand-in for the monitoring API, for development
// and tests. HTTP/1.1 (or HTTPS) on a loopback address, one request per
// connection, one thread per connection.
#include <optional>
#include <stdexcept>
#include <string>

namespace qv::dev_api {

// Misbehaviour injected into the answers (--fault).
struct Fault {
    enum class Kind { none, status, not_json, slow, reset, close };
    Kind kind = Kind::none;
    int status = 0;        // Kind::status
    double seconds = 0;    // Kind::slow
    std::string text;      // as given on the command line
};

// "401", "500", "status:N", "not-json", "slow:SECONDS", "reset", "close".
// Throws std::invalid_argument for anything else.
Fault parse_fault(const std::string& text);

struct Settings {
    std::string listen = "127.0.0.1";
    int port = 0;
    std::string tls_cert;
    std::string tls_key;
    std::string token;
    std::string host_token;
    std::string config_path;  // empty: the built-in configuration
    std::string log_path;     // empty: requests are not recorded
    bool log_summary = false; // record a summary of each body instead of the body
    Fault fault;
    long fault_count = -1;    // faults for the first N requests only; -1: all
    double max_seconds = 0;   // 0: run until SIGTERM/SIGINT
};

// Inflates a gzip body (one or more members). Throws std::runtime_error on
// corrupt data or when the result would exceed `limit` bytes.
std::string gunzip(const std::string& data, size_t limit);

// Whether `address` is a numeric loopback address (127.0.0.0/8 or ::1).
bool is_loopback_address(const std::string& address);

// Binds, prints "listening on PORT" to standard output and serves until
// SIGTERM/SIGINT or max_seconds. Returns the process exit status.
int run_server(const Settings& settings);

}  // namespace qv::dev_api
