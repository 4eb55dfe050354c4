// A peer that shares its screen to this PC asks this PC to send its own while that share
// ends: the share manager sees a busy engine and lets the request through unasked, and the
// engine is idle by the time it takes the request. The hook puts the end exactly there.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ShareManagerFixture.h"
#include "ShareTestPackets.h"
#include "Support/WaitUntil.h"

namespace Share::Test {
namespace {

using ShareScreen::ScreenCommandKind;

// How the engine goes idle between the consent decision and its handling of the request.
enum class Ending { EngineStopsReceiver, ShareStopped };

struct Interleaving {
    bool negotiated;
    Ending ending;
    bool secondConnection;  // the request comes on a connection of its own
};

std::string Describe(const Interleaving& way) {
    return std::string(way.negotiated ? "negotiated" : "older-path") +
           (way.ending == Ending::EngineStopsReceiver ? " request, receiver stopped" : " request, share stopped") +
           (way.secondConnection ? ", on a second connection" : ", on the Control connection");
}

TEST_F(ShareManagerTest, ARequestLetThroughAsBusyIsRejectedByAnEngineThatWentIdleMeanwhile) {
    std::atomic<int> questions{0};
    manager->SetMirrorRequestApproval([&](const Network::NetworkEndpoint&) {
        ++questions;
        return false;
    });
    std::atomic<bool> armed{false};
    std::atomic<Ending> ending{Ending::EngineStopsReceiver};
    ShareManagerTesting::SetRoutedHook(*manager, [&] {
        if (!armed.exchange(false)) return;
        if (ending.load() == Ending::EngineStopsReceiver) {
            Engine().StopReceiver();
        } else {
            manager->StopShareScreen();
        }
    });

    int startsWithoutConsent = 0;
    for (std::uint32_t i = 0; i < 100; ++i) {
        const Interleaving way{(i & 1) != 0, (i & 2) != 0 ? Ending::ShareStopped : Ending::EngineStopsReceiver,
                               (i & 4) != 0};
        SCOPED_TRACE(std::to_string(i) + ": " + Describe(way));
        auto sharing = Connect();
        ASSERT_TRUE(sharing);
        ASSERT_TRUE(peer.SendCommand(sharing, ScreenCommandKind::StartClient, 0x8, 0, 1280, 720));
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return Engine().IsReceiving(); }));
        auto asking = way.secondConnection ? Connect() : sharing;
        ASSERT_TRUE(asking);

        ending.store(way.ending);
        armed.store(true);
        const std::uint32_t requestId = 1000 + i;
        const std::uint32_t flags = (4242u << 16) | (way.negotiated ? 0x17Au : 0x13Au);
        ASSERT_TRUE(peer.SendCommand(asking, ScreenCommandKind::RequestStartServer, flags, requestId));
        const auto answer = peer.WaitFor(asking, [&](const ScreenPacket& packet) {
            ShareScreen::ScreenCommand command;
            return packet.type == kScrc && ShareScreen::ParseScreenCommand(packet.payload, command) &&
                   command.requestId == requestId &&
                   (command.kind == ScreenCommandKind::RequestStartRejected ||
                    command.kind == ScreenCommandKind::RequestStartAccepted);
        });
        ASSERT_TRUE(answer) << "no answer to the request";
        ASSERT_FALSE(armed.load()) << "the hook did not run";
        ShareScreen::ScreenCommand command;
        ASSERT_TRUE(ShareScreen::ParseScreenCommand(answer->payload, command));
        const bool started = command.kind == ScreenCommandKind::RequestStartAccepted || Engine().IsSending() ||
                             Engine().IsNegotiationActive();
        EXPECT_FALSE(started);
        startsWithoutConsent += started ? 1 : 0;

        manager->StopShareScreen();
        sharing->Close("next interleaving");
        if (asking != sharing) asking->Close("next interleaving");
    }
    EXPECT_EQ(startsWithoutConsent, 0);
    EXPECT_EQ(questions.load(), 0);
    EXPECT_EQ(log.Count("RequestStartServer rejected: not approved on this PC"), 100u);
    EXPECT_EQ(listener->Count("mirrorSenderStarted"), 0u);
}

}  // namespace
}  // namespace Share::Test
