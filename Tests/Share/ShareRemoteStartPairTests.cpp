// Two share managers on loopback: one asks the other to send its screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ShareManagerFixture.h"
#include "Support/CaseName.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using State = ShareScreen::RemoteSenderStartState;

// One share manager on fake components and a manual clock of its own, listening on [::1].
// Neither side offers RTP V2, so the negotiation settles on the TCP media connection.
struct Side {
    explicit Side(const std::string& name)
        : components(std::make_shared<TestSupport::FakeEngineComponents>()),
          clock(std::make_shared<TestSupport::ManualEngineClock>()),
          listener(std::make_shared<RecordingShareListener>()),
          manager(MakeFakeShareManager(components, clock, sessions, listener, name, false)) {}
    ~Side() { manager->UninitializeNetwork(); }

    Network::NetworkEndpoint Endpoint() const {
        Network::NetworkEndpoint endpoint;
        endpoint.address = "::1";
        endpoint.port = manager->ListeningPort();
        return endpoint;
    }
    std::string Text() const { return EndpointText(Endpoint()); }
    ShareScreen::ShareScreenManager& Engine() { return ShareManagerTesting::Engine(*manager); }

    std::shared_ptr<TestSupport::FakeEngineComponents> components;
    std::shared_ptr<TestSupport::ManualEngineClock> clock;
    RtpTest::FakeRtpV2SessionFactory sessions;
    std::shared_ptr<RecordingShareListener> listener;
    std::unique_ptr<ShareManager> manager;
};

std::string StateEvent(State state, const std::string& peerText) {
    return "remoteStart " + std::to_string(static_cast<int>(state)) + " " + peerText;
}

ShareScreen::ShareScreenConfig RequestedConfig() {
    ShareScreen::ShareScreenConfig config;
    config.width = 1280;
    config.height = 720;
    config.fps = 30;
    return config;
}

// Runs a side's monitor pass by pass (100 ms of its clock each) until the condition holds;
// false after 10 s of real time.
bool StepUntil(Side& side, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!side.clock->WaitForSleepers(1)) return false;
        side.clock->Advance(100ms);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class RemoteStartPairTest : public ::testing::Test {
protected:
    RemoteStartPairTest() {
        // Each knows the other's endpoint, as discovery would tell it.
        a.manager->SetDiscoveredEndpoints({b.Endpoint()});
        b.manager->SetDiscoveredEndpoints({a.Endpoint()});
    }

    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& line : log.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
    }

    TestSupport::LogCapture log;
    Side a{"pair-a"};
    Side b{"pair-b"};
};

struct RefusalCase {
    const char* name;
    bool approvalSet;
};

class RemoteStartRefusalTest : public RemoteStartPairTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RemoteStartRefusalTest, APeerThatDoesNotAllowItLeavesTheRequesterRejectedAndSendsNothing) {
    if (GetParam().approvalSet) {
        b.manager->SetMirrorRequestApproval([this](const Network::NetworkEndpoint&) {
            // The user thinks it over for 20 s of the requester's time, then says No.
            EXPECT_TRUE(a.clock->WaitForSleepers(2));
            a.clock->Advance(20s);
            EXPECT_TRUE(a.clock->WaitForSleepers(2));
            return false;
        });
    }
    ASSERT_TRUE(a.manager->StartMirrorScreenFrom(b.Endpoint(), 0, RequestedConfig()));
    ASSERT_TRUE(a.listener->WaitFor(StateEvent(State::Rejected, b.Text())))
        << ::testing::PrintToString(a.listener->Events());
    EXPECT_EQ(a.listener->Count("remoteStart"), 2u);  // Pending, Rejected
    EXPECT_FALSE(ShareManagerTesting::ControlConnection(*a.manager));
    EXPECT_FALSE(ShareManagerTesting::MediaConnection(*a.manager));
    EXPECT_EQ(ShareManagerTesting::SessionId(*a.manager), 0u);
    EXPECT_FALSE(a.manager->IsRemoteSenderStartPending());
    EXPECT_EQ(log.Count("RequestStartServer refused: not confirmed by the local user"), 1u);

    EXPECT_FALSE(b.manager->IsSending());
    EXPECT_FALSE(b.manager->IsNegotiationActive());
    EXPECT_EQ(b.listener->Count("mirrorSenderStarted"), 0u);
    {
        std::lock_guard lock(b.components->encoder->mutex);
        EXPECT_FALSE(b.components->encoder->started);
    }
    EXPECT_FALSE(b.components->capture->DeliverFrame());
    std::lock_guard lock(a.components->window->mutex);
    EXPECT_TRUE(a.components->window->pictures.empty());
}

INSTANTIATE_TEST_SUITE_P(Refusals, RemoteStartRefusalTest,
                         ::testing::Values(RefusalCase{"WithoutAnApprovalCallback", false},
                                           RefusalCase{"AnsweringNoAfterTwentySeconds", true}),
                         TestSupport::ByName());

TEST_F(RemoteStartPairTest, AnAllowedRequestShowsThePeersScreenUntilTheRequesterStops) {
    int asked = 0;
    b.manager->SetMirrorRequestApproval([&asked](const Network::NetworkEndpoint&) {
        ++asked;
        return true;
    });
    ASSERT_TRUE(a.manager->StartMirrorScreenFrom(b.Endpoint(), 0, RequestedConfig()));

    // B negotiates as the sender; its Start Client starts A's receiver.
    ASSERT_TRUE(a.listener->WaitFor(StateEvent(State::Started, b.Text())))
        << ::testing::PrintToString(a.listener->Events());
    ASSERT_TRUE(b.listener->WaitFor("mirrorSenderStarted"));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(a.manager->IsReceiving());
    EXPECT_TRUE(b.manager->IsSending());

    // A opened the Media connection and B answered Ready.
    ASSERT_TRUE(log.WaitFor("dedicated TCP media ready session="));
    EXPECT_TRUE(ShareManagerTesting::MediaConnection(*a.manager));
    ASSERT_TRUE(StepUntil(b, [&] { return b.Engine().IsTcpMediaSelected(); }));

    // The receiver commits to the stream after a few probe pictures; only then does it present.
    ASSERT_TRUE(b.components->capture->DeliverCursorImage());
    ASSERT_TRUE(b.components->capture->DeliverCursorState(100.0f, 200.0f, true));
    const auto presentBy = std::chrono::steady_clock::now() + 10s;
    do {
        ASSERT_TRUE(b.components->capture->DeliverFrame());
        ASSERT_LT(std::chrono::steady_clock::now(), presentBy) << "no picture reached A's window";
    } while (!a.components->window->WaitPictures(1, 20ms));
    {
        std::lock_guard lock(a.components->window->mutex);
        EXPECT_EQ(a.components->window->pictures.front().width, 1920u);  // B's screen
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        {
            std::lock_guard lock(a.components->window->mutex);
            if (!a.components->window->cursorStates.empty()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no cursor reached A's window";
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(a.listener->Count("remoteStart"), 3u);  // Pending, Accepted, Started
    EXPECT_TRUE(a.listener->WaitFor(StateEvent(State::Accepted, b.Text()), 1, 0ms));
    EXPECT_EQ(b.listener->Count("mirrorSenderStarted"), 1u);

    a.manager->StopShareScreen();
    // The peer may be gone by then: B's stop closes the Media connection, and A forgets the
    // session when that close comes while its receiver is already stopping.
    EXPECT_TRUE(a.listener->WaitFor("remoteStart " + std::to_string(static_cast<int>(State::Idle))));
    EXPECT_FALSE(a.manager->IsReceiving());
    // B's sending flag drops before its capture stops; the line comes after both.
    EXPECT_TRUE(log.WaitFor("StopSender requestId="));
    EXPECT_FALSE(b.manager->IsSending());
    EXPECT_FALSE(b.components->capture->DeliverFrame());
}

}  // namespace
}  // namespace Share::Test
