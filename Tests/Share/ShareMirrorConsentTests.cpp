// The user's consent to a Mirror request, as a table of cases.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "ShareManagerFixture.h"
#include "Support/CaseName.h"
#include "ShareTestPackets.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using ShareScreen::ScreenCommandKind;

// Request Start Server with the required flag, negotiated, asking for cursor state on
// UDP port 4242.
constexpr std::uint32_t kMirrorRequestFlags = (4242u << 16) | 0x17A;
// The expected log lines below spell this number out as "requestId=31", so the constant and those
// strings have to change together.
constexpr std::uint32_t kRequestId = 31;

// None installs no approval callback at all, while No and Yes install one that gives that answer.
enum class Approval { None, No, Yes };

struct ConsentCase {
    const char* name;
    Approval approval;
    // < 0: not invited; otherwise the request comes this long after the invitation.
    std::chrono::milliseconds invitedBefore;
    // Calls StopShareScreen after the invitation is noted and before the clock moves. It has no
    // effect in a case that isn't invited.
    bool forgetInvitation;
    // Whether the "awaiting local confirmation" line is expected. It is logged even when no
    // callback is installed, so it doesn't imply that the callback ran.
    bool asked;
    // True when the request gets past the consent check and is accepted, false when the peer gets
    // Request Start Rejected.
    bool routed;
};

class MirrorConsentTest : public ShareManagerTest, public ::testing::WithParamInterface<ConsentCase> {};

TEST_P(MirrorConsentTest, APeersRequestToMakeThisPcSendIsRoutedOnlyWhenInvitedOrConfirmed) {
    const ConsentCase& c = GetParam();
    // Atomic because the callback runs on the connection's receive thread while the test thread
    // reads the count.
    std::atomic<int> questions{0};
    if (c.approval != Approval::None) {
        manager->SetMirrorRequestApproval([&, yes = c.approval == Approval::Yes](const Network::NetworkEndpoint& from) {
            EXPECT_EQ(from.address, "::1");
            ++questions;
            return yes;
        });
    }
    auto connection = Connect();
    ASSERT_TRUE(connection);
    // Stays null in the cases without an invitation, so the comparison after a refusal then means
    // that no Control connection was taken on.
    std::shared_ptr<Network::TcpConnection> controlBefore;
    if (c.invitedBefore >= 0ms) {
        // The share manager's end of the peer's connection stands for the one a Mirror start opened.
        ASSERT_TRUE(peer.SendCommand(connection, ScreenCommandKind::StartClient, 0x8, 1));
        ASSERT_TRUE(log.WaitFor("command=Start Client"));
        ShareManagerTesting::NoteMirrorInvitation(*manager, Control());
        if (c.forgetInvitation) manager->StopShareScreen();
        // Moves the test clock rather than sleeping, so the 14 and 16 second cases cost no real
        // time.
        clock->Advance(c.invitedBefore);
        controlBefore = Control();
        // The refusal branch expects no "Control TCP receive" line at all, so what was logged
        // while setting up the invitation has to go first.
        log.Clear();
    }
    ASSERT_TRUE(peer.SendCommand(connection, ScreenCommandKind::RequestStartServer, kMirrorRequestFlags, kRequestId));
    const std::string request = "endpoint=[::1]:";
    if (c.routed) {
        ASSERT_TRUE(log.WaitFor("Control TCP receive type=" + Network::PacketTypeName(kScrc) +
                                " command=Request Start Server requestId=31"));
        // Taking front() is sound here because the wait above has already seen a matching line.
        EXPECT_EQ(log.Matching("command=Request Start Server requestId=31").front().find("accepted=YES") !=
                      std::string::npos,
                  true);
        EXPECT_TRUE(Control());
        // The port comes from the upper 16 bits of the request's flags: (4242 << 16) >> 16 = 4242.
        EXPECT_TRUE(log.WaitFor("mirror requester cursor UDP destination=[::1]:4242"));
        EXPECT_TRUE(manager->HasCursorUdpPeer());
        EXPECT_EQ(log.Count("RequestStartServer refused"), 0u);
    } else {
        // Waiting for the rejection first shows that the request has been dealt with, which gives
        // the zero counts below their meaning.
        const auto rejected = peer.WaitForCommand(connection, ScreenCommandKind::RequestStartRejected);
        ASSERT_TRUE(rejected);
        EXPECT_EQ(rejected->requestId, kRequestId);
        EXPECT_EQ(rejected->width, 0u);
        EXPECT_EQ(rejected->flags, 0u);
        EXPECT_EQ(rejected->bitrate, 0u);
        const auto refused = log.Matching("RequestStartServer refused: not confirmed by the local user endpoint=[::1]:");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_NE(refused[0].find(" requestId=31"), std::string::npos);
        EXPECT_EQ(Control(), controlBefore);
        EXPECT_FALSE(manager->HasCursorUdpPeer());
        EXPECT_EQ(log.Count("mirror requester cursor UDP destination"), 0u);
        EXPECT_EQ(log.Count("Control TCP receive"), 0u);
        EXPECT_FALSE(Engine().IsSending());
        EXPECT_FALSE(Engine().IsNegotiationActive());
    }
    // With UserSaysNo the callback runs once. With NoApprovalCallback the case is marked as asked,
    // yet nothing can be counted, so 0 is expected. A valid invitation also gives 0.
    EXPECT_EQ(questions.load(), c.asked && c.approval != Approval::None ? 1 : 0);
    EXPECT_EQ(log.Count("RequestStartServer awaiting local confirmation endpoint=[::1]:"), c.asked ? 1u : 0u);
    if (c.asked) {
        EXPECT_NE(log.Matching("RequestStartServer awaiting local confirmation").front().find(" requestId=31"),
                  std::string::npos);
    }
}

// Any negative value fails the "invitedBefore >= 0ms" test and skips the invitation block; 0 would
// count as an invitation made just now.
const std::chrono::milliseconds kNotInvited{-1};

// The invited cases use Approval::No, so being routed can only come from the invitation. 14 s
// passes and 16 s doesn't, which brackets the invitation's lifetime. The forgotten one is only 1 s
// old, so its age can't be why it fails.
INSTANTIATE_TEST_SUITE_P(
    Requests, MirrorConsentTest,
    ::testing::Values(ConsentCase{"NoApprovalCallback", Approval::None, kNotInvited, false, true, false},
                      ConsentCase{"UserSaysNo", Approval::No, kNotInvited, false, true, false},
                      ConsentCase{"UserSaysYes", Approval::Yes, kNotInvited, false, true, true},
                      ConsentCase{"InvitedFourteenSecondsAgo", Approval::No, 14s, false, false, true},
                      ConsentCase{"InvitedSixteenSecondsAgo", Approval::No, 16s, false, true, false},
                      ConsentCase{"InvitationForgotten", Approval::No, 1s, true, true, false}),
    TestSupport::ByName());

// The approval callback blocks on a future the test controls, which holds the request at the
// question while the other connection is used and the requester is closed.
TEST_F(ShareManagerTest, WhileTheUserIsAskedOtherConnectionsPacketsFlowAndAClosedRequesterIsDropped) {
    // A promise can be set only once, so a second question would throw instead of passing
    // unnoticed.
    std::promise<void> asked;
    std::promise<bool> answer;
    std::shared_future<bool> answered = answer.get_future().share();
    manager->SetMirrorRequestApproval([&](const Network::NetworkEndpoint&) {
        asked.set_value();
        return answered.get();
    });
    auto requester = Connect();
    auto other = Connect();
    ASSERT_TRUE(peer.SendCommand(requester, ScreenCommandKind::StartClient, 0x8, 1));
    // The requester has to be the Control connection before it asks, since the heartbeat failure
    // below closes that connection.
    ASSERT_TRUE(listener->WaitFor("controlPeer"));
    ASSERT_TRUE(peer.SendCommand(requester, ScreenCommandKind::RequestStartServer, kMirrorRequestFlags, kRequestId));
    ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);

    // This type is reported to the listener as unhandled, which shows that the other connection is
    // still being read while the requester's thread is blocked.
    ASSERT_TRUE(peer.Send(other, 0x41424344, {1}));
    EXPECT_TRUE(listener->WaitFor("unhandled"));
    // The heartbeat failure closes the Control connection, whose receive thread is the
    // one that asks; the close waits for the answer.
    std::thread closer([&] { ShareManagerTesting::OnHeartbeatFailure(*manager); });
    // The close must be under way before the answer is given; otherwise the request could be
    // accepted on a connection that is still open.
    ASSERT_TRUE(log.WaitFor("[Control][TCP] close requested reason=\"heartbeat failure\""));
    // The answer is Yes, so only the closed connection can explain why the request goes no
    // further.
    answer.set_value(true);
    closer.join();
    EXPECT_TRUE(log.WaitFor("RequestStartServer dropped: connection closed while awaiting confirmation endpoint=[::1]:"));
    EXPECT_EQ(log.Count("command=RequestStartServer"), 0u);
    EXPECT_EQ(log.Count("RequestStartServer refused"), 0u);
    EXPECT_FALSE(Control());
}

}  // namespace
}  // namespace Share::Test
