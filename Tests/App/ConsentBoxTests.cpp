// The tray program's consent box while another host floods it with media Offers: a scripted
// requester offers, the flood's Offers take the Control connection from it, and only then does
// its request come. Each round's box still shows at once (the delay from the request to the box
// is printed; the figure is 2 s), and is answered No; that host is then refused without a
// box for a while, and another host is asked meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FloodHost.h"
#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/MediaHandshake.h"
#include "ShareHost.h"
#include "Support/Net/NetNamespace.h"
#include "TrayMachine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using AppTest::TrayMachine;
using Share::Test::FloodHost;
using Share::Test::ShareHost;

constexpr auto kStepWait = 30s;
// Generous: only a box that never comes fails; its delay is the figure.
constexpr auto kBoxWait = 60s;
constexpr int kRounds = 5;
constexpr std::size_t kFloodAddresses = 16;
constexpr std::uint64_t kFloodSession = 0x0FFE000000000002ull;
const char* const kInstanceAddress = "fd42::1";
// One requester address per round (a host answered No is not asked again for a while), and
// one more for the host asked while the last round's host is refused.
const std::vector<std::string> kRequesterAddresses = {"fd42::11", "fd42::12", "fd42::13", "fd42::14",
                                                      "fd42::15", "fd42::16"};

std::vector<std::uint8_t> FloodOffer() {
    return Network::RawPacket(static_cast<int>(Network::PacketType::MediaConnectionHandshake),
                              Share::SerializeMediaHandshake({Share::MediaHandshakeType::Offer, kFloodSession}))
        .Serialize();
}

long long Milliseconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

struct BoxSeen {
    Clock::time_point readBegun;  // the read that found the box began then
    Clock::time_point readEnded;
};

// When the program showed the box asking about the address, as the tray host's reads of the
// program's boxes saw it; empty at the deadline.
std::optional<BoxSeen> WaitForBox(TrayMachine& machine, const std::string& address, Clock::time_point deadline) {
    const std::string asks = "at " + address + " asks to see this screen";
    const std::string bare = "\"" + address + "\" asks to see this screen";
    while (Clock::now() < deadline) {
        const Clock::time_point begun = Clock::now();
        for (const std::string& box : machine.Boxes()) {
            if (box.find(asks) != std::string::npos || box.find(bare) != std::string::npos) {
                return BoxSeen{begun, Clock::now()};
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

class ConsentBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        hosts_ = std::make_unique<TestSupport::LinkedHosts>();
        ASSERT_TRUE(hosts_->AddAddresses({kInstanceAddress}, kRequesterAddresses));
        flood_ = std::make_unique<FloodHost>(hosts_->a, kFloodAddresses);
        instance_ = std::make_unique<TrayMachine>(
            "instance", hosts_->a,
            AppTest::TrayMachineOptions{.probeArguments = {"--boxes"},
                                        .programEnvironment = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"}});
        ASSERT_TRUE(instance_->WaitForProgram("[ShareManager] network status=Ready"));
        ASSERT_TRUE(instance_->WaitForProbe("registered "));
        const std::string advertised = "type=_pondrellscreen._tcp.local port=";
        ASSERT_TRUE(instance_->WaitForProgram(advertised));
        const std::string line = instance_->ProgramLine(advertised);
        port_ = std::stoi(line.substr(line.find(advertised) + advertised.size()));
        ASSERT_GT(port_, 0);
        // The scripted requester draws nothing: an X server of its own is not needed.
        requester_ = std::make_unique<ShareHost>(
            hosts_->b, Share::Test::ShareHostOptions{MEDIA_CLAIM_PEER_PROGRAM, 1280, 720, {}, {}},
            Share::Test::ShareHostPlace{":0", {}});
    }

    void TearDown() override {
        if (flood_) flood_->StopReopening();
        if (HasFailure() && instance_) std::printf("%s\n", instance_->Tail(80).c_str());
    }

    bool LeaveFrom(const std::string& address) {
        return requester_->Ask("instance " + std::string(kInstanceAddress) + " " + std::to_string(port_) + " " + address,
                               "instance set")
            .has_value();
    }

    std::unique_ptr<TestSupport::LinkedHosts> hosts_;
    std::unique_ptr<FloodHost> flood_;
    std::unique_ptr<TrayMachine> instance_;
    std::unique_ptr<ShareHost> requester_;
    int port_ = 0;
};

TEST_F(ConsentBoxTest, EveryBoxShowsWhileAnotherHostFloodsOffersAndANoHoldsItsHostOff) {
    // Offers from 16 addresses, each connection reset as the next one opens: each one the
    // instance takes makes it report a new Control peer to the tray.
    flood_->ReopenEvery(0ms, kFloodAddresses, static_cast<std::uint16_t>(port_), FloodOffer(), FloodHost::Ending::Reset);
    ASSERT_TRUE(instance_->WaitForProgram("session=" + std::to_string(kFloodSession), kStepWait));

    long long slowest = 0;
    int shown = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string& address = kRequesterAddresses[static_cast<std::size_t>(round)];
        SCOPED_TRACE("round " + std::to_string(round + 1) + " from " + address);
        ASSERT_TRUE(LeaveFrom(address));
        // The Offer, a second of the flood's Offers, then the request on the Offer's connection.
        ASSERT_TRUE(requester_->Ask("offer 8 1000", "asked session=", kStepWait));
        const Clock::time_point asked = Clock::now();
        const std::optional<BoxSeen> box = WaitForBox(*instance_, address, asked + kBoxWait);
        ASSERT_TRUE(box) << "no box for " << address;
        // At most this long after the request, and after the read before the one that found it began.
        const long long delay = Milliseconds(box->readEnded - asked);
        slowest = std::max(slowest, delay);
        ++shown;
        std::printf("[ figure   ] round %d: box within %lld ms of the request (the read that saw it took %lld ms)\n",
                    round + 1, delay, Milliseconds(box->readEnded - box->readBegun));
        ASSERT_EQ(instance_->PressInBoxes("No"), "pressed 1");
        EXPECT_TRUE(instance_->WaitForProgram("address=" + address + " allowed=NO reason=user", kStepWait));
        ASSERT_TRUE(requester_->Ask("hangup", "hung up"));
    }
    std::printf("[ figure   ] %d of %d boxes shown under the Offer flood; slowest %lld ms; the requester's Offer "
                "taken up again after another host's in %zu rounds\n",
                shown, kRounds, slowest,
                instance_->ProgramCount("TCP media Offer of the requester taken up again"));

    // The last round's host, answered No, asks again at once: refused without a box. Another
    // host is asked meanwhile.
    const std::string& refused = kRequesterAddresses[kRounds - 1];
    ASSERT_TRUE(requester_->Ask("offer 8", "asked session=", kStepWait));
    EXPECT_TRUE(instance_->WaitForProgram("address=" + refused + " allowed=NO reason=refused-recently", kStepWait));
    EXPECT_TRUE(instance_->Boxes().empty());
    ASSERT_TRUE(requester_->Ask("hangup", "hung up"));
    const std::string& other = kRequesterAddresses[kRounds];
    ASSERT_TRUE(LeaveFrom(other));
    ASSERT_TRUE(requester_->Ask("offer 8", "asked session=", kStepWait));
    EXPECT_TRUE(WaitForBox(*instance_, other, Clock::now() + kBoxWait)) << "no box for " << other;
    EXPECT_EQ(instance_->PressInBoxes("No"), "pressed 1");
    ASSERT_TRUE(requester_->Ask("hangup", "hung up"));
}

}  // namespace
