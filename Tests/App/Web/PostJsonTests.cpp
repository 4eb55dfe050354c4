// Tests of POSTing JSON to a loopback HTTPS service.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "App/Web/HttpJson.h"
#include "Platform/Text/Utf.h"
#include "Support/Net/HttpsTestServer.h"

namespace {

using TestSupport::HttpsTestReply;
using TestSupport::HttpsTestServer;

// Posts JSON to a loopback HTTPS server and checks both sides: the response the caller gets and
// the request the server recorded. Tests script the server's reply first, then post through the
// fixture, whose service is made from the server's origin and CA file. Failures without a usable
// answer, such as a refused URL, an untrusted certificate, a time-out or a cancel, all appear as
// status 0.
class PostJsonTest : public ::testing::Test {
protected:
    Screen::HttpJsonResponse Post(const std::string& url, const std::string& body = "{\"a\":1}",
                                  std::uint32_t timeoutMs = 10000) {
        return Screen::PostJson(service_, Platform::Text::Utf8ToWide(url), body, timeoutMs);
    }

    HttpsTestServer server_;
    // Built from server_, which must therefore stay declared before it.
    Screen::WebService service_ = Screen::WebServiceFromOrigin(server_.Origin(), HttpsTestServer::CaFile());
};

TEST_F(PostJsonTest, PostsTheBodyWithTheFourHeadersAndReturnsTheAnswer) {
    server_.SetReply({200, "{\"received\":true}", {}, false});
    // Holds a two-byte UTF-8 character, to show that the body is sent as its bytes stand.
    const std::string body = "{\"message\":\"caf\xC3\xA9\"}";
    const auto response = Post(server_.Origin() + "/api/feedback?lang=en", body);
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.IsSuccess());
    EXPECT_EQ(response.body, "{\"received\":true}");

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/feedback?lang=en");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("Accept"), "application/json");
    EXPECT_EQ(request.Header("Origin"), server_.Origin());
    EXPECT_EQ(request.Header("Sec-Fetch-Site"), "none");
    EXPECT_EQ(request.Header("User-Agent"), "Pondrell Screen");
    EXPECT_FALSE(request.HasHeader("Cookie"));
    EXPECT_FALSE(request.HasHeader("Expect"));
}

TEST_F(PostJsonTest, AnEmptyPathIsSentAsTheRoot) {
    Post(server_.Origin());
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].target, "/");
}

struct AnswerCase {
    const char* name;
    HttpsTestReply reply;
    int status;
    // An upper bound: substr stops at the end of a shorter body, so 100 simply means the whole
    // text of the server error.
    std::size_t bodyBytes;
};

// GoogleTest finds this by its name and prints the case's name instead of the raw parameter.
void PrintTo(const AnswerCase& testCase, std::ostream* out) { *out << testCase.name; }

class PostJsonAnswerTest : public PostJsonTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(PostJsonAnswerTest, ReturnsStatusAndAtMostTheFirst64KiB) {
    server_.SetReply(GetParam().reply);
    const auto response = Post(server_.Origin() + "/api/feedback");
    EXPECT_EQ(response.status, GetParam().status);
    EXPECT_EQ(response.body, GetParam().reply.body.substr(0, GetParam().bodyBytes));
    // One request even for the 302, so the redirect was handed back and not followed.
    EXPECT_EQ(server_.Requests().size(), 1u);
}

std::string Pattern(std::size_t size) {
    std::string text(size, ' ');
    // Repeats a to z, so a body with a lost or shifted piece differs from the expected one, which
    // a single repeated letter would hide unless its length changed.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// 64 KiB is 65536 bytes: a body of just that size arrives whole, and one of 70000 loses its last
// 4464 bytes without changing the status.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostJsonAnswerTest,
    ::testing::Values(AnswerCase{"server_error", {500, "{\"error\":\"internal\"}", {}, false}, 500, 100},
                      AnswerCase{"redirect_not_followed", {302, "", {"Location: /elsewhere"}, false}, 302, 0},
                      AnswerCase{"exactly_64KiB", {200, Pattern(65536), {}, false}, 200, 65536},
                      AnswerCase{"cut_at_64KiB", {200, Pattern(70000), {}, false}, 200, 65536}));

TEST_F(PostJsonTest, RefusesWhatIsNotAnHttpsUrlWithAHostWithoutConnecting) {
    // The refused URLs with a host name the running server's port, so an attempt to connect would
    // show in its connection count.
    const std::string port = std::to_string(server_.Port());
    const std::vector<std::string> urls = {"", "http://[::1]:" + port + "/api/feedback", "https:///api/feedback",
                                           "/api/feedback", "ftp://[::1]:" + port + "/x"};
    for (const auto& url : urls) {
        const auto response = Post(url);
        EXPECT_EQ(response.status, 0) << url;
        EXPECT_TRUE(response.body.empty()) << url;
    }
    EXPECT_EQ(server_.Connections(), 0u);
}

TEST(PostJsonTrust, AServerCertificateFromAnotherIssuerGivesNoStatus) {
    // The certificate doesn't come from the CA the service trusts, so the TLS handshake fails
    // before any request is sent.
    HttpsTestServer server(TestSupport::ServerCertificate::SelfSigned);
    const auto service = Screen::WebServiceFromOrigin(server.Origin(), HttpsTestServer::CaFile());
    const auto response = Screen::PostJson(service, Platform::Text::Utf8ToWide(server.Origin() + "/x"), "{}", 10000);
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(PostJsonTest, AServerThatNeverAnswersGivesNoStatusAfterTheTimeOut) {
    // The last member makes the server hold back its answer, leaving the 300 ms time-out to end
    // the call.
    server_.SetReply({200, "", {}, true});
    const auto response = Post(server_.Origin() + "/api/feedback", "{}", 300);
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.body.empty());
}

TEST_F(PostJsonTest, ACancelAtShutdownGivesNoStatusThoughTheServerStallsMidBody) {
    HttpsTestReply stalled{200, "{\"received\":true}", {}, false};
    stalled.stallMidBody = true;
    server_.SetReply(stalled);
    // Set before the posting thread starts, as that thread reads service_.
    service_.transfers = std::make_shared<Platform::Http::TransferCanceller>();
    // Post blocks, so it runs on another thread; its time-out of two minutes is long enough that
    // the cancel, not the time-out, ends it.
    auto posting = std::async(std::launch::async, [this] { return Post(server_.Origin() + "/api/feedback", "{}", 120000); });
    // Cancels only once the server has stalled in the middle of the body, so the part already sent
    // must be dropped too: the status is 0 and the body empty.
    ASSERT_TRUE(server_.WaitForStalls(1, std::chrono::seconds(60)));
    service_.transfers->Cancel();
    const auto response = posting.get();
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.body.empty());
}

}  // namespace
