// A real instance flooded from a third simulated host while a scripted peer in another one asks
// it, round after round, to send its screen: with the peer's media Open before its Offer, and
// with its Offer first. Each request is put to the user, answered Yes, and the peer gets the
// pictures while the flood goes on. Floods: one connection from each of 300 addresses, opened
// again whenever the instance ends it; 32 media Opens from each of 16 addresses, opened again
// likewise; 2 early Opens from each of 4 addresses, sent anew every 4 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FloodHost.h"
#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/MediaHandshake.h"
#include "ShareHost.h"
#include "Support/Net/NetNamespace.h"
#include "Support/WaitUntil.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a sanitizer build on a loaded machine starts an encoder in tens of seconds.
constexpr auto kStartWait = 60s;
constexpr auto kStepWait = 30s;
// Pictures a round waits for: about a second of the share.
constexpr long long kPicturesPerRound = 30;

// The session of the flood's Opens, which nobody offers.
constexpr std::uint64_t kStraySession = 0x0BE4000000000002ull;

std::vector<std::uint8_t> StrayOpen() {
    std::vector<std::uint8_t> handshake = SerializeMediaHandshake({MediaHandshakeType::Open, kStraySession});
    return Network::RawPacket(static_cast<int>(Network::PacketType::MediaConnectionHandshake),
                              std::move(handshake))
        .Serialize();
}

// Open first: the Offer follows as soon as the Open waits; Open early: 0.2 s after that.
enum class Order { OpenFirst, OfferFirst, OpenEarly };

const char* OrderName(Order order) {
    switch (order) {
        case Order::OpenFirst:
            return "Open first";
        case Order::OfferFirst:
            return "Offer first";
        case Order::OpenEarly:
            return "Open 0.2 s early";
    }
    return "";
}

// The instance in host a of a linked pair, the scripted requester in host b, and the flood's
// host joined to a.
class FloodRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        hosts_ = std::make_unique<TestSupport::LinkedHosts>();
        instance_ =
            std::make_unique<ShareHost>(hosts_->a, ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, {}});
        // The scripted peer draws nothing: an X server of its own is not needed.
        requester_ = std::make_unique<ShareHost>(
            hosts_->b, ShareHostOptions{MEDIA_CLAIM_PEER_PROGRAM, 1280, 720, {}, {}},
            ShareHostPlace{":0", {}});
        const std::string scope = "%" + std::to_string(hosts_->indexB);
        ASSERT_TRUE(requester_->Ask("instance " + hosts_->addressA + scope + " " +
                                        std::to_string(instance_->Port()) + " " + hosts_->addressB + scope,
                                    "instance set"));
        ASSERT_TRUE(instance_->WaitFor("receiver capability cache ready", kStartWait));
    }

    void TearDown() override {
        if (flood_) flood_->StopReopening();
        if (!HasFailure() || !instance_) return;
        // Without the flood's own lines, which would hide the request's.
        const std::vector<std::string> skipped = {"[" + FloodHost::SourcePrefix(),
                                                  "session=" + std::to_string(kStraySession)};
        for (const auto& [name, host, from] : {std::tuple{"instance", instance_.get(), failedRoundMark_},
                                               std::tuple{"requester", requester_.get(), std::size_t{0}}}) {
            std::vector<std::string> kept;
            for (const std::string& line : host->Lines(from)) {
                const bool flood = std::any_of(skipped.begin(), skipped.end(), [&](const std::string& text) {
                    return line.find(text) != std::string::npos;
                });
                if (!flood) kept.push_back(line);
            }
            const std::size_t shown = std::min<std::size_t>(kept.size(), 120);
            std::cout << "--- first " << shown << " lines of the " << name
                      << " from the failed round on (without the flood's)\n";
            for (std::size_t i = 0; i < shown; ++i) std::cout << kept[i] << "\n";
        }
    }

    void Flood(std::size_t sources) {
        flood_ = std::make_unique<FloodHost>(hosts_->a, sources);
        floodMark_ = instance_->Mark();
        floodBegun_ = Clock::now();
    }

    // Waits until at least `count` media Opens of the session wait for their Offer at the
    // instance; asked, as the lines saying so are bounded during a flood.
    bool WaitOpensWaiting(const std::string& session, std::size_t count) const {
        return TestSupport::WaitUntil(
            [&] {
                const auto answer = instance_->Ask("waiting " + session, "waiting session=" + session + " ");
                return answer && NumberAfter(*answer, "count=") >= static_cast<long long>(count);
            },
            kStepWait);
    }

    // Waits until the flood has made the instance give `ended` of its connections' places away
    // (or end them), so a request comes at the caps.
    bool WaitFloodChurns(std::size_t ended) const {
        return TestSupport::WaitUntil([&] { return flood_->Totals().ended >= ended; }, kStepWait);
    }

    // One request of the scripted peer, put to the instance's user and answered Yes: true once
    // the peer has counted its pictures. The peer then asks the instance to stop and hangs up,
    // and the round waits until the instance no longer sends.
    bool RequestRound(Order order) {
        const std::size_t mark = instance_->Mark();
        const std::size_t peerMark = requester_->Mark();
        failedRoundMark_ = mark;
        std::string session;
        const bool openFirst = order != Order::OfferFirst;
        if (openFirst) {
            const auto opened = requester_->Ask("open", "opened session=", kStepWait);
            if (!opened) return Fail("the peer sent no Open");
            session = opened->substr(opened->find('=') + 1);
            // The Offer goes out only once the instance has queued the Open.
            if (!WaitOpensWaiting(session, 1)) return Fail("the early Open did not wait for its Offer");
            // A requester whose Offer is slow to follow: the flood's Opens meanwhile take the place
            // of its Open on the list.
            if (order == Order::OpenEarly) std::this_thread::sleep_for(200ms);
            if (!requester_->Ask("offer 8", "asked session=", kStepWait))
                return Fail("the peer sent no Offer");
        } else {
            const auto asked = requester_->Ask("ask 8", "asked session=", kStepWait);
            if (!asked) return Fail("the peer did not ask");
            session = asked->substr(asked->find('=') + 1);
        }
        if (!instance_->WaitFor("approval [" + hosts_->addressB, kStepWait, mark)) {
            return Fail("the request was not put to the user");
        }
        // The Offer, handled before the request on its connection, found the early Open.
        if (openFirst &&
            !instance_->WaitFor("TCP media pending Open matched Offer session=" + session, 0s, mark)) {
            instance_->Send("approve no");
            return Fail("the early Open was not matched");
        }
        instance_->Send("approve yes");
        const bool pictures =
            requester_->WaitFor("picture count=" + std::to_string(kPicturesPerRound), kStartWait, peerMark)
                .has_value();
        if (!requester_->Ask("hangup", "hung up")) return Fail("the peer did not hang up");
        if (!WaitStopped(mark)) return Fail("the instance kept sending after the peer hung up");
        return pictures || Fail("the peer got no pictures");
    }

    // Rounds taking the orders in turn, by default Open first first; each one's outcome is printed.
    void RunRounds(int rounds, const std::vector<Order>& orders = {Order::OpenFirst, Order::OfferFirst}) {
        int passed = 0;
        const auto begun = Clock::now();
        for (int round = 0; round < rounds; ++round) {
            const Order order = orders[static_cast<std::size_t>(round) % orders.size()];
            const auto start = Clock::now();
            const bool ok = RequestRound(order);
            passed += ok ? 1 : 0;
            std::cout << "[ round    ] " << round + 1 << " (" << OrderName(order)
                      << "): " << (ok ? "pictures" : failure_) << " in "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
                      << " ms\n";
            EXPECT_TRUE(ok) << "round " << round + 1 << " (" << OrderName(order) << "): " << failure_;
            if (!ok) break;
        }
        const FloodHost::Churn churn = flood_->Totals();
        std::cout << "[ figure   ] " << passed << " of " << rounds << " rounds in "
                  << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begun).count()
                  << " s; flood connections opened " << churn.opened << ", ended by the instance "
                  << churn.ended << "\n";
        const LogUse log = LogUse::Of(instance_->Lines(floodMark_), "[ShareManager]");
        const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - floodBegun_);
        std::cout << "[ figure   ] share manager log from the flood's start on: " << log << " in "
                  << lasted.count() << " s\n";
    }

    std::unique_ptr<TestSupport::LinkedHosts> hosts_;
    std::unique_ptr<FloodHost> flood_;
    std::unique_ptr<ShareHost> instance_;
    std::unique_ptr<ShareHost> requester_;

private:
    bool Fail(const std::string& why) {
        failure_ = why;
        return false;
    }

    // The share the round started has ended, its engine's teardown included, so that each round
    // begins with the instance idle.
    bool WaitStopped(std::size_t mark) {
        const auto stopped = [&] {
            std::size_t running = 0;
            std::size_t ended = 0;
            for (const std::string& line : instance_->Lines(mark)) {
                running += line.rfind("listener running", 0) == 0;
                ended += line.rfind("listener stopped", 0) == 0;
            }
            return ended >= running;
        };
        const auto deadline = Clock::now() + kStepWait;
        while (Clock::now() < deadline) {
            const auto status = instance_->Ask("status", "status ");
            if (status && status->find("sending=0") != std::string::npos && stopped()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string failure_;
    std::size_t failedRoundMark_ = 0;
    std::size_t floodMark_ = 0;
    Clock::time_point floodBegun_;
};

// At the connection caps the address that gives way is the one with the most places it can
// give: the requester's address, whose Control connection is held, is not the one.
TEST_F(FloodRequestTest, ThreeHundredAddressesReopeningOneConnectionEachLetARequesterHaveTheScreenSent) {
    Flood(300);
    flood_->KeepOpen(300, instance_->Port(), {});
    ASSERT_TRUE(WaitFloodChurns(1000));
    RunRounds(10);
}

// Early Opens from 16 addresses fill the list all the time; the requester's early Open still
// gets a place, and the Offer that follows it finds it.
TEST_F(FloodRequestTest, OpensFromSixteenAddressesReopenedWhenEndedLetARequesterHaveTheScreenSent) {
    constexpr std::size_t kAddresses = 16;
    constexpr std::size_t kPerAddressCap = 32;
    Flood(kAddresses);
    flood_->KeepOpen(kAddresses * kPerAddressCap, instance_->Port(), StrayOpen());
    ASSERT_TRUE(WaitFloodChurns(1000));
    RunRounds(10);
}

// Each of 300 addresses keeps one early Open coming, opened again whenever the instance ends it,
// so the list of early Opens turns over all the time and the connections are at their caps: the
// requester's early Open gives its place away before its Offer, 0.2 s later, and keeps its hold
// meanwhile, so the caps do not end it first.
TEST_F(FloodRequestTest, EarlyOpensFromThreeHundredAddressesLetARequesterWhoseOfferComesLateHaveTheScreenSent) {
    Flood(300);
    const std::size_t mark = instance_->Mark();
    flood_->KeepOpen(300, instance_->Port(), StrayOpen());
    ASSERT_TRUE(WaitFloodChurns(1000));
    RunRounds(4, {Order::OpenEarly});
    EXPECT_TRUE(instance_->WaitFor(
        "TCP media pending Open gave its place to another host session=" + std::to_string(kStraySession), 0s,
        mark));
}

// Four addresses keep the list of early Opens full with two each, sent anew every 4 s: the
// requester's early Open takes the place of one of theirs and keeps it.
TEST_F(FloodRequestTest, FourAddressesResendingTwoEarlyOpensEachLetARequesterHaveTheScreenSent) {
    Flood(4);
    const std::size_t mark = instance_->Mark();
    flood_->ReopenEvery(4s, 8, instance_->Port(), StrayOpen());
    // The flood's first eight wait.
    ASSERT_TRUE(WaitOpensWaiting(std::to_string(kStraySession), 8));
    RunRounds(10);
    EXPECT_TRUE(instance_->WaitFor(
        "TCP media pending Open gave its place to another host session=" + std::to_string(kStraySession), 0s,
        mark))
        << "the requester's early Open never came to a full list";
}

}  // namespace
}  // namespace Share::Test
