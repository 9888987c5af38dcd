// needs: linux openssl unix-sockets
// The HTTP client over a unix socket (the Docker engine's), against the
// test server of support/http_server.h, which listens on one.
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace qv::net {
namespace {

using test::HttpServer;

TEST(HttpClient, TalksOverAUnixSocket) {
    test::TempDir dir;
    const std::string path = dir.file("api.sock");
    HttpServer server(test::UnixSocket{path});
    server.set("/containers/json", 200, "[]");
    HttpRequest r;
    r.url = "http://localhost/containers/json";
    r.unix_socket = path;
    auto resp = http_request(r);
    ASSERT_TRUE(resp.ok) << resp.error;
    EXPECT_EQ(resp.body, "[]");
    ASSERT_EQ(server.count(), 1u);
    EXPECT_EQ(server.requests()[0].raw_head.rfind("GET /containers/json HTTP/1.1\r\n", 0), 0u);
}

}  // namespace
}  // namespace qv::net
