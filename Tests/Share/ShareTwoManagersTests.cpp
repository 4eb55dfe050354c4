// Two share managers in one process on [::1], each with fake engine components, sharing
// through real sockets. The receiver offers no RTP V2, so the pictures travel on the TCP
// media connection, which needs no RTP peer.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ShareManagerFixture.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;

// One share manager with fake components on the steady clock.
struct Side {
    explicit Side(bool rtpV2) {
        ShareScreen::ShareScreenManagerOptions options;
        options.components = components;
        options.rtpSessions = sessions.Factory();
        options.advertiseRtpV2 = rtpV2;
        manager = std::make_unique<ShareManager>(std::move(options));
        manager->SetListener(listener);
        Network::NetworkConfig config;
        config.discoveryInstanceId = rtpV2 ? "share-a" : "share-b";
        EXPECT_TRUE(manager->InitializeNetwork(config));
    }
    Network::NetworkEndpoint Endpoint() const {
        Network::NetworkEndpoint endpoint;
        endpoint.address = "::1";
        endpoint.port = manager->ListeningPort();
        return endpoint;
    }

    std::shared_ptr<TestSupport::FakeEngineComponents> components =
        std::make_shared<TestSupport::FakeEngineComponents>();
    RtpTest::FakeRtpV2SessionFactory sessions;
    std::shared_ptr<RecordingShareListener> listener = std::make_shared<RecordingShareListener>();
    std::unique_ptr<ShareManager> manager;
};

class TwoShareManagersTest : public ::testing::Test {
protected:
    ~TwoShareManagersTest() override { StopPictures(); }

    // A's capture hands over a picture every 20 ms until StopPictures.
    void StartPictures() {
        pump_ = std::thread([this] {
            while (pumping_) {
                a.components->capture->DeliverFrame();
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    void StopPictures() {
        pumping_ = false;
        if (pump_.joinable()) pump_.join();
    }

    // A mirrors to B until B's window has shown pictures that came on the Media connection.
    void MirrorAToB() {
        ASSERT_TRUE(a.manager->StartMirrorScreenTo(b.Endpoint(), 0, {}));
        StartPictures();
        ASSERT_TRUE(b.components->window->WaitPictures(5, 60s));
        EXPECT_EQ(b.manager->GetVideoInfoStatus().transport, "TCP");
        EXPECT_TRUE(b.manager->IsReceiving());
        EXPECT_TRUE(a.manager->IsSending());
        EXPECT_TRUE(log.WaitFor("media transport selected=TCP", 1, 10s));
    }

    // Runs the call on a thread of its own; false when it has not returned within 30 s.
    static bool Returns(const std::function<void()>& call) {
        auto done = std::async(std::launch::async, call);
        return done.wait_for(30s) == std::future_status::ready;
    }

    // The index of the first log line from `from` on holding the text, or the number of lines.
    std::size_t FirstLine(const std::string& text, std::size_t from = 0) const {
        const auto lines = log.Lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return i;
        }
        return lines.size();
    }

    TestSupport::LogCapture log;
    Side a{true};
    Side b{false};
    std::atomic<bool> pumping_{true};
    std::thread pump_;
};

TEST_F(TwoShareManagersTest, AReceiverWithoutRtpV2GetsThePicturesOnTheMediaConnectionUntilTheSenderStops) {
    ASSERT_NO_FATAL_FAILURE(MirrorAToB());
    EXPECT_GE(log.Count("transport=tcp-media-v1"), 1u);
    EXPECT_EQ(log.Count("transport=webrtc-rtp-v2"), 0u);

    // Pictures still flow while the sender stops.
    ASSERT_TRUE(Returns([&] { a.manager->StopShareScreen(); }));
    EXPECT_FALSE(a.manager->IsSending());
    EXPECT_FALSE(a.manager->IsNegotiationActive());
    EXPECT_EQ(ShareManagerTesting::ControlConnection(*a.manager), nullptr);
    EXPECT_EQ(ShareManagerTesting::MediaConnection(*a.manager), nullptr);
    EXPECT_TRUE(log.WaitFor("StopReceiver completed wasReceiving=YES", 1, 30s));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (b.manager->IsReceiving() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(b.manager->IsReceiving());
}

TEST_F(TwoShareManagersTest, AMirrorStartWhileReceivingFirstAsksTheSenderToStop) {
    ASSERT_NO_FATAL_FAILURE(MirrorAToB());
    StopPictures();
    const std::size_t from = log.Lines().size();
    ASSERT_TRUE(b.manager->StartMirrorScreenTo(a.Endpoint(), 0, {}));
    // B asked A to stop before it stopped its own receiver and connected anew. A answers at
    // once, so B's receiver may stop on A's answer before B has logged its own send.
    const std::size_t asked = FirstLine("RequestRemoteSenderStop requestId=", from);
    const std::size_t stopped = FirstLine("StopReceiver completed wasReceiving=YES", from);
    const std::size_t started = FirstLine("Mirror sender negotiation started", from);
    EXPECT_LT(asked, stopped);
    EXPECT_LT(stopped, started);
    EXPECT_LT(FirstLine("RequestRemoteSenderStop completed result=YES", from), started);
    EXPECT_LT(started, log.Lines().size());
    EXPECT_TRUE(log.WaitFor("Control TCP receive type=Screen Command command=Request Stop Server", 1, 30s));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (a.manager->IsSending() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(a.manager->IsSending());
    EXPECT_TRUE(Returns([&] { b.manager->StopShareScreen(); }));
}

}  // namespace
}  // namespace Share::Test
