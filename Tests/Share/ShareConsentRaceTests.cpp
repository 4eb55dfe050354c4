// A peer that shares its screen to this PC asks this PC to send its own while that share
// ends: the share manager sees a busy engine and lets the request through unasked, and the
// engine is idle by the time it takes the request. The hook puts the end exactly there.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ShareManagerFixture.h"
#include "Support/CaseName.h"
#include "ShareTestPackets.h"
#include "Support/WaitUntil.h"

namespace Share::Test {
namespace {

using ShareScreen::ScreenCommandKind;

// How the engine goes idle between the consent decision and its handling of the request.
enum class Ending { EngineStopsReceiver, ShareStopped };

struct Interleaving {
    const char* name;
    bool negotiated;
    Ending ending;
    bool secondConnection;  // the request comes on a connection of its own
};

class ConsentRaceTest : public ShareManagerTest, public ::testing::WithParamInterface<Interleaving> {};

TEST_P(ConsentRaceTest, ARequestLetThroughAsBusyIsRejectedByAnEngineThatWentIdleMeanwhile) {
    const Interleaving& way = GetParam();
    std::atomic<int> questions{0};
    manager->SetMirrorRequestApproval([&](const Network::NetworkEndpoint&) {
        ++questions;
        return false;
    });
    std::atomic<bool> armed{false};
    ShareManagerTesting::SetRoutedHook(*manager, [&] {
        if (!armed.exchange(false)) return;
        if (way.ending == Ending::EngineStopsReceiver) {
            Engine().StopReceiver();
        } else {
            manager->StopShareScreen();
        }
    });

    auto sharing = Connect();
    ASSERT_TRUE(sharing);
    ASSERT_TRUE(peer.SendCommand(sharing, ScreenCommandKind::StartClient, 0x8, 0, 1280, 720));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return Engine().IsReceiving(); }));
    auto asking = way.secondConnection ? Connect() : sharing;
    ASSERT_TRUE(asking);

    armed.store(true);
    constexpr std::uint32_t kRequestId = 1000;
    const std::uint32_t flags = (4242u << 16) | (way.negotiated ? 0x17Au : 0x13Au);
    ASSERT_TRUE(peer.SendCommand(asking, ScreenCommandKind::RequestStartServer, flags, kRequestId));
    const auto answer = peer.WaitFor(asking, [&](const ScreenPacket& packet) {
        ShareScreen::ScreenCommand command;
        return packet.type == kScrc && ShareScreen::ParseScreenCommand(packet.payload, command) &&
               command.requestId == kRequestId &&
               (command.kind == ScreenCommandKind::RequestStartRejected ||
                command.kind == ScreenCommandKind::RequestStartAccepted);
    });
    ASSERT_TRUE(answer) << "no answer to the request";
    ASSERT_FALSE(armed.load()) << "the hook did not run";
    ShareScreen::ScreenCommand command;
    ASSERT_TRUE(ShareScreen::ParseScreenCommand(answer->payload, command));
    EXPECT_EQ(command.kind, ScreenCommandKind::RequestStartRejected);
    EXPECT_FALSE(Engine().IsSending());
    EXPECT_FALSE(Engine().IsNegotiationActive());
    EXPECT_EQ(questions.load(), 0);
    EXPECT_EQ(log.Count("RequestStartServer rejected: not approved on this PC"), 1u);
    EXPECT_EQ(listener->Count("mirrorSenderStarted"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Interleavings, ConsentRaceTest,
    ::testing::Values(
        Interleaving{"OlderPathReceiverStoppedOnTheControlConnection", false, Ending::EngineStopsReceiver, false},
        Interleaving{"NegotiatedReceiverStoppedOnTheControlConnection", true, Ending::EngineStopsReceiver, false},
        Interleaving{"OlderPathShareStoppedOnTheControlConnection", false, Ending::ShareStopped, false},
        Interleaving{"NegotiatedShareStoppedOnTheControlConnection", true, Ending::ShareStopped, false},
        Interleaving{"OlderPathReceiverStoppedOnASecondConnection", false, Ending::EngineStopsReceiver, true},
        Interleaving{"NegotiatedReceiverStoppedOnASecondConnection", true, Ending::EngineStopsReceiver, true},
        Interleaving{"OlderPathShareStoppedOnASecondConnection", false, Ending::ShareStopped, true},
        Interleaving{"NegotiatedShareStoppedOnASecondConnection", true, Ending::ShareStopped, true}),
    TestSupport::ByName());

}  // namespace
}  // namespace Share::Test
