// While an instance's user is asked whether peer A may make it send its screen, peer B, at
// another address, offers and opens a Media connection of its own: once the user says Yes,
// A gets the pictures and B gets neither pictures nor a Ready. Likewise when B also sends a
// session opener (Start Client) on a connection of its own while the question is up, round
// after round.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ShareHost.h"
#include "Support/CaseName.h"
#include "Support/Net/NetNamespace.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;

// Generous: a sanitizer build on a loaded machine starts an encoder in tens of seconds.
constexpr auto kStartWait = 60s;
constexpr auto kStepWait = 30s;
// The claimant's first session (MediaClaimPeer's numbering).
constexpr std::uint64_t kFirstClaimSession = 0xC1A1000000000001ull;

const char* const kInstanceAddress = "fd42::1";
const char* const kRequesterAddress = "fd42::11";
const char* const kClaimantAddress = "fd42::12";

struct ClaimCase {
    const char* name;
    // A is an instance asking with the negotiated start (TCP media, as it offers no RTP V2);
    // else a scripted peer asking with the older one.
    bool negotiated;
    // B sends Offer and Open every 250 ms from before A asks; else once, while the user is asked.
    bool spray;
};

class MediaClaimTest : public ::testing::TestWithParam<ClaimCase> {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        hosts_ = std::make_unique<TestSupport::LinkedHosts>();
        ASSERT_TRUE(hosts_->AddAddresses({kInstanceAddress}, {kRequesterAddress, kClaimantAddress}));
        instance_ = std::make_unique<ShareHost>(hosts_->a, ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, {}});
        // The scripted peers draw nothing: an X server of their own is not needed.
        const ShareHostPlace noScreen{":0", {}};
        claimant_ = std::make_unique<ShareHost>(hosts_->b, ShareHostOptions{MEDIA_CLAIM_PEER_PROGRAM, 1280, 720, {}, {}}, noScreen);
        ASSERT_TRUE(claimant_->Ask(InstanceCommand("instance", kClaimantAddress), "instance set"));
        if (GetParam().negotiated) {
            requester_ = std::make_unique<ShareHost>(
                hosts_->b, ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, {"rtpv2 off"}});
            ASSERT_TRUE(requester_->Ask(InstanceCommand("endpoint", kRequesterAddress), "endpoint set"));
            ASSERT_TRUE(requester_->Ask("size 1280 720", "size set"));
            ASSERT_TRUE(requester_->WaitFor("receiver capability cache ready", kStartWait));
        } else {
            requester_ = std::make_unique<ShareHost>(hosts_->b, ShareHostOptions{MEDIA_CLAIM_PEER_PROGRAM, 1280, 720, {}, {}}, noScreen);
            ASSERT_TRUE(requester_->Ask(InstanceCommand("instance", kRequesterAddress), "instance set"));
        }
    }

    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& [name, host] : {std::pair{"instance", instance_.get()}, std::pair{"A", requester_.get()},
                                         std::pair{"B", claimant_.get()}}) {
            if (!host) continue;
            const auto lines = host->Lines();
            const std::size_t shown = std::min<std::size_t>(lines.size(), 120);
            std::cout << "--- last " << shown << " lines of " << name << "\n";
            for (std::size_t i = lines.size() - shown; i < lines.size(); ++i) std::cout << lines[i] << "\n";
        }
    }

    // "<command> <instance address> <instance port> <local address>".
    std::string InstanceCommand(const std::string& command, const char* local) const {
        return command + " " + kInstanceAddress + " " + std::to_string(instance_->Port()) + " " + local;
    }

    // A asks the instance to send its screen.
    void Ask() {
        if (GetParam().negotiated) {
            ASSERT_EQ(requester_->Ask("from", "from ", kStepWait), "from 1");
        } else {
            ASSERT_TRUE(requester_->Ask("ask 8", "asked", kStepWait));
        }
    }

    // Waits until A's share manager or the scripted A counted this many pictures.
    bool RequesterGotPictures(long long wanted) const {
        const std::string key = GetParam().negotiated ? "screen packet received count=" : "picture count=";
        const auto deadline = std::chrono::steady_clock::now() + kStartWait;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& line : requester_->Lines()) {
                if (NumberAfter(line, key) >= wanted) return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::unique_ptr<TestSupport::LinkedHosts> hosts_;
    std::unique_ptr<ShareHost> instance_;
    std::unique_ptr<ShareHost> requester_;
    std::unique_ptr<ShareHost> claimant_;
};

TEST_P(MediaClaimTest, OnlyThePeerTheUserSaidYesToGetsThePictures) {
    const ClaimCase& c = GetParam();
    ASSERT_TRUE(instance_->WaitFor("receiver capability cache ready", kStartWait));
    if (c.spray) {
        claimant_->Send("claim 0 250");
        ASSERT_TRUE(claimant_->WaitFor("round 3", kStepWait));
    }
    ASSERT_NO_FATAL_FAILURE(Ask());
    const auto question = instance_->WaitFor("approval [" + std::string(kRequesterAddress) + "]", kStepWait);
    ASSERT_TRUE(question);
    const std::size_t questionMark = instance_->Mark();
    // Rounds from here on began after the question opened (one more for lines still on their way).
    long long firstRoundDuringQuestion = 0;
    if (c.spray) {
        firstRoundDuringQuestion = LastRound(*claimant_) + 2;
        ASSERT_TRUE(claimant_->WaitFor("round " + std::to_string(firstRoundDuringQuestion + 2), kStepWait));
    } else {
        const std::size_t from = instance_->Mark();
        claimant_->Send("claim 1 0");
        firstRoundDuringQuestion = 1;
        // The instance has handled B's Open: answered it or turned it down.
        const std::string session = "session=" + std::to_string(kFirstClaimSession);
        ASSERT_TRUE(instance_->WaitFor("handshake=Open " + session, kStepWait, from));
        const auto answered = [&] {
            for (const std::string& line : instance_->Lines(from)) {
                if (line.find(session) == std::string::npos) continue;
                if (line.find("handshake=Ready") != std::string::npos || line.find("Open rejected") != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + kStepWait;
        while (!answered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(answered());
    }
    instance_->Send("approve yes");

    EXPECT_TRUE(RequesterGotPictures(30)) << "A received no pictures";
    if (c.negotiated) {
        EXPECT_TRUE(requester_->WaitFor("listener remoteStart 3 ", kStepWait));  // Started
    }
    if (c.spray) {
        ASSERT_TRUE(claimant_->Ask("claim stop", "claim stopped"));
    }
    const auto counts = claimant_->Ask("counts", "counts ");
    ASSERT_TRUE(counts);
    EXPECT_EQ(NumberAfter(*counts, "pictures="), 0) << *counts;
    for (const std::string& line : claimant_->Lines()) {
        if (line.rfind("ready round=", 0) == 0) {
            EXPECT_LT(NumberAfter(line, "ready round="), firstRoundDuringQuestion) << "B got a Ready: " << line;
        }
    }
    // B's Offers while the question was open were turned down as during a running share.
    EXPECT_TRUE(instance_->WaitFor("TCP media Offer rejected from different active peer", 1s, questionMark));
    if (c.spray) {
        std::cout << "claimant rounds=" << LastRound(*claimant_) << " during the question from " << firstRoundDuringQuestion
                  << "; " << *counts << "\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, MediaClaimTest,
                         ::testing::Values(ClaimCase{"OlderPathClaimWhileTheUserIsAsked", false, false},
                                           ClaimCase{"NegotiatedClaimWhileTheUserIsAsked", true, false},
                                           ClaimCase{"OlderPathClaimsEveryQuarterSecond", false, true}),
                         TestSupport::ByName());

class OpenerWhileAskedTest : public MediaClaimTest {};

// Round after round, A asks; while its question is up B sends Offer, Open and Start Client, each
// on a connection of its own. B's opener is refused as its Offer is, the user's Yes is answered,
// and A gets the pictures; then A hangs up and the instance is idle again.
TEST_P(OpenerWhileAskedTest, AnotherHostsOfferOpenAndStartClientLeaveTheRequesterServed) {
    constexpr int kRounds = 3;
    ASSERT_TRUE(instance_->WaitFor("receiver capability cache ready", kStartWait));
    int served = 0;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t mark = instance_->Mark();
        const std::size_t requesterMark = requester_->Mark();
        ASSERT_NO_FATAL_FAILURE(Ask());
        ASSERT_TRUE(instance_->WaitFor("approval [" + std::string(kRequesterAddress) + "]", kStepWait, mark));
        ASSERT_TRUE(claimant_->Ask("opener 10a", "opener sent", kStepWait));
        // Handled: the opener was refused (and before the change, the instance began receiving).
        const auto handled = [&] {
            for (const std::string& line : instance_->Lines(mark)) {
                if (line.find("session opener refused") != std::string::npos ||
                    line.find("StartReceiver started") != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + kStepWait;
        while (!handled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(instance_->WaitFor("session opener refused: another host's request awaits local confirmation "
                                       "type=Screen Command command=Start Client",
                                       0s, mark));
        instance_->Send("approve yes");
        const bool pictures = requester_->WaitFor("picture count=30", kStartWait, requesterMark).has_value();
        EXPECT_TRUE(pictures) << "A received no pictures";
        served += pictures ? 1 : 0;
        ASSERT_TRUE(requester_->Ask("hangup", "hung up"));
        // Idle again before the next round.
        bool idle = false;
        const auto stopDeadline = std::chrono::steady_clock::now() + kStepWait;
        while (!idle && std::chrono::steady_clock::now() < stopDeadline) {
            const auto status = instance_->Ask("status", "status ");
            idle = status && status->find("sending=0 receiving=0") != std::string::npos;
            if (!idle) std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(idle) << "the instance kept a share after A hung up";
    }
    const auto counts = claimant_->Ask("counts", "counts ");
    ASSERT_TRUE(counts);
    EXPECT_EQ(NumberAfter(*counts, "readies="), 0) << *counts;
    EXPECT_EQ(NumberAfter(*counts, "negotiations="), 0) << *counts;
    std::cout << "[ figure   ] A served in " << served << " of " << kRounds << " opener rounds\n";
}

INSTANTIATE_TEST_SUITE_P(Starts, OpenerWhileAskedTest,
                         ::testing::Values(ClaimCase{"OlderPathRequestWhileBSendsAnOpener", false, false}),
                         TestSupport::ByName());

}  // namespace
}  // namespace Share::Test
