// An instance's user starts a share to peer A while host B, at another address, sends a fresh
// Offer and Open every 100 ms from before the click: A gets the start's negotiation and the
// pictures; B gets no Ready from the click on, no negotiation message and no picture. The
// instance shares at a size it has not probed yet, also with its encode probe held 2 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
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

const char* const kInstanceAddress = "fd42::1";
const char* const kPeerAddress = "fd42::11";
const char* const kClaimantAddress = "fd42::12";

struct OwnStartCase {
    const char* name;
    const char* operation;  // "mirror" or "extend"
    int probeHoldMs;
};

class OwnStartTwoHostsTest : public ::testing::TestWithParam<OwnStartCase> {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        hosts_ = std::make_unique<TestSupport::LinkedHosts>();
        ASSERT_TRUE(hosts_->AddAddresses({kInstanceAddress}, {kPeerAddress, kClaimantAddress}));
        // 1280x800: the size the peer is listed at, which the instance has not probed yet.
        instance_ = std::make_unique<ShareHost>(hosts_->a,
                                                ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 800, {}, {"rtpv2 off"}});
        peer_ = std::make_unique<ShareHost>(hosts_->b, ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, {}});
        const ShareHostPlace noScreen{":0", {}};
        claimant_ = std::make_unique<ShareHost>(
            hosts_->b, ShareHostOptions{MEDIA_CLAIM_PEER_PROGRAM, 1280, 720, {}, {}}, noScreen);
        const std::string instancePort = std::to_string(instance_->Port());
        ASSERT_TRUE(claimant_->Ask(std::string("instance ") + kInstanceAddress + " " + instancePort + " " +
                                       kClaimantAddress,
                                   "instance set"));
        ASSERT_TRUE(instance_->Ask(std::string("endpoint ") + kPeerAddress + " " + std::to_string(peer_->Port()) +
                                       " " + kInstanceAddress,
                                   "endpoint set"));
        ASSERT_TRUE(instance_->Ask("size 1280 800", "size set"));
        ASSERT_TRUE(instance_->Ask("extendonprimary on", "extendonprimary set"));
        ASSERT_TRUE(instance_->Ask("probehold " + std::to_string(GetParam().probeHoldMs), "probehold set"));
    }

    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto& [name, host] : {std::pair{"instance", instance_.get()}, std::pair{"A", peer_.get()},
                                         std::pair{"B", claimant_.get()}}) {
            if (host) PrintLastLines(*host, name, 120);
        }
    }

    std::unique_ptr<TestSupport::LinkedHosts> hosts_;
    std::unique_ptr<ShareHost> instance_;
    std::unique_ptr<ShareHost> peer_;
    std::unique_ptr<ShareHost> claimant_;
};

TEST_P(OwnStartTwoHostsTest, TheShareGoesToThePeerTheUserChoseWhileAnotherHostOffersAndOpens) {
    const OwnStartCase& c = GetParam();
    ASSERT_TRUE(peer_->WaitFor("receiver capability cache ready", kStartWait));
    claimant_->Send("claim 0 100");
    ASSERT_TRUE(claimant_->WaitFor("round 3", kStepWait));
    // Rounds from here on began after the click (one more for lines still on their way).
    const long long firstRoundAfterClick = LastRound(*claimant_) + 2;
    const std::size_t fromPeer = peer_->Mark();
    const std::string operation = c.operation;
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_EQ(instance_->Ask(operation, operation + " ", kStartWait), operation + " 1");
    const auto startMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked).count();

    EXPECT_TRUE(peer_->WaitFor("Control TCP receive type=Video Negotiation", kStepWait, fromPeer))
        << "A got no negotiation message";
    EXPECT_TRUE(peer_->WaitFor("screen packet received count=", kStartWait, fromPeer)) << "A received no picture";
    ASSERT_TRUE(claimant_->WaitFor("round " + std::to_string(firstRoundAfterClick + 3), kStepWait));
    ASSERT_TRUE(claimant_->Ask("claim stop", "claim stopped"));
    const auto counts = claimant_->Ask("counts", "counts ");
    ASSERT_TRUE(counts);
    EXPECT_EQ(NumberAfter(*counts, "pictures="), 0) << *counts;
    EXPECT_EQ(NumberAfter(*counts, "negotiations="), 0) << *counts;
    for (const std::string& line : claimant_->Lines()) {
        if (line.rfind("ready round=", 0) == 0) {
            EXPECT_LT(NumberAfter(line, "ready round="), firstRoundAfterClick) << "B got a Ready: " << line;
        }
    }
    EXPECT_EQ(instance_->Ask("stop", "share stopped", kStepWait), "share stopped");
    std::cout << "start answered after " << startMs << " ms; claimant rounds=" << LastRound(*claimant_)
              << " from the click on " << firstRoundAfterClick << "; " << *counts << "\n";
}

INSTANTIATE_TEST_SUITE_P(Starts, OwnStartTwoHostsTest,
                         ::testing::Values(OwnStartCase{"Extend", "extend", 0}, OwnStartCase{"Mirror", "mirror", 0},
                                           OwnStartCase{"ExtendProbeHeldTwoSeconds", "extend", 2000},
                                           OwnStartCase{"MirrorProbeHeldTwoSeconds", "mirror", 2000}),
                         TestSupport::ByName());

}  // namespace
}  // namespace Share::Test
