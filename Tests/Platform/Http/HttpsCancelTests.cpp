// Transfers that a canceller ends while the server stalls half-way through the body.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "Platform/Http/HttpsPost.h"
#include "Support/Net/HttpsTestServer.h"
#include "Support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using Platform::Http::PostResult;
using Platform::Http::TransferCanceller;
using TestSupport::HttpsTestReply;
using TestSupport::HttpsTestServer;

// Twice the 60 s that the tests wait for a result, so a transfer that ends within the wait was not
// ended by its time-out.
constexpr std::uint32_t kLongTimeoutMs = 120'000;  // far beyond the test's own time-out

// The 20000-byte body stays below the body limits used in this file, so the limit cannot be what
// ends the transfer.
HttpsTestReply StallMidBody() {
    HttpsTestReply reply;
    reply.body = std::string(20000, 'x');
    reply.stallMidBody = true;
    return reply;
}

// Builds the request shared by the GET tests. The canceller is shared with the caller, who keeps a
// reference to cancel through while Get is blocked.
Platform::Http::GetRequest GetTo(const HttpsTestServer& server, std::shared_ptr<TransferCanceller> canceller) {
    Platform::Http::GetRequest request;
    request.url = server.Origin() + "/feed.xml";
    request.userAgent = "PondrellTest";
    request.timeoutMs = kLongTimeoutMs;
    request.bodyLimit = 1 << 20;
    request.caFile = HttpsTestServer::CaFile();
    request.canceller = std::move(canceller);
    return request;
}

// One kind of transfer, run on its own thread.
struct TransferCase {
    // Becomes the suffix of the test name, so it has to be unique and made of letters and digits.
    const char* name;
    // Starts the transfer and blocks until it ends. Results are brought to PostResult so that one
    // test body can check them all; the folder matters to the case that writes a file.
    std::function<PostResult(const HttpsTestServer&, std::shared_ptr<TransferCanceller>, const std::string& folder)>
        run;
};

class CancelledTransfer : public testing::TestWithParam<TransferCase> {};

// Starts a transfer on a second thread, waits until the server has stalled, cancels from this
// thread and then checks that nothing of the half-received answer is handed out.
TEST_P(CancelledTransfer, EndsAsAFailureWhenCancelledMidBody) {
    HttpsTestServer server;
    server.SetReply(StallMidBody());
    const TestSupport::TempFolder folder;
    auto canceller = std::make_shared<TransferCanceller>();
    // The lambda captures locals by reference. The future is declared after them and its
    // destructor waits for the thread, so the references stay valid even when an assertion below
    // leaves the test early.
    auto running = std::async(std::launch::async, [&] { return GetParam().run(server, canceller, folder.Path()); });

    // Cancelling before the server reports the stall could hit the connect or send step, and the
    // stage checked below would then differ.
    ASSERT_TRUE(server.WaitForStalls(1, 60s));
    // A zero wait turns WaitIdle into a poll: false while the transfer runs, and true at the end
    // of the test once it has returned.
    EXPECT_FALSE(canceller->WaitIdle(0ms)) << "the transfer is counted while it runs";
    canceller->Cancel();
    // Without the cancel this would wait for the 120 s time-out and then report it.
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    const PostResult result = running.get();
    EXPECT_FALSE(result.completed);
    EXPECT_TRUE(result.cancelled);
    // Status and body are both empty, so a caller cannot take the part that had arrived for a
    // short but valid answer.
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.body.empty());
    EXPECT_EQ(result.error, Platform::Http::kErrorOperationCancelled);
    EXPECT_EQ(result.failedStage, Platform::Http::Stage::ReceiveResponse);
    EXPECT_TRUE(canceller->WaitIdle(0ms));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CancelledTransfer,
    testing::Values(
        TransferCase{"GetIntoMemory",
                     [](const HttpsTestServer& server, std::shared_ptr<TransferCanceller> canceller, const std::string&) {
                         return PostResult(Platform::Http::Get(GetTo(server, std::move(canceller))));
                     }},
        TransferCase{"GetIntoFile",
                     [](const HttpsTestServer& server, std::shared_ptr<TransferCanceller> canceller,
                        const std::string& folder) {
                         // O_EXCL makes the open fail if the name exists; the temporary folder is
                         // created anew for each run of the test.
                         const int fd = ::open((folder + "/download").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                               0600);
                         Platform::Http::GetRequest request = GetTo(server, std::move(canceller));
                         // The descriptor belongs to this case: it stays open for the whole of Get
                         // and is closed here after Get has returned, cancelled or not.
                         request.bodyFd = fd;
                         const Platform::Http::GetResult result = Platform::Http::Get(request);
                         ::close(fd);
                         return PostResult(result);
                     }},
        TransferCase{"Post",
                     [](const HttpsTestServer& server, std::shared_ptr<TransferCanceller> canceller, const std::string&) {
                         // Filled in by hand because GetTo makes a GET request. Time-out, CA file
                         // and canceller match it, so the same expectations apply.
                         Platform::Http::PostRequest request;
                         request.url = server.Origin() + "/api/feedback";
                         request.headers = {"Content-Type: application/json"};
                         request.userAgent = "PondrellTest";
                         request.body = "{\"message\":\"hello\"}";
                         request.timeoutMs = kLongTimeoutMs;
                         request.bodyLimit = 65536;
                         request.caFile = HttpsTestServer::CaFile();
                         request.canceller = std::move(canceller);
                         return Platform::Http::Post(request);
                     }}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(CancelledTransferStart, AnAlreadyCancelledTransferNeverConnects) {
    HttpsTestServer server;
    server.SetReply(StallMidBody());
    auto canceller = std::make_shared<TransferCanceller>();
    // The cancelled state stays with the canceller: it is set before any transfer exists, and the
    // Get that starts later must still see it.
    canceller->Cancel();
    canceller->Cancel();  // a second cancel changes nothing
    const Platform::Http::GetResult result = Platform::Http::Get(GetTo(server, canceller));
    EXPECT_FALSE(result.completed);
    EXPECT_TRUE(result.cancelled);
    // The stage differs from that of a transfer cancelled mid-answer, which reports
    // ReceiveResponse. Together with the zero connections it shows that the check comes before the
    // connect.
    EXPECT_EQ(result.failedStage, Platform::Http::Stage::SendRequest);
    EXPECT_EQ(server.Connections(), 0u);
}

TEST(CancelledTransferStart, ACancelStillWaitingForTheAnswerHeadEndsItToo) {
    HttpsTestServer server;
    HttpsTestReply silent;
    // Holds back the whole answer, head included, unlike stallMidBody. The client is then waiting
    // for its first byte when the cancel comes.
    silent.stall = true;
    server.SetReply(silent);
    auto canceller = std::make_shared<TransferCanceller>();
    auto running = std::async(std::launch::async, [&] { return Platform::Http::Get(GetTo(server, canceller)); });
    ASSERT_TRUE(server.WaitForStalls(1, 60s));
    canceller->Cancel();
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    const Platform::Http::GetResult result = running.get();
    EXPECT_TRUE(result.cancelled);
    // Waiting for the head and reading the body count as the same stage, so callers cannot tell
    // the two apart by it.
    EXPECT_EQ(result.failedStage, Platform::Http::Stage::ReceiveResponse);
}

}  // namespace
