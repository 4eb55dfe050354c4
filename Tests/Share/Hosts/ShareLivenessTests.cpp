// An instance shares its screen with a peer that goes away without a word: frozen (SIGSTOP),
// cut off (its link down, its addresses kept), or no longer reading its connections while
// they stay open. The instance's share ends by itself on the heartbeat, however many
// pictures its kernel still takes; its listener hears that no share runs; and a new share
// works after. Over RTP V2 and over the TCP media connection; the peer that stops reading is
// an instance whose receive threads are stopped (RTP V2), or a scripted peer that asks the
// instance to send its screen and then stops reading (TCP media).
// And shares that lose one channel while the Control connection works on: a receiver that
// reads its Control connection but no longer its Media connection, and an RTP V2 transport
// that fails on the sender's side only. Both sides end the share within seconds.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "ReceiveThreadFreeze.h"
#include "ShareHost.h"
#include "Support/Command.h"
#include "Support/Net/NetNamespace.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a sanitizer build on a loaded machine starts an encoder in tens of seconds.
constexpr auto kStartWait = 60s;
constexpr auto kStepWait = 30s;
// The heartbeat's own figure is 6 s: a Ping 1 s after the receiver's last answer, then 5 s
// for its Pong. The bound leaves room for a loaded machine and still tells it from a share
// that runs on until its transport gives up (13 s and more) or never ends.
constexpr auto kEndBound = 11s;

const char* const kInstanceAddress = "fd42::1";
const char* const kPeerAddress = "fd42::11";
const char* const kScriptedAddress = "fd42::12";

class ShareLivenessTest : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        hosts_ = std::make_unique<TestSupport::LinkedHosts>();
        // The peer's link goes down and comes back with its addresses, as a cable pulled.
        hosts_->b.Run([] { std::ofstream("/proc/sys/net/ipv6/conf/vb/keep_addr_on_down") << "1\n"; });
        ASSERT_TRUE(hosts_->AddAddresses({kInstanceAddress}, {kPeerAddress, kScriptedAddress}));
    }

    void TearDown() override {
        if (peer_) ::kill(peer_->Pid(), SIGCONT);
        if (!HasFailure()) return;
        if (instance_) PrintLastLines(*instance_, "the instance", 120);
        if (peer_) PrintLastLines(*peer_, "the peer", 60);
        if (scripted_) PrintLastLines(*scripted_, "the scripted peer", 30);
    }

    // The instance and its peer, each knowing the other at its address.
    void StartHosts(bool rtpV2) {
        instance_ =
            std::make_unique<ShareHost>(hosts_->a, ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, {}});
        peer_ = std::make_unique<ShareHost>(
            hosts_->b,
            ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, rtpV2 ? Words{} : Words{"rtpv2 off"}});
        ASSERT_TRUE(instance_->Ask(Endpoint(kPeerAddress, peer_->Port(), kInstanceAddress), "endpoint set"));
        ASSERT_TRUE(peer_->Ask(Endpoint(kInstanceAddress, instance_->Port(), kPeerAddress), "endpoint set"));
        ASSERT_TRUE(peer_->WaitFor("receiver capability cache ready", kStartWait));
    }

    // The instance mirrors to its peer, which decodes a picture of it.
    void Mirror(const std::string& transport) {
        const std::size_t fromInstance = instance_->Mark();
        const std::size_t fromPeer = peer_->Mark();
        ASSERT_EQ(instance_->Ask("mirror", "mirror ", kStartWait), "mirror 1");
        ASSERT_TRUE(instance_->WaitFor("media transport selected=" + transport, kStartWait, fromInstance));
        ASSERT_TRUE(peer_->WaitFor("frame decoded count=", kStartWait, fromPeer));
    }

    // The scripted peer asks the instance to send its screen, the instance's user allows it,
    // and pictures arrive.
    void ScriptedAsks() {
        const std::size_t fromInstance = instance_->Mark();
        const std::size_t fromScripted = scripted_->Mark();
        ASSERT_TRUE(scripted_->Ask("ask 8", "asked", kStepWait));
        ASSERT_TRUE(
            instance_->WaitFor("approval [" + std::string(kScriptedAddress) + "]", kStepWait, fromInstance));
        instance_->Send("approve yes");
        ASSERT_TRUE(scripted_->WaitFor("picture count=", kStartWait, fromScripted));
    }

    // Waits until the instance's share has ended on its heartbeat, from `fromInstance` on: its
    // listener heard that the session and its running share ended, and nothing runs. Then
    // prints and checks the seconds from `since` to the listener's last call.
    void WaitForHeartbeatEnd(std::size_t fromInstance, Clock::time_point since, const std::string& fault) {
        const auto triggered =
            instance_->WaitFor("heartbeat disconnect triggered reason=", kStepWait, fromInstance);
        ASSERT_TRUE(triggered) << "the share did not end: " << fault;
        EXPECT_TRUE(triggered->find("reason=PONG timeout (5000 ms)") != std::string::npos ||
                    triggered->find("reason=PING send failed") != std::string::npos)
            << *triggered;
        ASSERT_TRUE(instance_->WaitFor("listener stopped", kStepWait, fromInstance));
        ASSERT_TRUE(instance_->WaitFor("listener sessionPeerDisconnected", kStepWait, fromInstance));
        const double seconds = std::chrono::duration<double>(Clock::now() - since).count();
        std::printf("[ figure   ] %s: the share ended %.1f s after it\n", fault.c_str(), seconds);
        EXPECT_LT(seconds, std::chrono::duration<double>(kEndBound).count()) << fault;
        EXPECT_TRUE(Idle(*instance_));
    }

    static bool Idle(ShareHost& host) {
        const auto status = host.Ask("status", "status ");
        return status && status->find("sending=0 receiving=0 pending=0 negotiating=0") != std::string::npos;
    }

    // Waits until the peer, back again, has ended its side of the share too.
    void WaitPeerIdle() {
        const auto deadline = Clock::now() + kStartWait;
        while (!Idle(*peer_) && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(Idle(*peer_));
    }

    void FreezeThePeer(const std::string& fault) {
        const std::size_t from = instance_->Mark();
        const auto since = Clock::now();
        ::kill(peer_->Pid(), SIGSTOP);
        WaitForHeartbeatEnd(from, since, fault);
        ::kill(peer_->Pid(), SIGCONT);
        if (!HasFatalFailure()) WaitPeerIdle();
    }

    void CutThePeersLink(const std::string& fault) {
        const std::size_t from = instance_->Mark();
        const auto since = Clock::now();
        hosts_->b.Ip({"link", "set", "vb", "down"});
        WaitForHeartbeatEnd(from, since, fault);
        hosts_->b.Ip({"link", "set", "vb", "up"});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(hosts_->b.WaitNoTentative());
        WaitPeerIdle();
    }

    static std::string Endpoint(const char* address, std::uint16_t port, const char* local) {
        return std::string("endpoint ") + address + " " + std::to_string(port) + " " + local;
    }

    using Words = std::vector<std::string>;
    std::unique_ptr<TestSupport::LinkedHosts> hosts_;
    std::unique_ptr<ShareHost> instance_;
    std::unique_ptr<ShareHost> peer_;
    std::unique_ptr<ShareHost> scripted_;
};

TEST_F(ShareLivenessTest, AnRtpV2ShareEndsWhenItsReceiverFreezesIsCutOffOrStopsReading) {
    ASSERT_NO_FATAL_FAILURE(StartHosts(true));
    ASSERT_NO_FATAL_FAILURE(Mirror("RTP/SRTP V2"));
    ASSERT_NO_FATAL_FAILURE(FreezeThePeer("RTP V2, receiver frozen"));

    ASSERT_NO_FATAL_FAILURE(Mirror("RTP/SRTP V2"));
    ASSERT_NO_FATAL_FAILURE(CutThePeersLink("RTP V2, receiver's link down"));

    ASSERT_NO_FATAL_FAILURE(Mirror("RTP/SRTP V2"));
    {
        // Its pictures keep coming over RTP V2, so its own heartbeat stays content.
        const std::size_t from = instance_->Mark();
        const auto since = Clock::now();
        const ReceiveThreadFreeze deaf(peer_->Pid(), kInstanceAddress);
        ASSERT_NO_FATAL_FAILURE(
            WaitForHeartbeatEnd(from, since, "RTP V2, receiver stops reading its connections"));
    }
    ASSERT_NO_FATAL_FAILURE(WaitPeerIdle());

    ASSERT_NO_FATAL_FAILURE(Mirror("RTP/SRTP V2"));
}

TEST_F(ShareLivenessTest, ATcpMediaShareEndsWhenItsReceiverFreezesIsCutOffOrStopsReading) {
    ASSERT_NO_FATAL_FAILURE(StartHosts(false));
    ASSERT_NO_FATAL_FAILURE(Mirror("TCP"));
    ASSERT_NO_FATAL_FAILURE(FreezeThePeer("TCP media, receiver frozen"));

    ASSERT_NO_FATAL_FAILURE(Mirror("TCP"));
    ASSERT_NO_FATAL_FAILURE(CutThePeersLink("TCP media, receiver's link down"));

    // The scripted peer draws nothing: an X server of its own is not needed.
    scripted_ = std::make_unique<ShareHost>(
        hosts_->b, ShareHostOptions{MEDIA_CLAIM_PEER_PROGRAM, 1280, 720, {}, {}}, ShareHostPlace{":0", {}});
    ASSERT_TRUE(scripted_->Ask(std::string("instance ") + kInstanceAddress + " " +
                                   std::to_string(instance_->Port()) + " " + kScriptedAddress,
                               "instance set"));
    for (const char* deafness : {"both", "control"}) {
        SCOPED_TRACE(deafness);
        ASSERT_NO_FATAL_FAILURE(ScriptedAsks());
        const std::size_t from = instance_->Mark();
        const auto since = Clock::now();
        ASSERT_TRUE(scripted_->Ask(std::string("deaf ") + deafness, "deaf "));
        ASSERT_NO_FATAL_FAILURE(WaitForHeartbeatEnd(
            from, since,
            deafness == std::string("both") ? "TCP media, receiver stops reading both connections"
                                            : "TCP media, receiver stops reading its Control connection"));
        ASSERT_TRUE(scripted_->Ask("deaf off", "deaf "));
    }

    ASSERT_NO_FATAL_FAILURE(Mirror("TCP"));
}


// The instance mirrors over the TCP media connection; then its peer's receive thread of the
// Media connection stops, while the peer reads its Control connection and answers Pings as
// before, and the instance's kernel takes its pictures as before. The share ends on both
// sides within 15 s, and then another host's request that the instance's user allows is
// answered, and a new Mirror to the peer works.
TEST_F(ShareLivenessTest, ATcpMediaShareEndsWhenItsReceiverReadsControlButNotMedia) {
    ASSERT_NO_FATAL_FAILURE(StartHosts(false));
    const std::size_t fromPeer = peer_->Mark();
    ASSERT_NO_FATAL_FAILURE(Mirror("TCP"));
    // The peer's Media connection: the one the instance opened from this port.
    const auto media = peer_->WaitFor("[Media][TCP] keepalive configured", kStepWait, fromPeer);
    ASSERT_TRUE(media);
    const long long port = NumberAfter(*media, std::string("endpoint=[") + kInstanceAddress + "]:");
    ASSERT_GT(port, 0) << *media;

    const std::size_t fromInstance = instance_->Mark();
    const std::size_t fromPeerStop = peer_->Mark();
    const auto since = Clock::now();
    double seconds = 0;
    {
        const ReceiveThreadFreeze deaf(peer_->Pid(), kInstanceAddress, static_cast<std::uint16_t>(port));
        ASSERT_EQ(deaf.Count(), 1u);
        const auto ended = instance_->WaitFor("listener stopped", kStepWait, fromInstance);
        seconds = std::chrono::duration<double>(Clock::now() - since).count();
        ASSERT_TRUE(ended) << "the share did not end";
        EXPECT_TRUE(
            peer_->WaitFor("receiver graceful stop reason=\"TCP media stalled: no picture for 10000 ms\"",
                           kStepWait, fromPeerStop));
    }
    std::printf("[ figure   ] TCP media, receiver reads Control but not Media: the share ended %.1f s after\n",
                seconds);
    EXPECT_LT(seconds, 15.0);
    ASSERT_NO_FATAL_FAILURE(WaitPeerIdle());
    EXPECT_TRUE(Idle(*instance_));

    // Another host asks for the instance's screen, and is answered.
    scripted_ = std::make_unique<ShareHost>(
        hosts_->b, ShareHostOptions{MEDIA_CLAIM_PEER_PROGRAM, 1280, 720, {}, {}}, ShareHostPlace{":0", {}});
    ASSERT_TRUE(scripted_->Ask(std::string("instance ") + kInstanceAddress + " " +
                                   std::to_string(instance_->Port()) + " " + kScriptedAddress,
                               "instance set"));
    ASSERT_NO_FATAL_FAILURE(ScriptedAsks());
    const std::size_t fromHangUp = instance_->Mark();
    ASSERT_TRUE(scripted_->Ask("hangup", "hung up"));
    ASSERT_TRUE(instance_->WaitFor("listener stopped", kStepWait, fromHangUp));

    ASSERT_NO_FATAL_FAILURE(Mirror("TCP"));
}

// The instance mirrors over RTP V2, a negotiated stream that allows no TCP fallback. Then the
// answers to its own ICE consent checks are dropped as they come in, and nothing else is: the
// instance's RTP V2 transport fails, the peer's does not. The share ends on both sides at once,
// not on the peer's side when its pictures have been missing for 10 s; and a new Mirror works.
TEST_F(ShareLivenessTest, AnRtpV2ShareWhoseSendersTransportFailsEndsOnBothSidesAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartHosts(true));
    ASSERT_NO_FATAL_FAILURE(Mirror("RTP/SRTP V2"));

    const std::size_t fromInstance = instance_->Mark();
    const std::size_t fromPeer = peer_->Mark();
    const auto nft = [&](const std::vector<std::string>& words) {
        std::vector<std::string> command = {"ip", "netns", "exec", hosts_->a.Name(), "nft"};
        command.insert(command.end(), words.begin(), words.end());
        TestSupport::RunCommandOrThrow(command);
    };
    // A STUN Binding success response: type 0x0101 and the magic cookie, after the UDP header.
    nft({"add", "table", "inet", "pondrell_consent"});
    nft({"add", "chain", "inet", "pondrell_consent", "input", "{ type filter hook input priority 0 ; }"});
    nft({"add", "rule", "inet", "pondrell_consent", "input", "meta", "l4proto", "udp", "@th,64,16", "0x0101",
         "@th,96,32", "0x2112a442", "drop"});
    // However long the ICE layer waits for its consent to expire.
    const auto failed = instance_->WaitFor("V2 negotiation/media failed", 180s, fromInstance);
    const auto since = Clock::now();
    ASSERT_TRUE(failed) << "the instance's RTP V2 transport did not fail";
    const auto instanceEnded = instance_->WaitFor("listener stopped", kStepWait, fromInstance);
    const auto peerEnded = peer_->WaitFor("listener stopped", kStepWait, fromPeer);
    const double seconds = std::chrono::duration<double>(Clock::now() - since).count();
    ASSERT_TRUE(instanceEnded);
    ASSERT_TRUE(peerEnded);
    std::printf("[ figure   ] RTP V2, the sender's transport failed: both sides ended %.1f s after\n", seconds);
    // Well below the peer's own time-out of 10 s without a picture, which ends the share some
    // 6 s after the sender's transport failed.
    EXPECT_LT(seconds, 3.0);
    EXPECT_TRUE(instance_->WaitFor("sender media transport lost", 0ms, fromInstance));
    nft({"delete", "table", "inet", "pondrell_consent"});

    ASSERT_NO_FATAL_FAILURE(WaitPeerIdle());
    ASSERT_NO_FATAL_FAILURE(Mirror("RTP/SRTP V2"));
}

}  // namespace
}  // namespace Share::Test
