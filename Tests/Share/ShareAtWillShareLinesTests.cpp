// What a host's shares to this PC write when it begins and ends them at its will (no user
// consented to them): one share's lines in full; of a hundred, the first lines of each kind, on
// every thread that writes them; the rest kept back, and written at the user's Yes to that host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ShareManagerFixture.h"
#include "ShareTestPackets.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using Handshake = MediaHandshakeType;
using ShareScreen::ScreenCommandKind;
using Connection = TestSupport::ScriptedSharePeer::Connection;

constexpr std::size_t kShares = 100;
constexpr std::size_t kStepBurst = 20;
constexpr std::uint64_t kFirstSession = 7000;

// A line without its addresses, numbers and count of lines left out: the lines of one kind (as
// the bounds take it, or finer) come to one text.
std::string KindOf(const std::string& line) {
    static const std::regex leftOut(R"( leftOut=[0-9]+)");
    static const std::regex address(R"(\[[0-9a-fA-F.%]*:[0-9a-fA-F:.%]*\])");
    static const std::regex number(R"([0-9]+)");
    return std::regex_replace(std::regex_replace(std::regex_replace(line, leftOut, ""), address, "[@]"), number, "#");
}

// One share's lines, each written once, whichever thread writes it: the peer's connections'
// receive threads, the decode worker, the monitor and the heartbeat's disconnect thread.
const std::vector<std::string> kShareLines = {
    "handshake=Offer session=",
    "handshake=Ready session=",
    "[Media][TCP] send timeout configured",
    "command=Start Client",
    "StartReceiver started",
    "decode worker thread started",
    "decode worker thread stopped",
    "service state running=YES",
    "service state running=NO",
    "StopReceiver completed wasReceiving=YES",
};
// Of a share that its peer ends by going silent, on the monitor's thread and the one it starts.
const std::vector<std::string> kSilentEndLines = {
    "heartbeat disconnect triggered reason=receiver activity timeout",
    "heartbeat actively disconnecting Control/Media",
};

class AtWillShareLinesTest : public ShareManagerTest {
protected:
    // A share the peer begins on connections of its own (Offer, Open, Start Client) and ends with
    // Stop Client or by going silent until the receiver's heartbeat gives up; then it closes them.
    void Share(std::size_t index, bool silent) {
        const std::uint64_t session = kFirstSession + index;
        const Connection control = Connect();
        const Connection media = Connect();
        ASSERT_TRUE(peer.SendHandshake(control, Handshake::Offer, session));
        ASSERT_EQ(outcomes.WaitFor(Handshake::Offer, session), HandshakeOutcome::OfferTaken);
        const std::vector<std::string> events = listener->Events();
        const auto taken = std::find_if(events.rbegin(), events.rend(),
                                        [](const std::string& event) { return event.starts_with("controlPeer "); });
        ASSERT_NE(taken, events.rend());
        const std::string controlPeer = taken->substr(std::string("controlPeer ").size());
        ASSERT_TRUE(peer.SendHandshake(media, Handshake::Open, session));
        ASSERT_TRUE(peer.WaitForHandshake(media, Handshake::Ready));
        ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StartClient, 0x10A, 0, 1920, 1080));
        ASSERT_TRUE(listener->WaitFor("running", index + 1));
        if (silent) {
            // Again while the receiver's heartbeat may have begun after the last step.
            for (int step = 0; step < 3 && !listener->WaitFor("stopped", index + 1, 0ms); ++step) {
                clock->Advance(5100ms);
                listener->WaitFor("stopped", index + 1, 2s);
            }
        } else {
            ASSERT_TRUE(peer.SendCommand(control, ScreenCommandKind::StopClient, 0, 0));
        }
        ASSERT_TRUE(listener->WaitFor("stopped", index + 1));
        // The decode worker's last line comes as the stop joins it; the heartbeat's disconnect
        // thread closes the connections.
        if (silent) {
            ASSERT_TRUE(listener->WaitFor("sessionPeerDisconnected", ++silentEnds));
            ASSERT_TRUE(peer.WaitClosed(control));
            ASSERT_TRUE(peer.WaitClosed(media));
        }
        control->Close("share done");
        media->Close("share done");
        // The end of a Control connection that still serves the session handled before the next
        // share's Offer, which would otherwise race it for the session. (The heartbeat forgets
        // the session before it closes the connections.)
        if (!silent) {
            ASSERT_TRUE(listener->WaitFor("peerDisconnected " + controlPeer));
        }
    }

    // The share manager's lines, without those of the scripted peer's own connections (which
    // name the share manager's port).
    std::vector<std::string> ManagerLines() const {
        const std::string peerSide = "[::1]:" + std::to_string(manager->ListeningPort());
        std::vector<std::string> lines = log.Lines();
        std::erase_if(lines, [&](const std::string& line) { return line.find(peerSide) != std::string::npos; });
        return lines;
    }
    static std::size_t CountOf(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }

    HandshakeOutcomes outcomes{*manager};
    std::size_t silentEnds = 0;
};

TEST_F(AtWillShareLinesTest, AHundredSharesWriteTheFirstLinesOfEachKindAndTheRestAtTheUsersYes) {
    const auto begun = std::chrono::steady_clock::now();
    // One share of each end, each written whole.
    ASSERT_NO_FATAL_FAILURE(Share(0, false));
    ASSERT_TRUE(log.WaitFor("StopReceiver completed wasReceiving=YES"));
    const std::vector<std::string> first = ManagerLines();
    std::set<std::string> kinds;
    for (const std::string& line : first) kinds.insert(KindOf(line));
    for (const std::string& line : kShareLines) EXPECT_EQ(CountOf(first, line), 1u) << line;
    log.Clear();
    ASSERT_NO_FATAL_FAILURE(Share(1, true));
    ASSERT_TRUE(log.WaitFor("StopReceiver completed wasReceiving=YES"));
    const std::vector<std::string> second = ManagerLines();
    for (const std::string& line : second) kinds.insert(KindOf(line));
    for (const std::string& line : kShareLines) EXPECT_EQ(CountOf(second, line), 1u) << line;
    for (const std::string& line : kSilentEndLines) EXPECT_EQ(CountOf(second, line), 1u) << line;

    for (std::size_t i = 2; i < kShares; ++i) ASSERT_NO_FATAL_FAILURE(Share(i, i % 2 == 1)) << "share " << i;
    const std::vector<std::string> all = [&] {
        std::vector<std::string> lines = first;
        const std::vector<std::string> rest = ManagerLines();
        lines.insert(lines.end(), rest.begin(), rest.end());
        return lines;
    }();
    // Each quiet minute earns a kind one line more.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - begun);
    const std::size_t mostOfAKind = kStepBurst + static_cast<std::size_t>(minutes.count()) + 1;
    std::map<std::string, std::size_t> byKind;
    for (const std::string& line : all) ++byKind[KindOf(line)];
    std::cout << "[ figure   ] " << kShares << " shares at will wrote " << all.size() << " lines of " << byKind.size()
              << " kinds; one share of each end wrote " << first.size() << " and " << second.size() << std::endl;
    for (const auto& [kind, count] : byKind) EXPECT_LE(count, mostOfAKind) << kind;
    EXPECT_LE(all.size(), byKind.size() * mostOfAKind);
    EXPECT_LE(byKind.size(), kinds.size() + 8) << "the kinds of a share of each end, and a few of the flood's";
    for (const std::string& line : kShareLines) EXPECT_LE(CountOf(all, line), mostOfAKind) << line;
    for (const std::string& line : kSilentEndLines) EXPECT_LE(CountOf(all, line), mostOfAKind) << line;

    // The user says Yes to that host's request: what its last shares left out is written.
    log.Clear();
    manager->SetMirrorRequestApproval([](const Network::NetworkEndpoint&) { return true; });
    const Connection asking = Connect();
    ASSERT_TRUE(peer.SendCommand(asking, ScreenCommandKind::RequestStartServer, (4242u << 16) | 0x17A, 31));
    ASSERT_TRUE(log.WaitFor("RequestStartServer accepted consent=user"));
    const std::vector<std::string> released = log.Matching(" heldBackMs=");
    std::cout << "[ figure   ] the Yes wrote " << released.size() << " lines kept back" << std::endl;
    EXPECT_EQ(log.Count("lines held back and not kept count="), 1u);
    for (const char* line : {"StartReceiver started", "StopReceiver completed wasReceiving=YES",
                                    "heartbeat actively disconnecting Control/Media"}) {
        EXPECT_GE(CountOf(released, line), 1u) << "of the last shares: " << line;
    }
}

}  // namespace
}  // namespace Share::Test
