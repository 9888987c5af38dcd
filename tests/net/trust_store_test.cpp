// needs: linux openssl fork
// The shared trust store: one parse of a CA bundle serves every HTTPS
// request; peers of another CA are still refused; a bundle replaced on disk
// is taken up within the refresh period; an unreadable bundle keeps the last
// good store and is reported once; requests on two threads share the store.
// TLS sessions are resumed only between verified requests of one bundle, and
// a peer that cannot resume one is verified in full.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/ssl.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/trust_store.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "upload/peers.h"

namespace qv::net {
namespace {

using test::HttpServer;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether the certificate in PEM file `cert` chains up to `store`.
bool verifies(X509_STORE* store, const std::string& cert) {
    FILE* f = std::fopen(cert.c_str(), "r");
    if (!f) return false;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = x && ctx && X509_STORE_CTX_init(ctx, store, x, nullptr) == 1 && X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_free(x);
    return ok;
}

// A TLS peer on 127.0.0.1 (a given port, or any free one) that answers each
// connection with an empty 200 and counts the handshakes that resumed an
// earlier session. Its session tickets are its own: another peer on the same
// port cannot take up a session this one issued.
class TlsPeer {
public:
    TlsPeer(const std::string& cert, const std::string& key, int port = 0) {
        ::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("cannot load the peer's certificate");
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TlsPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/ping"; }
    int handshakes() const { return handshakes_; }
    int resumed() const { return resumed_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) {
                ++handshakes_;
                if (SSL_session_reused(ssl)) ++resumed_;
                std::string head;
                char buf[1024];
                int n = 0;
                while (head.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
                    head.append(buf, static_cast<size_t>(n));
                const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            ::close(c);
        }
    }

    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0}, resumed_{0};
    std::thread thread_;
};

// Two CAs with a server certificate each, and a bundle file to swap between them.
class TrustStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        first_ = test::make_test_ca(dir_.mkdir("first"), {"127.0.0.1", "api.test"});
        second_ = test::make_test_ca(dir_.mkdir("second"), {"127.0.0.1", "api.test"});
        bundle_ = dir_.file("bundle.pem");
        install(read_file(first_.ca_pem));
    }
    // Writes the bundle the way a package update does: a new file renamed over the old one.
    void install(const std::string& text) const {
        const std::string tmp = bundle_ + ".new";
        std::ofstream(tmp, std::ios::binary) << text;
        ASSERT_EQ(std::rename(tmp.c_str(), bundle_.c_str()), 0);
    }
    HttpRequest request_to(const HttpServer& server) const {
        HttpRequest r;
        r.url = server.url("/ping");
        r.ca_bundle = bundle_;
        r.timeout = 5;
        return r;
    }

    test::TempDir dir_;
    test::TestCa first_, second_;
    std::string bundle_;
};

TEST_F(TrustStoreTest, RequestsShareOneParseAndStillRefuseAnotherCa) {
    HttpServer trusted({"127.0.0.1", 0, first_.server_pem, first_.server_key});
    HttpServer foreign({"127.0.0.1", 0, second_.server_pem, second_.server_key});

    HttpResponse ok = http_request(request_to(trusted));
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.status, 200);

    // A peer whose certificate comes from a CA outside the bundle.
    HttpResponse refused = http_request(request_to(foreign));
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.connected);
    EXPECT_NE(refused.error.find("certificate"), std::string::npos) << refused.error;
    EXPECT_EQ(foreign.count(), 0u);

    // The bundle is not read again for the next requests: broken on disk,
    // it still serves until its modification time is next looked at.
    std::ofstream(bundle_, std::ios::binary | std::ios::trunc) << "not a certificate\n";
    for (int i = 0; i < 3; ++i) {
        HttpResponse again = http_request(request_to(trusted));
        EXPECT_TRUE(again.ok) << again.error;
    }
    EXPECT_EQ(shared_trust_store(bundle_).loads(), 1);
    EXPECT_FALSE(http_request(request_to(foreign)).ok);

    // The name is still checked against the certificate on every connection.
    HttpRequest wrong_name = request_to(trusted);
    wrong_name.url = "https://localhost:" + std::to_string(trusted.port()) + "/ping";
    wrong_name.pinned_address = "127.0.0.1";
    HttpResponse name_refused = http_request(wrong_name);
    EXPECT_FALSE(name_refused.ok);
}

TEST_F(TrustStoreTest, ReplacedBundleIsTakenUpAtTheNextLookAfterTheRefreshPeriod) {
    test::ManualClock clock;
    TrustStore trust(bundle_, clock, TRUST_STORE_REFRESH_SECONDS);
    X509_STORE* before = trust.acquire();
    ASSERT_NE(before, nullptr);
    EXPECT_TRUE(verifies(before, first_.server_pem));
    EXPECT_FALSE(verifies(before, second_.server_pem));

    install(read_file(second_.ca_pem));
    clock.advance(TRUST_STORE_REFRESH_SECONDS - 1);
    X509_STORE* early = trust.acquire();
    EXPECT_EQ(early, before) << "the file is looked at no more than once per period";

    clock.advance(1);
    X509_STORE* after = trust.acquire();
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_TRUE(verifies(after, second_.server_pem));
    EXPECT_FALSE(verifies(after, first_.server_pem));
    EXPECT_EQ(trust.loads(), 2);
    // A reference taken earlier stays valid after the swap.
    EXPECT_TRUE(verifies(before, first_.server_pem));

    // An unchanged file is not parsed again.
    clock.advance(10 * TRUST_STORE_REFRESH_SECONDS);
    X509_STORE* same = trust.acquire();
    EXPECT_EQ(same, after);
    EXPECT_EQ(trust.loads(), 2);
    for (X509_STORE* s : {before, early, after, same}) X509_STORE_free(s);
}

TEST_F(TrustStoreTest, UnreadableBundleKeepsTheLastGoodStoreAndIsReportedOnce) {
    test::LogLines log;
    test::ManualClock clock;
    TrustStore trust(bundle_, clock);
    X509_STORE* good = trust.acquire();
    ASSERT_NE(good, nullptr);

    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"removed", [&] { std::remove(bundle_.c_str()); }},
        {"no certificate in it", [&] { install("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); }},
        {"empty", [&] { install(""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        c.spoil();
        for (int i = 0; i < 3; ++i) {
            clock.advance(TRUST_STORE_REFRESH_SECONDS);
            X509_STORE* kept = trust.acquire();
            EXPECT_EQ(kept, good);
            EXPECT_TRUE(verifies(kept, first_.server_pem));
            X509_STORE_free(kept);
        }
        EXPECT_EQ(log.count("Cannot read the CA bundle " + bundle_), 1u) << log.all();
        EXPECT_EQ(log.at(LogLevel::warn).size(), 1u) << log.all();

        // Readable again (the same CA): a new store, and a later failure is reported anew.
        install(read_file(first_.ca_pem));
        clock.advance(TRUST_STORE_REFRESH_SECONDS);
        X509_STORE_free(good);
        good = trust.acquire();
        ASSERT_NE(good, nullptr);
        EXPECT_TRUE(verifies(good, first_.server_pem));
    }
    X509_STORE_free(good);
}

// A store reads a CA certificate from its bundle only when a chain check
// first asks for it. Until then the file may change under it: the store
// must still stand for the bundle it was made from, and never take other
// bytes for one of its certificates (the test CAs all have the same name).
TEST_F(TrustStoreTest, StoreStandsForTheBundleItWasMadeFromWhenTheFileChangesBeforeFirstUse) {
    // The bundle's CA is the one of the two whose PEM text is the longer, so
    // that the other, written in place at the same offset, fits whole where
    // it was. Comment lines come first (64 KiB of them), as some bundles
    // have them between certificates.
    const bool first_longer = read_file(first_.ca_pem).size() >= read_file(second_.ca_pem).size();
    const test::TestCa& kept = first_longer ? first_ : second_;
    const test::TestCa& other = first_longer ? second_ : first_;
    std::string comment;
    for (int i = 0; i < 1024; ++i) comment += "# " + std::string(61, '-') + "\n";
    struct Case {
        const char* what;
        std::function<void()> change;
        bool kept_verifies;
    };
    const std::vector<Case> cases = {
        {"unchanged", [] {}, true},
        {"removed", [&] { std::remove(bundle_.c_str()); }, true},
        {"renamed over by a bundle of another CA", [&] { install(read_file(other.ca_pem)); }, true},
        {"rewritten in place with another CA of the same name at the same place",
         [&] {
             std::ofstream(bundle_, std::ios::binary | std::ios::trunc)
                 << comment << read_file(other.ca_pem) << std::string(400, '\n');
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        install(comment + read_file(kept.ca_pem));
        test::ManualClock clock;
        TrustStore trust(bundle_, clock);
        X509_STORE* store = trust.acquire();
        ASSERT_NE(store, nullptr);
        c.change();
        EXPECT_EQ(verifies(store, kept.server_pem), c.kept_verifies);
        EXPECT_FALSE(verifies(store, other.server_pem)) << "a certificate that was not in the bundle is trusted";
        X509_STORE_free(store);
    }
}

// A store holds its bundle open while it lives, and no longer: loads that
// replace it, loads that fail and the end of the store leave no descriptor.
TEST_F(TrustStoreTest, StoreHoldsOneDescriptorOfItsBundleAndGivesItBack) {
    auto open_descriptors = [] {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++n;
        }
        return n;
    };
    const size_t before = open_descriptors();
    {
        test::ManualClock clock;
        TrustStore trust(bundle_, clock);
        X509_STORE_free(trust.acquire());
        EXPECT_EQ(open_descriptors(), before + 1);
        for (int i = 0; i < 3; ++i) {
            install(read_file(i % 2 ? first_.ca_pem : second_.ca_pem));
            clock.advance(TRUST_STORE_REFRESH_SECONDS);
            X509_STORE_free(trust.acquire());
            install("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");  // cannot be loaded
            clock.advance(TRUST_STORE_REFRESH_SECONDS);
            X509_STORE_free(trust.acquire());
        }
        EXPECT_EQ(trust.loads(), 4);
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(TrustStoreTest, NeverReadableBundleGivesNoStoreAndTheRequestFails) {
    test::LogLines log;
    test::ManualClock clock;
    TrustStore missing(dir_.file("missing.pem"), clock);
    EXPECT_EQ(missing.acquire(), nullptr);
    clock.advance(TRUST_STORE_REFRESH_SECONDS);
    EXPECT_EQ(missing.acquire(), nullptr);
    EXPECT_EQ(log.count("Cannot read the CA bundle"), 1u) << log.all();

    HttpServer trusted({"127.0.0.1", 0, first_.server_pem, first_.server_key});
    HttpRequest r = request_to(trusted);
    r.ca_bundle = dir_.file("missing.pem");
    EXPECT_FALSE(http_request(r).ok);
    EXPECT_EQ(trusted.count(), 0u);
}

// A bundle path that names a pipe is refused without waiting for a writer,
// and a file too large to be a CA bundle without being parsed.
TEST_F(TrustStoreTest, BundleThatIsNotABoundedRegularFileIsRefused) {
    const std::string pipe = dir_.file("pipe.pem");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string large = dir_.file("large.pem");
    {
        std::ofstream out(large, std::ios::binary);
        out << read_file(first_.ca_pem);
        out << std::string(16 * 1024 * 1024, '#') << "\n";
    }
    struct Case {
        std::string path;
        const char* reason;
    };
    for (const auto& c : std::vector<Case>{{pipe, "not a regular file (a named pipe)"},
                                           {large, "larger than 16777216 bytes"}}) {
        SCOPED_TRACE(c.path);
        test::LogLines log;
        test::ManualClock clock;
        TrustStore trust(c.path, clock);
        EXPECT_EQ(trust.acquire(), nullptr);
        EXPECT_EQ(log.count(c.reason), 1u) << log.all();
    }
}

TEST_F(TrustStoreTest, RequestsOnTwoThreadsShareOneStore) {
    HttpServer trusted({"127.0.0.1", 0, first_.server_pem, first_.server_key});
    HttpServer foreign({"127.0.0.1", 0, second_.server_pem, second_.server_key});
    constexpr int ROUNDS = 8;
    std::vector<int> passed(2, 0), refused(2, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                passed[t] += http_request(request_to(trusted)).ok ? 1 : 0;
                refused[t] += http_request(request_to(foreign)).ok ? 0 : 1;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(passed[t], ROUNDS);
        EXPECT_EQ(refused[t], ROUNDS);
    }
    EXPECT_EQ(trusted.count(), 2u * ROUNDS);
    EXPECT_EQ(foreign.count(), 0u);
    EXPECT_EQ(shared_trust_store(bundle_).loads(), 1);
}

TEST_F(TrustStoreTest, RequestsOfOneThreadWithDifferentBundlesEachTrustTheirOwn) {
    // The thread keeps its libcurl handle from one request to the next:
    // nothing of the first bundle may serve the second.
    HttpServer first({"::1", 0, first_.server_pem, first_.server_key});
    HttpServer second({"::1", 0, second_.server_pem, second_.server_key});
    struct Case {
        const HttpServer& server;
        std::string bundle;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {first, first_.ca_pem, true},   {second, second_.ca_pem, true},  {first, second_.ca_pem, false},
        {second, first_.ca_pem, false}, {first, first_.ca_pem, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        HttpRequest r;
        r.url = "https://api.test:" + std::to_string(cases[i].server.port()) + "/ping";
        r.pinned_address = "::1";
        r.ip_version = 6;
        r.ca_bundle = cases[i].bundle;
        HttpResponse reply = http_request(r);
        EXPECT_EQ(reply.ok, cases[i].trusted) << reply.error;
    }
}

TEST_F(TrustStoreTest, ResumedSessionsAreOnlyThoseOfVerifiedRequestsWithTheSameBundle) {
    TlsPeer peer(first_.server_pem, first_.server_key);
    const std::string both = dir_.file("both.pem");
    std::ofstream(both, std::ios::binary) << read_file(first_.ca_pem) << read_file(second_.ca_pem);
    struct Case {
        const char* what;
        bool verify;
        std::string bundle;
        bool resumes;
    };
    const std::vector<Case> cases = {
        {"unverified, nothing kept yet", false, "", false},
        {"unverified requests keep no session", false, "", false},
        {"verified: the unverified ones left nothing", true, bundle_, false},
        {"verified again: resumed", true, bundle_, true},
        {"another bundle does not take up that session", true, both, false},
        {"but its own", true, both, true},
        {"the first bundle still has its own", true, bundle_, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest r;
        r.url = peer.url();
        r.timeout = 5;
        r.verify_tls = c.verify;
        r.ca_bundle = c.bundle;
        const int before = peer.resumed();
        HttpResponse reply = http_request(r);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(peer.resumed() - before, c.resumes ? 1 : 0);
    }
}

TEST_F(TrustStoreTest, PeerOfAnotherCaIsRefusedWhileASessionOfTheTrustedOneIsKept) {
    int port = 0;
    {
        TlsPeer trusted(first_.server_pem, first_.server_key);
        port = trusted.port();
        for (int i = 0; i < 3; ++i) {
            HttpRequest r;
            r.url = trusted.url();
            r.timeout = 5;
            r.ca_bundle = bundle_;
            HttpResponse reply = http_request(r);
            ASSERT_TRUE(reply.ok) << reply.error;
        }
        ASSERT_EQ(trusted.resumed(), 2) << "the later requests resume the first one's session";
    }
    // Another server on the same address and port, with a certificate of a
    // CA outside the bundle: it cannot take up the kept session, so its
    // chain is checked and refused.
    TlsPeer foreign(second_.server_pem, second_.server_key, port);
    for (int i = 0; i < 2; ++i) {
        HttpRequest r;
        r.url = foreign.url();
        r.timeout = 5;
        r.ca_bundle = bundle_;
        HttpResponse refused = http_request(r);
        EXPECT_FALSE(refused.ok);
        EXPECT_FALSE(refused.connected);
        EXPECT_NE(refused.error.find("certificate"), std::string::npos) << refused.error;
    }
    EXPECT_EQ(foreign.handshakes(), 0);
    EXPECT_EQ(foreign.resumed(), 0);
}

}  // namespace
}  // namespace qv::net
