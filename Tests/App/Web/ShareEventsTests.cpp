// Tests of posting share events to a loopback HTTPS service.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <string>

#include "App/Web/ShareEvents.h"
#include "Support/Net/HttpsTestServer.h"
#include "Support/LogCapture.h"

namespace {

using TestSupport::HttpsTestServer;

// One event with everything expected of it: `mirror` picks the method to call, `version` is the
// input, and path, body and label are compared literally with what the server and the log saw.
struct EventCase {
    const char* name;
    bool mirror;
    std::string version;
    std::string path;
    std::string body;
    std::string label;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EventCase; a failing case then prints its name instead of the raw bytes of the struct.
void PrintTo(const EventCase& testCase, std::ostream* out) { *out << testCase.name; }

class ShareEventTest : public ::testing::TestWithParam<EventCase> {
protected:
    // Starts the event and waits until its detached send has ended.
    void Send(const Screen::WebService& service, const EventCase& event) {
        // The callback holds a reference to this latch, so the function must not return before the
        // callback has run.
        std::latch sent(1);
        const Screen::ShareEventSender sender(service, event.version, [&sent] { sent.count_down(); });
        if (event.mirror) {
            sender.ReportMirrorStartup();
        } else {
            sender.ReportExtendStarted();
        }
        sent.wait();
    }

    // Declared before the server, so capturing starts first and ends after the server has gone.
    TestSupport::LogCapture log_;
    HttpsTestServer server_;
};

TEST_P(ShareEventTest, PostsTheEventAndLogsPayloadAndStatus) {
    const EventCase& event = GetParam();
    Send(Screen::WebServiceFromOrigin(server_.Origin(), HttpsTestServer::CaFile()), event);

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, event.path);
    EXPECT_EQ(requests[0].body, event.body);
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].Header("Accept"), "application/json");
    EXPECT_EQ(requests[0].Header("User-Agent"), "Pondrell Screen");
    // These two headers are ones a browser adds; a native client must not send them.
    EXPECT_FALSE(requests[0].HasHeader("Origin"));
    EXPECT_FALSE(requests[0].HasHeader("Sec-Fetch-Site"));

    const auto lines = log_.Matching("[Pondrell Screen][HTTP] ");
    // One line goes out before the send and one after it. payloadBytes counts the escaped body:
    // the version with quotes and a tab is 11 characters raw but 14 escaped, which makes that body
    // 60 bytes.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Pondrell Screen][HTTP] " + event.label + " event sending url=" + server_.Origin() +
                            event.path + " payload=" + event.body +
                            " payloadBytes=" + std::to_string(event.body.size()));
    EXPECT_EQ(lines[1], "[Pondrell Screen][HTTP] " + event.label + " event completed httpStatus=200");
}

TEST_P(ShareEventTest, AClosedPortFailsAtSending) {
    // The port has no listener, so the failure comes from connecting and is reported by the send
    // stage, before any answer is awaited.
    const std::string origin = "https://[::1]:" + std::to_string(TestSupport::ClosedLoopbackPort());
    Send(Screen::WebServiceFromOrigin(origin, HttpsTestServer::CaFile()), GetParam());
    EXPECT_EQ(log_.Count("[Pondrell Screen][HTTP] " + GetParam().label +
                         " event failed stage=WinHttpSendRequest error=12029"),
              1u);
}

TEST_P(ShareEventTest, AnUntrustedCertificateFailsAtSendingWithTheSecureFailure) {
    // This server's certificate is signed by itself, while the client is given the CA file of the
    // ordinary test server. The handshake therefore fails, and the empty request list shows that
    // the payload never left.
    HttpsTestServer foreign(TestSupport::ServerCertificate::SelfSigned);
    Send(Screen::WebServiceFromOrigin(foreign.Origin(), HttpsTestServer::CaFile()), GetParam());
    EXPECT_TRUE(foreign.Requests().empty());
    EXPECT_EQ(log_.Count("[Pondrell Screen][HTTP] " + GetParam().label +
                         " event failed stage=WinHttpSendRequest error=12175"),
              1u);
}

// The answer's body is not read, so only a server that sends no head can hold this send.
TEST_P(ShareEventTest, ShutdownCancelsASendWhoseAnswerStallsAndLogsItAsFailed) {
    // The last field makes the server hold back its answer, which keeps the send waiting in the
    // receive stage.
    server_.SetReply({200, "", {}, true});
    Screen::WebService service = Screen::WebServiceFromOrigin(server_.Origin(), HttpsTestServer::CaFile());
    // Set before the sender is built from the service, so that its send can be cancelled from
    // here.
    service.transfers = std::make_shared<Platform::Http::TransferCanceller>();
    std::latch sent(1);
    const Screen::ShareEventSender sender(service, GetParam().version, [&sent] { sent.count_down(); });
    if (GetParam().mirror) {
        sender.ReportMirrorStartup();
    } else {
        sender.ReportExtendStarted();
    }
    // Cancelling before the server holds the request could stop the send at an earlier stage, and
    // the log line below names the receive stage.
    ASSERT_TRUE(server_.WaitForStalls(1, std::chrono::seconds(60)));
    service.transfers->Cancel();
    sent.wait();
    // A wait of zero only looks: the transfer must already be signed off when the completion
    // callback runs.
    EXPECT_TRUE(service.transfers->WaitIdle(std::chrono::milliseconds(0)));
    EXPECT_EQ(log_.Count("[Pondrell Screen][HTTP] " + GetParam().label +
                         " event failed stage=WinHttpReceiveResponse error=12017"),
              1u);
    EXPECT_EQ(log_.Count("event completed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Events, ShareEventTest,
    ::testing::Values(EventCase{"mirror", true, "1.2.3", "/api/pondrell/screen/windows-mirror",
                                "{\"event\":\"mirror-screen-startup\",\"version\":\"1.2.3\"}", "mirror startup"},
                      EventCase{"extend_escaped_version", false, "2.0 \"beta\"\t", "/api/pondrell/screen/windows-extend",
                                "{\"event\":\"extend-screen-started\",\"version\":\"2.0 \\\"beta\\\"\\t\"}",
                                "extend startup"}));

// With no service configured the completion callback is not run either, so a caller must not wait
// for it in that case.
TEST(ShareEventSender, WithoutAServiceSendsAndLogsNothing) {
    TestSupport::LogCapture log;
    bool sent = false;
    const Screen::ShareEventSender sender(Screen::WebService{}, "1.2.3", [&sent] { sent = true; });
    sender.ReportMirrorStartup();
    sender.ReportExtendStarted();
    EXPECT_FALSE(sent);
    EXPECT_EQ(log.Count("[Pondrell Screen][HTTP]"), 0u);
}

}  // namespace
