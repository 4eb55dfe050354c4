/*
 * Sends GET requests to an HttpsTestServer started inside each test and checks status, body, limit
 * flag and error. RequestTo builds the request and Reply the canned answer, which has to be
 * installed before Get is called because Get blocks until the transfer ends. The table cases keep
 * the body in memory, and the later tests write it to a descriptor, cancel through a callback, or
 * expect to be refused.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>

#include "Platform/Http/HttpsPost.h"
#include "Support/Net/HttpsTestServer.h"
#include "Support/TempFolder.h"

namespace {

using Platform::Http::Get;
using Platform::Http::GetRequest;
using Platform::Http::GetResult;
using TestSupport::HttpsTestReply;
using TestSupport::HttpsTestServer;

// The limit counts body bytes. Callers add the descriptor or the cancel callback to the returned
// request when they need one.
GetRequest RequestTo(const std::string& url, std::size_t limit) {
    GetRequest request;
    request.url = url;
    request.userAgent = "PondrellTest";
    request.timeoutMs = 10000;
    request.bodyLimit = limit;
    request.caFile = HttpsTestServer::CaFile();
    return request;
}

// With stall set, the server holds the answer back, which leaves the client waiting until it is
// cancelled or times out.
HttpsTestReply Reply(int status, std::string body, std::vector<std::string> headers = {}, bool stall = false) {
    HttpsTestReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    reply.stall = stall;
    return reply;
}

// The reply and the limit set up the case; the remaining fields are what Get must report for it.
struct GetCase {
    const char* name;
    HttpsTestReply reply;
    std::size_t limit;
    bool completed;
    int status;
    std::string body;
    bool limitReached;
};

class HttpsGet : public testing::TestWithParam<GetCase> {};

TEST_P(HttpsGet, AnswersAsServed) {
    const GetCase& c = GetParam();
    HttpsTestServer server;
    server.SetReplyFor("/feed.xml", c.reply);
    // Any other path answers 404 "elsewhere", so a client that followed the redirect would show a
    // wrong status and body as well as a second request.
    server.SetReply(Reply(404, "elsewhere"));
    const GetResult result = Get(RequestTo(server.Origin() + "/feed.xml", c.limit));
    EXPECT_EQ(result.completed, c.completed);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
    EXPECT_EQ(result.limitReached, c.limitReached);
    ASSERT_EQ(server.Requests().size(), 1u) << "a redirect is never followed";
    EXPECT_EQ(server.Requests()[0].method, "GET");
    EXPECT_EQ(server.Requests()[0].Header("User-Agent"), "PondrellTest");
}

// The limit is inclusive: 5 bytes with limit 5 arrive whole and unflagged, while 6 bytes are cut
// to "12345" and flagged, still with completed true and status 200. Error and redirect statuses
// count as completed too, since an answer did arrive.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsGet,
    testing::Values(GetCase{"Ok", Reply(200, "<rss/>"), 100, true, 200, "<rss/>", false},
                    GetCase{"ExactlyAtLimit", Reply(200, "12345"), 5, true, 200, "12345", false},
                    GetCase{"OverLimit", Reply(200, "123456"), 5, true, 200, "12345", true},
                    GetCase{"ServerError", Reply(500, "oops"), 100, true, 500, "oops", false},
                    GetCase{"Redirect", Reply(302, "", {"Location: /elsewhere"}), 100, true, 302, "", false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string,
// which fails the comparison with the payload.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(HttpsGetToFile, WritesTheBodyToTheDescriptorUpToTheLimit) {
    HttpsTestServer server;
    const std::string payload(300000, 'p');
    server.SetReply(Reply(200, payload));
    const TestSupport::TempFolder folder;
    // Runs with limits of 300000 and 299999 bytes: the first takes the whole payload, the second
    // drops its last byte and must set limitReached.
    for (const std::size_t limit : {payload.size(), payload.size() - 1}) {
        // The limit is part of the name because O_EXCL would refuse to create the same file in the
        // second round.
        const auto path = folder / ("file" + std::to_string(limit));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        GetRequest request = RequestTo(server.Origin() + "/file", limit);
        request.bodyFd = fd;
        const GetResult result = Get(request);
        ::close(fd);
        EXPECT_TRUE(result.completed);
        // Counts the bytes kept, not those the server offered, so it equals the limit in both
        // rounds.
        EXPECT_EQ(result.bodyBytes, limit);
        EXPECT_EQ(result.limitReached, limit < payload.size());
        EXPECT_TRUE(result.body.empty()) << "nothing kept in memory";
        EXPECT_EQ(ReadFile(path), payload.substr(0, limit));
    }
}

TEST(HttpsGetToFile, CancelEndsTheTransfer) {
    HttpsTestServer server;
    server.SetReply(Reply(200, "", {}, true));  // no answer comes
    std::atomic<int> asked{0};
    GetRequest request = RequestTo(server.Origin() + "/file", 100);
    // Says no three times and yes from the fourth call on, so the transfer has to keep asking
    // while it waits for an answer.
    request.cancelled = [&] { return ++asked > 3; };
    const GetResult result = Get(request);
    EXPECT_FALSE(result.completed);
    EXPECT_TRUE(result.cancelled);
}

TEST(HttpsGetRefusals, UntrustedCertificatesAndPlainHttpGetNothing) {
    // The certificate is self-signed and not covered by the CA file that RequestTo sets, so the
    // handshake must fail before any of the body is delivered.
    HttpsTestServer foreign(TestSupport::ServerCertificate::SelfSigned);
    foreign.SetReply(Reply(200, "secret"));
    GetResult result = Get(RequestTo(foreign.Origin() + "/", 100));
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.error, Platform::Http::kErrorSecureFailure);
    EXPECT_TRUE(result.body.empty());

    // Aims plain HTTP at the same port. The empty request list below covers both attempts: neither
    // got as far as a request the server recorded.
    result = Get(RequestTo("http://[::1]:" + std::to_string(foreign.Port()) + "/", 100));
    EXPECT_FALSE(result.completed);
    EXPECT_TRUE(foreign.Requests().empty());
}

}  // namespace
