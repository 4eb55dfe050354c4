// An instance's user starts a share to peer A; the start ends in each way it can (A's Stop
// Client, A's VideoAbort, A's Request Stop Server to the running share while it keeps its
// connection, a failed Extend, the user's stop, A closing the connection). Host B, at another
// address, then asks the instance to send its screen: the request is put to the user at once,
// and the user's Yes starts the share to B. The instance runs in one simulated host; A and B are
// a scripted peer in the other.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "../ShareTestPackets.h"
#include "ShareHost.h"
#include "Support/CaseName.h"
#include "Support/Net/NetNamespace.h"
#include "Support/Share/ScriptedPeerNegotiator.h"
#include "Support/Share/ScriptedSharePeer.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using ShareScreen::ScreenCommandKind;
using ShareScreen::VideoNegotiationMessage;
using ShareScreen::VideoNegotiationMessageType;
using Connection = TestSupport::ScriptedSharePeer::Connection;
using SteadyClock = std::chrono::steady_clock;

// Generous: a sanitizer build on a loaded machine starts an encoder in tens of seconds.
constexpr auto kStartWait = 90s;
constexpr auto kStepWait = 30s;
// Well past the one second a request may take to reach the user, and short of the 45 s after
// which the unused-Control sweep would have ended a stale start's hold by itself.
constexpr auto kQuestionWait = 30s;
constexpr std::uint64_t kRequestSession = 0xB0B;
constexpr std::uint32_t kRequestId = 0x77;

const char* const kInstanceAddress = "fd42::1";
const char* const kPeerAddress = "fd42::11";
const char* const kOtherAddress = "fd42::12";

enum class End { StopClient, VideoAbort, StopServerWhileSending, FailedExtend, UserStop, ClosedConnection };

struct EndCase {
    const char* name;
    End end;
};

std::optional<VideoNegotiationMessage> WaitForNegotiation(TestSupport::ScriptedSharePeer& peer,
                                                          const Connection& connection,
                                                          VideoNegotiationMessageType type) {
    std::optional<VideoNegotiationMessage> found;
    peer.WaitFor(
        connection,
        [&](const ScreenPacket& packet) {
            VideoNegotiationMessage message;
            if (packet.type != kScvn || !ShareScreen::ParseVideoNegotiationMessage(packet.payload, message, nullptr) ||
                message.type != type) {
                return false;
            }
            found = message;
            return true;
        },
        kStepWait);
    return found;
}

class OwnStartEndTest : public ::testing::TestWithParam<EndCase> {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        hosts_ = std::make_unique<TestSupport::LinkedHosts>();
        ASSERT_TRUE(hosts_->AddAddresses({kInstanceAddress}, {kPeerAddress, kOtherAddress}));
        // No RTP V2: the scripted peer negotiates the TCP media transport only.
        instance_ = std::make_unique<ShareHost>(hosts_->a,
                                                ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, {"rtpv2 off"}});
        ASSERT_TRUE(instance_->Ask("size 1280 720", "size set"));
    }

    void TearDown() override {
        if (HasFailure() && instance_) PrintLastLines(*instance_, "instance", 150);
    }

    // Starts the share to A and returns A's end of its Control connection once the instance's
    // capability offer has come on it.
    Connection StartShare(TestSupport::ScriptedSharePeer& peer, const std::string& operation) {
        const std::size_t from = instance_->Mark();
        instance_->Send(operation);
        Connection control = peer.Accepted(0, kStartWait);
        if (!control) return {};
        if (!WaitForNegotiation(peer, control, VideoNegotiationMessageType::VideoCapabilities)) return {};
        if (!instance_->WaitFor(operation + " 1", kStartWait, from)) return {};
        return control;
    }

    std::unique_ptr<TestSupport::LinkedHosts> hosts_;
    std::unique_ptr<ShareHost> instance_;
};

TEST_P(OwnStartEndTest, AnotherHostsRequestIsPutToTheUserOnceTheStartHasEnded) {
    const EndCase& c = GetParam();
    hosts_->b.Run([&] {
        TestSupport::ScriptedSharePeer peer;
        ASSERT_TRUE(instance_->Ask(std::string("endpoint ") + kPeerAddress + " " + std::to_string(peer.Port()) + " " +
                                       kInstanceAddress,
                                   "endpoint set"));
        const Connection control = StartShare(peer, c.end == End::FailedExtend ? "extend" : "mirror");
        ASSERT_TRUE(control) << "the start reached A with no capability offer";
        TestSupport::ScriptedPeerNegotiator negotiator(peer, control, false);

        const std::size_t beforeEnd = instance_->Mark();
        SteadyClock::time_point ended{};
        // What the instance says once it has seen the start end.
        std::string endSeen = "listener stopped";
        switch (c.end) {
            case End::StopClient:
                ended = SteadyClock::now();
                ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StopClient, 0, 0));
                // The engine stops its receiver for it, which resets the start's negotiation.
                endSeen = "StopReceiver completed";
                break;
            case End::VideoAbort: {
                ASSERT_TRUE(negotiator.AnswerThrough(VideoNegotiationMessageType::VideoCapabilities, kStepWait));
                auto abort = WaitForNegotiation(peer, control, VideoNegotiationMessageType::VideoOffer);
                ASSERT_TRUE(abort) << "no offer from the instance";
                abort->type = VideoNegotiationMessageType::VideoAbort;
                abort->reason = "peer_cancelled";
                ended = SteadyClock::now();
                ASSERT_TRUE(peer.Send(control, kScvn, ShareScreen::SerializeVideoNegotiationMessage(*abort)));
                break;
            }
            case End::StopServerWhileSending:
                ASSERT_TRUE(negotiator.AnswerThrough(VideoNegotiationMessageType::VideoCapabilities, kStepWait));
                ASSERT_TRUE(negotiator.AnswerThrough(VideoNegotiationMessageType::VideoOffer, kStepWait));
                ASSERT_TRUE(peer.WaitForCommand(control, ScreenCommandKind::StartClient, kStartWait))
                    << "the instance did not begin sending";
                ended = SteadyClock::now();
                ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::RequestStopServer, 0, 0));
                break;
            case End::FailedExtend:
                // No display helper in the simulated host: every offer fails at the virtual display.
                ASSERT_TRUE(negotiator.AnswerThrough(VideoNegotiationMessageType::VideoCapabilities, kStepWait));
                ASSERT_TRUE(negotiator.AnswerThrough(VideoNegotiationMessageType::VideoAbort, kStartWait));
                ended = SteadyClock::now();
                break;
            case End::UserStop:
                ended = SteadyClock::now();
                instance_->Send("stop");
                endSeen = "share stopped";
                break;
            case End::ClosedConnection:
                // The engine's monitor ends the negotiation the closed connection belonged to.
                ended = SteadyClock::now();
                control->Close("peer leaves");
                break;
        }
        ASSERT_TRUE(instance_->WaitFor(endSeen, kStepWait, beforeEnd)) << "the instance did not see the end";
        const auto endedMs = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - ended);

        const std::size_t beforeRequest = instance_->Mark();
        const Connection other = peer.Connect(kInstanceAddress, instance_->Port(), kOtherAddress);
        ASSERT_TRUE(other);
        const auto asked = SteadyClock::now();
        ASSERT_TRUE(peer.SendHandshake(other, MediaHandshakeType::Offer, kRequestSession));
        ASSERT_TRUE(peer.SendCommand(other, ScreenCommandKind::RequestStartServer, 0x8, kRequestId, 1280, 720));
        const auto question =
            instance_->WaitFor(std::string("approval [") + kOtherAddress + "]", kQuestionWait, beforeRequest);
        ASSERT_TRUE(question) << "B's request was not put to the user";
        const auto askedMs = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - asked);

        instance_->Send("approve yes");
        EXPECT_TRUE(instance_->WaitFor(std::string("mirror screen started as sender endpoint=[") + kOtherAddress,
                                       kStartWait, beforeRequest));
        EXPECT_TRUE(peer.WaitForCommand(other, ScreenCommandKind::StartClient, kStepWait)) << "B got no Start Client";
        EXPECT_EQ(instance_->Ask("stop", "share stopped", kStepWait), "share stopped");
        std::cout << c.name << ": the instance saw the end " << endedMs.count() << " ms after it; B's request was put "
                  << "to the user " << askedMs.count() << " ms after B sent it, "
                  << (endedMs + askedMs).count() << " ms after the end\n";
    });
}

INSTANTIATE_TEST_SUITE_P(
    Ends, OwnStartEndTest,
    ::testing::Values(EndCase{"PeersStopClient", End::StopClient}, EndCase{"PeersVideoAbort", End::VideoAbort},
                      EndCase{"PeersStopServerWhileSending", End::StopServerWhileSending},
                      EndCase{"FailedExtend", End::FailedExtend}, EndCase{"UsersStop", End::UserStop},
                      EndCase{"PeerClosesTheConnection", End::ClosedConnection}),
    TestSupport::ByName());

}  // namespace
}  // namespace Share::Test
