// needs: linux openssl fork
// quorvanta-dev-api, driven over real HTTP and HTTPS with libcurl.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "core/subprocess_utils.h"
#include "upload/peers.h"

namespace qv {
namespace {

using test::DevApi;
using test::DevApiOptions;
using test::TempDir;
using ::testing::HasSubstr;

// Compresses in a single deflate() call: deflateBound() gives a buffer large enough for the worst
// case, so anything but Z_STREAM_END is an error. Adding 16 to MAX_WBITS makes zlib write a gzip
// header and trailer instead of its own zlib wrapper.
std::string gzip(const std::string& data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    // The buffer was sized for the worst case; without this cut the body would end in zero bytes
    // and Content-Length would count them.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Keeps the transport result apart from the HTTP status: a reset connection has an error code and
// status 0, a refused request has CURLE_OK and status 401.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string error;
};

// agent_post() fills this by position, so moving a field changes what it sets. The fields it
// leaves out keep the defaults given here.
struct Post {
    std::string url;
    std::string body;
    std::vector<std::string> headers;  // in the order they are to be sent
    std::string ca_file;
    std::vector<std::string> resolve;  // "host:port:address"
    long timeout_ms = 5000;
    std::string method = "POST";
};

// The write callback libcurl calls for each piece of the answer, possibly several times per reply.
// Returning any other count than the one received would make libcurl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
}

// Performs one blocking request on a handle of its own, so no connection is reused between
// requests and two threads can send at once. The header and resolve lists are only referenced by
// the handle and are freed after the transfer.
Reply send(const Post& p) {
    Reply r;
    CURL* c = curl_easy_init();
    char err[CURL_ERROR_SIZE] = "";
    curl_slist* headers = nullptr;
    // Only the headers given: none of curl's own defaults besides Host.
    for (const auto& h : p.headers) headers = curl_slist_append(headers, h.c_str());
    // A header name with nothing after the colon tells libcurl to leave that header out. The
    // header order test compares the complete list, so an added Accept would break it.
    headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    curl_slist* resolve = nullptr;
    for (const auto& x : p.resolve) resolve = curl_slist_append(resolve, x.c_str());
    curl_easy_setopt(c, CURLOPT_URL, p.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    // Keeps libcurl from using signals for timeouts, which matters because one test sends from a
    // second thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Bypasses proxies for every host, so a proxy set in the environment cannot catch the loopback
    // requests.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, p.timeout_ms);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    // libcurl does not copy the body, so p must outlive the transfer. The explicit size is needed
    // because gzip data can contain zero bytes. Any method other than "POST" goes out as libcurl's
    // default GET, without a body.
    if (p.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, p.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.body.size()));
    }
    if (!p.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, p.ca_file.c_str());
    r.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.error = err;
    curl_easy_cleanup(c);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    return r;
}

// A request as the agent sends it: gzip-compressed JSON with its four headers.
Post agent_post(const DevApi& api, const std::string& endpoint, const Json& doc, const std::string& token) {
    std::string body = gzip(doc.dump());
    // Tests edit these headers by position: Content-Length is headers[2] and Authorization is
    // last. Whoever replaces the body must also rewrite headers[2], as its value is computed here
    // once.
    return Post{"http://127.0.0.1:" + std::to_string(api.port()) + endpoint,
                body,
                {"Content-Type: application/json", "Content-Encoding: gzip",
                 "Content-Length: " + std::to_string(body.size()), "Authorization: Bearer " + token},
                "",
                {}};
}

// The members are deliberately out of alphabetical order ("zeta" before "alpha", "b" before "a"),
// so a server that sorted them would change the dump. The null and the non-ASCII letter exercise
// decoding as well.
const Json SAMPLE = Json::parse(R"({"version":"1.8.1","zeta":1,"alpha":[1,2,{"b":null,"a":"ü"}],"ts":1.5})");

TEST(DevApi, AcceptsOnlyTheBearerToken) {
    DevApi api;
    struct Case {
        std::vector<std::string> auth;
        long status;
    };
    // The accepted case must stay first and a refused one second, since the records are checked by
    // index below. "test-token2" begins with the right token, so a mere prefix comparison would
    // let it through.
    const std::vector<Case> cases = {
        {{"Authorization: Bearer test-token"}, 200},
        {{}, 401},
        {{"Authorization: Bearer wrong"}, 401},
        {{"Authorization: Bearer test-token2"}, 401},
        {{"Authorization: Bearer "}, 401},
        {{"Authorization: test-token"}, 401},
        {{"Authorization: Basic dGVzdC10b2tlbg=="}, 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.auth.empty() ? "(none)" : c.auth[0]);
        Post p = agent_post(api, "/collect", SAMPLE, "x");
        // Drops the Authorization header agent_post() put last, so that each case supplies its
        // own; the empty case then sends none at all.
        p.headers.pop_back();
        p.headers.insert(p.headers.end(), c.auth.begin(), c.auth.end());
        Reply r = send(p);
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.status, c.status) << r.body;
    }
    auto recs = api.records();
    // One record per request, refused ones included; the assertion also guards the indexing that
    // follows.
    ASSERT_EQ(recs.size(), cases.size());
    EXPECT_EQ(recs[0]["credential"], "token");
    EXPECT_EQ(recs[0]["body"], SAMPLE);
    // Refused requests are counted but their content is not kept.
    EXPECT_EQ(recs[1]["credential"], nullptr);
    EXPECT_EQ(recs[1]["status"], 401);
    EXPECT_EQ(recs[1]["body"], nullptr);
}

TEST(DevApi, RecordsTheDecodedBodyAndTheHeaderOrder) {
    DevApi api;
    Reply r = send(agent_post(api, "/collect", SAMPLE, "test-token"));
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    ASSERT_EQ(r.status, 200);
    auto recs = api.records();
    ASSERT_EQ(recs.size(), 1u);
    const Json& rec = recs[0];
    EXPECT_EQ(rec["endpoint"], "/collect");
    EXPECT_EQ(rec["method"], "POST");
    // Host comes first although agent_post() does not list it: libcurl writes it itself, ahead of
    // the custom headers.
    EXPECT_EQ(rec["headers"],
              Json::parse(R"(["Host","Content-Type","Content-Encoding","Content-Length","Authorization"])"));
    EXPECT_EQ(rec["host"], "127.0.0.1:" + std::to_string(api.port()));
    // Member order survives the round trip.
    EXPECT_EQ(rec["body"].dump(), SAMPLE.dump());
    std::vector<std::string> keys;
    // Collects the names in stored order, which pins the layout of the record itself. It also
    // shows that an ordinary request carries no extra member such as "error" or "fault".
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "method", "headers", "host", "credential", "status", "body"}));
}

TEST(DevApi, LogSummaryRecordsTheShapeOfEachBodyForLongRuns) {
    DevApiOptions o;
    o.extra_args = {"--log-summary"};
    DevApi api(o);
    Json request = {{"get_config", true}, {"version", "1.8.1"}};
    // Three shapes: a full report with "ts", a configuration request without it, and a body that
    // is not an object and so has no member names to list.
    for (const Json& body : {SAMPLE, request, Json::array({1})}) {
        Reply r = send(agent_post(api, "/collect", body, "test-token"));
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
    }
    auto recs = api.records();
    ASSERT_EQ(recs.size(), 3u);
    Json keys = Json::array();
    for (auto it = SAMPLE.begin(); it != SAMPLE.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(recs[0]["body"]["keys"], keys);
    EXPECT_EQ(recs[0]["body"]["ts"], 1.5);
    // The compressed size depends on the zlib build, so only its being positive is checked.
    EXPECT_GT(recs[0]["body"]["wire_bytes"].get<int>(), 0);
    EXPECT_EQ(recs[1]["body"]["get_config"], true);
    EXPECT_FALSE(recs[1]["body"].contains("ts"));
    EXPECT_EQ(recs[2]["body"]["type"], "array");
}

// Follows the host token through its life: refused with 401 at first, handed out in the answer to
// a request with the ordinary token, then accepted and recorded as a different credential. The
// order of the requests is therefore part of the test.
TEST(DevApi, AnswersTheConfigurationFileAndHandsOutTheHostToken) {
    Json config = Json::parse(R"({"enabled":true,"interval":30,"request_options":{"timeout":2,"retry":2,"retry_interval":1},"cpu":{}})");
    DevApiOptions o;
    o.config = config;
    o.host_token = "host-123";
    DevApi api(o);

    // Not accepted before it has been handed out.
    Reply early = send(agent_post(api, "/collect", SAMPLE, "host-123"));
    EXPECT_EQ(early.status, 401);

    Reply r = send(agent_post(api, "/collect", SAMPLE, "test-token"));
    ASSERT_EQ(r.status, 200) << r.error;
    Json reply = Json::parse(r.body);
    // Comparing the dumps rather than the values also fixes the member order: "config" before
    // "token", and the configuration's members as they were in the file.
    EXPECT_EQ(reply.dump(), Json({{"config", config}, {"token", "host-123"}}).dump());

    // The file is read for every request; the host token now works.
    config["interval"] = 10;
    api.set_config(config);
    r = send(agent_post(api, "/collect", SAMPLE, "host-123"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body)["config"]["interval"], 10);
    EXPECT_EQ(api.records().back()["credential"], "host_token");

    // An unreadable configuration is a server error, not a crash.
    std::filesystem::remove(api.config_path());
    r = send(agent_post(api, "/collect", SAMPLE, "test-token"));
    EXPECT_EQ(r.status, 500);
    // Putting the file back restores normal answers without a restart, which shows that the
    // failure was not remembered.
    api.set_config(config);
    EXPECT_EQ(send(agent_post(api, "/collect", SAMPLE, "test-token")).status, 200);
}

// The hash posted to /packages has to come back in the next /collect answer: the configured
// "packages" object {"scan":true} gains "last_package_hash" with the 64 letters sent, and keeps
// its own member.
TEST(DevApi, PackagesHashIsOfferedBackInTheConfiguration) {
    DevApiOptions o;
    o.config = Json::parse(R"({"enabled":true,"request_options":{"timeout":5,"retry":3,"retry_interval":5},"packages":{"scan":true}})");
    DevApi api(o);
    Json inventory = {{"distro", "debian"}, {"packages_hash", std::string(64, 'a')}, {"packages", Json::array()}};
    Reply r = send(agent_post(api, "/packages", inventory, "test-token"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Json::parse(r.body)["status"], "ok");
    r = send(agent_post(api, "/collect", SAMPLE, "test-token"));
    EXPECT_EQ(Json::parse(r.body)["config"]["packages"],
              Json::parse(R"({"scan":true,"last_package_hash":")" + std::string(64, 'a') + R"("})"));
    EXPECT_EQ(api.records()[0]["endpoint"], "/packages");
    EXPECT_EQ(api.records()[0]["body"], inventory);
}

TEST(DevApi, RejectsMalformedRequests) {
    DevApi api;
    struct Case {
        std::string name;
        Post post;
        long status;
    };
    // Each case starts from a valid request with the right token and spoils one thing, so the
    // expected status has a single cause and no 401 can hide it.
    Post garbage = agent_post(api, "/collect", SAMPLE, "test-token");
    garbage.body = "not gzip at all";
    // The length must match the replaced body; otherwise the server would be dealing with a wrong
    // Content-Length instead of bad content.
    garbage.headers[2] = "Content-Length: " + std::to_string(garbage.body.size());
    Post truncated = agent_post(api, "/collect", SAMPLE, "test-token");
    // A gzip stream ends in an 8-byte trailer, a checksum and a length of 4 bytes each. Cutting 6
    // bytes leaves the compressed data whole and 2 bytes of trailer, so the server must notice the
    // incomplete ending and not just decode what it can.
    truncated.body.resize(truncated.body.size() - 6);
    truncated.headers[2] = "Content-Length: " + std::to_string(truncated.body.size());
    Post not_json = agent_post(api, "/collect", SAMPLE, "test-token");
    // Valid gzip around unfinished JSON, so that decompression succeeds and the parser is what
    // refuses it.
    not_json.body = gzip("{\"a\":");
    not_json.headers[2] = "Content-Length: " + std::to_string(not_json.body.size());
    Post unknown = agent_post(api, "/other", SAMPLE, "test-token");
    Post get = agent_post(api, "/collect", SAMPLE, "test-token");
    get.method = "GET";
    get.headers = {"Authorization: Bearer test-token"};
    // "garbage" must stay first: its error text is read from recs[0] below.
    const std::vector<Case> cases = {
        {"garbage", garbage, 400}, {"truncated gzip", truncated, 400}, {"not JSON", not_json, 400},
        {"unknown path", unknown, 404}, {"GET", get, 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = send(c.post);
        ASSERT_EQ(r.code, CURLE_OK) << r.error;
        EXPECT_EQ(r.status, c.status) << r.body;
    }
    auto recs = api.records();
    ASSERT_EQ(recs.size(), cases.size());
    EXPECT_THAT(recs[0]["error"].get<std::string>(), HasSubstr("not gzip-compressed JSON"));
    // The server is still there.
    EXPECT_EQ(send(agent_post(api, "/collect", SAMPLE, "test-token")).status, 200);
}

TEST(DevApi, ServesHttpsWithTheGivenCertificate) {
    TempDir dir;
    // Three authorities cover the outcomes: one that matches the server, one that did not sign its
    // certificate, and one whose certificate is for another host name.
    auto ca = test::make_test_ca(dir.path(), {"api.test", "127.0.0.1"});
    TempDir other_dir;
    auto other_ca = test::make_test_ca(other_dir.path(), {"api.test"});
    TempDir wrong_dir;
    auto wrong_name = test::make_test_ca(wrong_dir.path(), {"elsewhere.test"});

    DevApiOptions o;
    o.tls_cert = ca.server_pem;
    o.tls_key = ca.server_key;
    DevApi api(o);
    // Only the certificate pair changes; the first server is already running with the earlier one.
    o.tls_cert = wrong_name.server_pem;
    o.tls_key = wrong_name.server_key;
    DevApi wrong_api(o);

    auto https = [](const DevApi& a, const std::string& ca_file) {
        Post p = agent_post(a, "/collect", SAMPLE, "test-token");
        p.url = "https://api.test:" + std::to_string(a.port()) + "/collect";
        // Maps api.test to loopback inside libcurl, so no DNS is needed while the certificate
        // check and the Host header still use the name.
        p.resolve = {"api.test:" + std::to_string(a.port()) + ":127.0.0.1"};
        p.ca_file = ca_file;
        return send(p);
    };
    Reply ok = https(api, ca.ca_pem);
    ASSERT_EQ(ok.code, CURLE_OK) << ok.error;
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(api.records().at(0)["host"], "api.test:" + std::to_string(api.port()));

    Reply untrusted = https(api, other_ca.ca_pem);
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << untrusted.error;
    // Here the authority is the right one and only the name differs, so the error has to mention
    // the host that was asked for.
    Reply mismatch = https(wrong_api, wrong_name.ca_pem);
    EXPECT_EQ(mismatch.code, CURLE_PEER_FAILED_VERIFICATION) << mismatch.error;
    EXPECT_THAT(mismatch.error, HasSubstr("api.test"));

    // Plain HTTP on the TLS port gets no answer; the server keeps serving.
    Post plain = agent_post(api, "/collect", SAMPLE, "test-token");
    // Bounds the wait in case the server neither answers nor closes the connection.
    plain.timeout_ms = 500;
    EXPECT_NE(send(plain).code, CURLE_OK);
    EXPECT_EQ(https(api, ca.ca_pem).status, 200);
    // Only the two completed HTTPS requests count: the failed handshake and the plain HTTP attempt
    // leave no record, and the mismatch went to the other server.
    EXPECT_EQ(api.records().size(), 2u);
}

// Gives each fault a fresh server that misbehaves once, then sends the same request twice: the
// first must show the fault, the second must succeed. Finally the two records are compared.
TEST(DevApi, InjectsFaults) {
    struct Case {
        std::string fault;
        CURLcode code;
        long status;
        std::string body_part;
    };
    // An empty body_part matches any body. The last three cases end without an HTTP answer, hence
    // status 0; "slow:1" does so because the client gives up after 500 ms, before the one second
    // has passed.
    const std::vector<Case> cases = {
        {"401", CURLE_OK, 401, "Unauthorized"},
        {"500", CURLE_OK, 500, "Internal Server Error"},
        {"status:503", CURLE_OK, 503, ""},
        {"not-json", CURLE_OK, 200, "not JSON"},
        {"reset", CURLE_RECV_ERROR, 0, ""},
        {"close", CURLE_GOT_NOTHING, 0, ""},
        {"slow:1", CURLE_OPERATION_TIMEDOUT, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        DevApiOptions o;
        o.fault = c.fault;
        o.fault_count = 1;
        DevApi api(o);
        Post p = agent_post(api, "/collect", SAMPLE, "test-token");
        p.timeout_ms = 500;
        Reply r = send(p);
        EXPECT_EQ(r.code, c.code) << r.error;
        EXPECT_EQ(r.status, c.status);
        EXPECT_THAT(r.body, HasSubstr(c.body_part));
        // Among the cases only "not-json" gets here: its status claims success, so the body itself
        // must fail to parse.
        if (c.code == CURLE_OK && c.status == 200) {
            EXPECT_FALSE(Json::accept(r.body));
        }

        // Only the first request misbehaves.
        p.timeout_ms = 5000;
        Reply second = send(p);
        EXPECT_EQ(second.code, CURLE_OK) << second.error;
        EXPECT_EQ(second.status, 200);
        EXPECT_TRUE(Json::accept(second.body)) << second.body;

        // A slow request is recorded when its answer is due, after the second.
        auto recs = api.records();
        // Waits up to 300 × 10 ms = 3 s, enough for the delayed record of "slow:1".
        for (int i = 0; i < 300 && recs.size() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            recs = api.records();
        }
        ASSERT_EQ(recs.size(), 2u);
        // Picks the records by the "fault" member because their order varies: the slow request is
        // recorded second, the other faults first.
        const Json& faulted = recs[0].contains("fault") ? recs[0] : recs[1];
        const Json& normal = recs[0].contains("fault") ? recs[1] : recs[0];
        EXPECT_EQ(faulted["fault"], c.fault);
        EXPECT_EQ(faulted["body"], SAMPLE);  // a retried request can be compared with the first
        EXPECT_FALSE(normal.contains("fault"));
        EXPECT_EQ(normal["status"], 200);
    }
}

// The counterpart of the timeout case above: a delay of 0.3 s is well within the default limit of
// 5000 ms. Only the lower bound is checked, so a loaded machine does not fail the test.
TEST(DevApi, SlowReplyStillArrivesForAPatientClient) {
    DevApiOptions o;
    o.fault = "slow:0.3";
    DevApi api(o);
    auto start = std::chrono::steady_clock::now();
    Reply r = send(agent_post(api, "/collect", SAMPLE, "test-token"));
    EXPECT_EQ(r.status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(DevApi, ASlowRequestDoesNotHoldUpOthers) {
    // The agent's two threads may post at the same time.
    DevApiOptions o;
    o.fault = "slow:1.5";
    o.fault_count = 1;
    DevApi api(o);
    Reply slow;
    // The thread writes `slow`, so it may be read only after join().
    std::thread t([&] { slow = send(agent_post(api, "/collect", SAMPLE, "test-token")); });
    // The head start also decides which request gets the single fault: if the quick one arrived
    // first, it would be the one delayed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the slow one is in
    auto start = std::chrono::steady_clock::now();
    Reply quick = send(agent_post(api, "/packages", Json{{"packages_hash", "x"}}, "test-token"));
    EXPECT_EQ(quick.status, 200);
    // After the 200 ms head start the slow answer is still about 1.3 s away. A server handling one
    // request at a time would hold the quick one that long and miss the 1 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    t.join();
    EXPECT_EQ(slow.status, 200);
    auto recs = api.records();
    ASSERT_EQ(recs.size(), 2u);
    // Records follow the order of the answers, not of arrival, so the quick request comes first.
    EXPECT_EQ(recs[0]["endpoint"], "/packages");
    EXPECT_EQ(recs[1]["fault"], "slow:1.5");
}

TEST(DevApi, ListensOnIpv6Only) {
    DevApiOptions o;
    o.listen = "::1";
    DevApi api(o);
    Post p = agent_post(api, "/collect", SAMPLE, "test-token");
    p.url = "http://[::1]:" + std::to_string(api.port()) + "/collect";
    EXPECT_EQ(send(p).status, 200);
    EXPECT_FALSE(test::tcp_connects("127.0.0.1", api.port()));
}

TEST(DevApi, StopsOnSigtermAndAfterMaxSeconds) {
    {
        DevApi api;
        api.process().signal(SIGTERM);
        // Polling running() is what collects the ended child and stores its exit status, so it
        // must come before exit_status() is read. The loop allows 200 × 10 ms = 2 s.
        for (int i = 0; i < 200 && api.process().running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(api.process().running());
        ASSERT_TRUE(api.process().exit_status().has_value());
        // Tells a server that handled SIGTERM and exited with 0 from one that the signal killed.
        EXPECT_TRUE(WIFEXITED(*api.process().exit_status()));
        EXPECT_EQ(WEXITSTATUS(*api.process().exit_status()), 0);
    }
    {
        DevApiOptions o;
        // No signal is sent this time: the process has to end by itself after 0.3 s, and the loop
        // gives it up to 3 s.
        o.max_seconds = 0.3;
        DevApi api(o);
        for (int i = 0; i < 300 && api.process().running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(api.process().running());
    }
}

TEST(DevApi, RefusesBadCommandLines) {
    const std::string bin = test::dev_api_binary();
    TempDir dir;
    // Apart from the case about the missing token, each line includes one, so that the other
    // argument is the only reason to refuse. Even the name "localhost" is refused as a listening
    // address.
    const std::vector<std::vector<std::string>> cases = {
        {bin, "--listen", "0.0.0.0", "--token", "t"},
        {bin, "--listen", "192.0.2.1", "--token", "t"},
        {bin, "--listen", "localhost", "--token", "t"},
        {bin},  // no token
        {bin, "--token", "t", "--fault", "explode"},
        {bin, "--token", "t", "--fault", "status:42"},
        {bin, "--token", "t", "--tls-cert", "/etc/hostname"},  // certificate without key
    };
    for (const auto& argv : cases) {
        std::string text;
        for (const auto& a : argv) text += a + " ";
        SCOPED_TRACE(text);
        RunOptions ro;
        // Ends the wait if a command line is accepted after all and the server keeps running;
        // completed() then fails the case.
        ro.timeout = 5.0;
        auto res = run_command(argv, ro);
        EXPECT_TRUE(res.completed()) << res.error;
        EXPECT_EQ(res.returncode, 2) << res.out << res.err;
        // The exit status alone would not show whether the server had announced itself as
        // listening before it gave up.
        EXPECT_EQ(res.out.find("listening on"), std::string::npos);
    }
}

}  // namespace
}  // namespace qv
