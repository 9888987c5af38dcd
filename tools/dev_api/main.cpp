// quorvanta-dev-api: see README.md in this directory.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

#include "server.h"

namespace {

// Turns the command line into a Settings object and hands it to run_server. Parsing comes first,
// then the checks that CLI11 does not make (loopback address, a token that is not empty, a known
// fault), and only then is the server started. Exit code 2 means the command line or its token was
// unusable, 1 that the server could not be set up. The token file loses its trailing white space
// here, so a file holding "abc" and a newline gives "abc".
std::string read_secret(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qv::dev_api;
    Settings s;
    std::string token_file;
    std::string fault;

    CLI::App app{"Development stand-in for the monitoring API (loopback only)", "quorvanta-dev-api"};
    app.add_option("--listen", s.listen, "Loopback address to listen on (127.0.0.1 or ::1)")->capture_default_str();
    app.add_option("--port", s.port, "Port; 0 picks a free one (printed at start)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    auto* cert = app.add_option("--tls-cert", s.tls_cert, "Certificate chain (PEM): serve HTTPS")->check(CLI::ExistingFile);
    auto* key = app.add_option("--tls-key", s.tls_key, "Private key (PEM) of the certificate")->check(CLI::ExistingFile);
    // Each option needs the other, so a certificate without its key, or the reverse, is a parse
    // error. The server can then test tls_cert alone to choose HTTPS.
    cert->needs(key);
    key->needs(cert);
    auto* tok = app.add_option("--token", s.token, "Bearer token to accept");
    auto* tokf = app.add_option("--token-file", token_file, "File holding the bearer token to accept")
                     ->check(CLI::ExistingFile);
    tok->excludes(tokf);
    app.add_option("--host-token", s.host_token, "Per-host token to hand out in /collect replies (accepted afterwards)");
    app.add_option("--config", s.config_path, "JSON file with the configuration object to answer (read per request)")
        ->check(CLI::ExistingFile);
    app.add_option("--log", s.log_path, "Append every request, body decoded, as one JSON line to this file");
    app.add_flag("--log-summary", s.log_summary,
                 "Record a summary of each body (its keys, ts and size on the wire) instead of the body");
    app.add_option("--fault", fault, "Misbehave: 401, 500, status:N, not-json, slow:SECONDS, reset, close");
    // The server reads a negative count as no limit; the check keeps such values off the command
    // line, and 0 turns the fault off.
    app.add_option("--fault-count", s.fault_count, "Misbehave for the first N requests only (default: all)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--max-seconds", s.max_seconds, "Stop by itself after this many seconds (0: never)")
        ->check(CLI::NonNegativeNumber);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help or the error. It returns 0 for --help, which stays 0; other codes
        // are folded into 2.
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    try {
        if (!is_loopback_address(s.listen)) {
            std::cerr << "quorvanta-dev-api: refusing to listen on " << s.listen
                      << ": only loopback addresses (127.0.0.0/8, ::1) are allowed" << std::endl;
            return 2;
        }
        if (!token_file.empty()) s.token = read_secret(token_file);
        // Tested after the file is read, so a token file with nothing but white space is refused
        // too.
        if (s.token.empty()) {
            std::cerr << "quorvanta-dev-api: a bearer token is required (--token or --token-file)" << std::endl;
            return 2;
        }
        s.fault = parse_fault(fault);
    } catch (const std::exception& e) {
        std::cerr << "quorvanta-dev-api: " << e.what() << std::endl;
        return 2;
    }

    try {
        // A running server ends the process itself with code 0; control comes back here only
        // through an exception.
        return run_server(s);
    } catch (const std::exception& e) {
        std::cerr << "quorvanta-dev-api: " << e.what() << std::endl;
        return 1;
    }
}
