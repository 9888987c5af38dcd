// needs: linux openssl fork root
// The bearer token: which texts may be sent, that a long one travels whole,
// and saving a per-host token where only the TOKEN file is ours to write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/fs.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "upload/synchronizer.h"
#include "upload/token_file.h"

namespace qv {
namespace {

using test::HttpServer;
using test::LogLines;
using test::RecordedRequest;
using test::Reply;

// A token of `size` characters of the kinds a token service hands out.
std::string long_token(std::size_t size, char seed) {
    // The set has 65 characters, which shares no factor with the step of 7, so the text runs
    // through all of them before it repeats. The seed moves the start: 'x' (120) begins at 120 %
    // 65 = 55, which is '3', and 'y' at 56, which is '4'.
    static const std::string ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
    std::string t;
    t.reserve(size);
    for (std::size_t i = 0; i < size; ++i) t += ALPHABET[(i * 7 + static_cast<std::size_t>(seed)) % ALPHABET.size()];
    return t;
}

std::shared_ptr<StaticData> static_data() {
    return std::make_shared<StaticData>(Json{{"version", "1.8.1"}, {"machine_id", "abc"}});
}

Json config() {
    return {{"enabled", true},
            {"interval", 60},
            {"request_options", {{"timeout", 5}, {"retry", 1}, {"retry_interval", 1}}}};
}

TEST(TokenProblem, WhatMayBeSent) {
    struct Case {
        std::string token;
        const char* problem;  // nullptr: may be sent
    };
    // The limit is inclusive: MAX_TOKEN_LENGTH bytes pass, one more fails. The case with a NUL
    // states its length of 3, since the bare literal would end at "a", a token that may be sent.
    // The last case shows that a line break is refused at the very end too.
    const Case cases[] = {
        {"t", nullptr},
        {long_token(60 * 1024, 'a'), nullptr},
        {long_token(upload::MAX_TOKEN_LENGTH, 'b'), nullptr},
        {long_token(upload::MAX_TOKEN_LENGTH + 1, 'c'), "the token is longer than 65536 bytes"},
        {"", "the token is empty"},
        {"a\nb", "the token holds a line break or another control character"},
        {"a\r\nX-Evil: 1", "the token holds a line break or another control character"},
        {"a\tb", "the token holds a line break or another control character"},
        {std::string("a\0b", 3), "the token holds a line break or another control character"},
        {"a\x7f", "the token holds a line break or another control character"},
        {long_token(60 * 1024, 'd') + "\n", "the token holds a line break or another control character"},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters so that a failing 60 KiB token does not flood the output; the size
        // tells the long cases apart.
        SCOPED_TRACE(c.token.substr(0, 40) + " (" + std::to_string(c.token.size()) + " bytes)");
        auto problem = upload::token_problem(c.token);
        if (c.problem) {
            ASSERT_TRUE(problem);
            EXPECT_EQ(*problem, c.problem);
        } else {
            EXPECT_FALSE(problem) << *problem;
        }
    }
}

TEST(LongToken, TravelsWholeInOneHeaderAndIsTakenFromAReply) {
    // 60 KiB: what some token services hand out, and far more than the 4 KiB
    // a bearer token was once limited to.
    const std::string first = long_token(60 * 1024, 'x');
    const std::string per_host = long_token(60 * 1024 + 17, 'y');
    test::register_secret(first);
    test::register_secret(per_host);
    LogLines logs;
    // Only the first reply carries a token, so the second request shows whether it was taken over,
    // and the second reply that one without a token leaves it in place.
    HttpServer peer({}, [&](const RecordedRequest&, int index) {
        Json reply = {{"config", config()}};
        if (index == 0) reply["token"] = per_host;
        return Reply::json(reply);
    });
    test::TempDir dir;
    // The file starts with the first token and a line break, while the synchronizer gets the bare
    // token. Reading back exactly per_host later proves the file was rewritten.
    std::string token_path = dir.write("TOKEN", first + "\n");
    SynchronizationQueue queue{100};
    SynchronizerOptions o;
    o.api_url = "localhost:" + std::to_string(peer.port());
    o.token_path = token_path;
    Synchronizer sync(first, queue, static_data(), o);

    // The order matters: this request still goes out with the first token and its reply brings the
    // per-host one, which the metrics request must then carry.
    sync.get_config();
    sync.send_metrics({{"n", 1}});
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string expected[] = {first, per_host};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        int authorization = 0;
        for (const auto& [name, value] : reqs[i].headers) authorization += name == "Authorization";
        EXPECT_EQ(authorization, 1);
        EXPECT_EQ(reqs[i].header("Authorization"), "Bearer " + expected[i]);
        // The raw head is searched with the line breaks on both sides, so a token that is cut
        // short, folded or followed by anything else does not match.
        EXPECT_NE(reqs[i].raw_head.find("\r\nAuthorization: Bearer " + expected[i] + "\r\n"), std::string::npos);
    }
    EXPECT_EQ(sync.token(), per_host);
    EXPECT_EQ(read_regular_file(token_path, 1 << 20), per_host);
    EXPECT_TRUE(logs.contains("Token swapped successfully"));
    EXPECT_FALSE(logs.contains("Ignoring per-host token"));
}

TEST(SaveToken, AFileOfOursInADirectoryOfRootsIsRewrittenInPlace) {
    // The package installs /etc/quorvanta_agent owned by root and hands the
    // TOKEN file to the agent's account.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    test::TempDir dir;
    // With root as owner and mode 0755, another user can enter this directory but not create,
    // rename or remove entries in it. Writing into the existing file is the one way left.
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::string path = dir.write("TOKEN", "the-installation-token\n");
    ASSERT_EQ(::chown(path.c_str(), test::NOBODY, test::NOBODY), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    auto out = test::run_as_nobody([&] {
        LogLines logs;
        bool saved = upload::save_token(path, "per-host-token");
        std::string all;
        for (const auto& line : logs.lines()) all += line;
        return std::string(saved ? "saved" : "not saved") + "|" + all;
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "saved|");
    // The new text has 14 bytes and the old one had 23, so an exact match also shows that the old
    // tail was cut off.
    EXPECT_EQ(read_regular_file(path, 1024), "per-host-token");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The same inode means the file itself was written; one renamed over it would have another.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, test::NOBODY);
    EXPECT_EQ(after.st_gid, test::NOBODY);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // A TOKEN of root's there stays as it is, with the line the operator
    // knows.
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    // The mode is still 0640, so with root as owner and group the other user has no access to the
    // file at all.
    out = test::run_as_nobody([&] {
        LogLines logs;
        bool saved = upload::save_token(path, "another");
        return std::string(saved ? "saved" : "not saved") + "|" + (logs.lines().empty() ? "" : logs.lines().back());
    });
    ASSERT_TRUE(out);
    EXPECT_NE(out->find("not saved|[WARN]"), std::string::npos) << *out;
    EXPECT_NE(out->find("Permission denied writing to " + path + ". Proceeding with in-memory token."),
              std::string::npos);
    EXPECT_EQ(read_regular_file(path, 1024), "per-host-token");
}

}  // namespace
}  // namespace qv
