// A real instance, idle, flooded from a third simulated host with media Offers, with Offer and
// Open pairs, and with Offers whose connections are reset at once, from 16 addresses: it writes
// only the first lines of each kind the floods cause, and a peer in another host mirrors to it
// right after, with its session's lines in the log. Prints each flood's lines by kind.
// PONDRELL_OFFER_FLOOD_SECONDS sets each flood's length (5 s by default).
// Then one connection's Offer and commands that take nothing up, as fast as it can, against an
// instance whose day file is bounded to 4 MiB: the flood's lines stay below half of the day file,
// and a share the user consents to right after has its lines on disk.
// PONDRELL_COMMAND_FLOOD_SECONDS sets the flood's length (5 s by default).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FloodHost.h"
#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/MediaHandshake.h"
#include "Protocol/Wire/ScreenCommand.h"
#include "ShareHost.h"
#include "Support/Net/NetNamespace.h"
#include "Support/WaitUntil.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartWait = 60s;
constexpr auto kStepWait = 30s;
constexpr std::size_t kAddresses = 16;
// As many connections as 16 addresses may hold, twice the instance's total cap.
constexpr std::size_t kPerAddressCap = 32;
constexpr std::uint64_t kFloodSession = 0x0FFE000000000001ull;
// What one text may come to in a flood: the first 20 lines of a share step another host takes at
// will and the first 5 of a line it causes otherwise, with the same text; then one a minute.
// The connection caps' own summary comes once a second.
constexpr std::size_t kMostOfAKind = 26;

std::chrono::seconds SecondsFrom(const char* variable) {
    const char* text = std::getenv(variable);
    const int seconds = text ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 5);
}

std::chrono::seconds FloodLength() { return SecondsFrom("PONDRELL_OFFER_FLOOD_SECONDS"); }

std::vector<std::uint8_t> Handshake(MediaHandshakeType type) {
    return Network::RawPacket(static_cast<int>(Network::PacketType::MediaConnectionHandshake),
                              SerializeMediaHandshake({type, kFloodSession}))
        .Serialize();
}

// A log line without its time, addresses and numbers: the lines of one kind come to one text.
std::string KindOf(const std::string& line) {
    static const std::regex address(R"(\[[0-9a-fA-F.%]*:[0-9a-fA-F:.%]*\])");
    static const std::regex number(R"([0-9]+)");
    return std::regex_replace(std::regex_replace(line, address, "[@]"), number, "#");
}

// The log lines among a host's output, counted by kind, the most frequent first.
std::vector<std::pair<std::string, std::size_t>> Kinds(const std::vector<std::string>& output) {
    std::map<std::string, std::size_t> counts;
    for (const std::string& line : output) {
        if (line.rfind("log ", 0) == 0) ++counts[KindOf(line.substr(4))];
    }
    std::vector<std::pair<std::string, std::size_t>> sorted(counts.begin(), counts.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return sorted;
}

struct Flood {
    const char* name;
    // What each connection sends; with two, each address's connections send them in turn.
    std::vector<std::vector<std::uint8_t>> firsts;
    // Each round of connections is reset as the next one opens; else each connection stays until
    // the instance ends it.
    bool reset = false;
};

TEST(ShareOfferFloodTest, OffersAndOfferOpenPairsWhileIdleWriteAFewLinesOfEachKindAndAMirrorAfterLogsItsOwn) {
    PONDRELL_REQUIRE_NETNS();
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    TestSupport::LinkedHosts hosts;
    FloodHost flood(hosts.a, kAddresses);
    ShareHost instance(hosts.a, ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, {}});
    ShareHost peer(hosts.b, ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, {}});
    const std::string scopeB = "%" + std::to_string(hosts.indexB);
    ASSERT_TRUE(peer.Ask("endpoint " + hosts.addressA + scopeB + " " + std::to_string(instance.Port()) + " " +
                             hosts.addressB + scopeB,
                         "endpoint set"));
    ASSERT_TRUE(instance.WaitFor("receiver capability cache ready", kStartWait));
    ASSERT_TRUE(peer.WaitFor("receiver capability cache ready", kStartWait));

    const Flood floods[] = {
        {"Offers", {Handshake(MediaHandshakeType::Offer)}},
        {"Offer and Open pairs", {Handshake(MediaHandshakeType::Offer), Handshake(MediaHandshakeType::Open)}},
        {"Offers reset at once", {Handshake(MediaHandshakeType::Offer)}, true},
    };
    for (const Flood& f : floods) {
        const std::size_t mark = instance.Mark();
        const std::size_t openedBefore = flood.Totals().opened;
        const auto begun = Clock::now();
        if (f.reset) {
            flood.ReopenEvery(0ms, kAddresses, instance.Port(), f.firsts[0], FloodHost::Ending::Reset);
        } else {
            flood.KeepOpenInTurns(kAddresses * kPerAddressCap, instance.Port(), f.firsts);
        }
        std::this_thread::sleep_for(FloodLength());
        flood.StopReopening();
        const auto lines = instance.Lines(mark);
        const auto kinds = Kinds(lines);
        std::cout << "[ figure   ] " << f.name << ": " << flood.Totals().opened - openedBefore
                  << " connections opened; the instance wrote " << LogUse::Of(lines, "") << " in "
                  << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begun).count() << " s\n";
        for (const auto& [kind, count] : kinds) {
            std::cout << "  " << count << "  " << kind << "\n";
            EXPECT_LE(count, kMostOfAKind) << f.name << ": " << kind;
        }
    }

    // A Mirror right after runs. No user consented to it: those of its lines whose kinds the floods
    // used up (its Offer, Open and Ready, its connections' lines) are kept back for its host, and
    // written once the user says Yes to a request of that host.
    const std::size_t mark = instance.Mark();
    ASSERT_EQ(peer.Ask("mirror", "mirror ", kStartWait), "mirror 1");
    EXPECT_TRUE(instance.WaitFor("listener running", kStartWait, mark));
    const auto status = instance.Ask("status", "status ");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("receiving=1"), std::string::npos) << *status;
    // Stopped once its pictures show.
    EXPECT_TRUE(instance.WaitFor("render-fps", kStartWait, mark));
    ASSERT_TRUE(peer.Ask("stop", "share stopped", kStartWait));
    EXPECT_TRUE(instance.WaitFor("listener stopped", kStartWait, mark));
    const std::size_t askMark = instance.Mark();
    ASSERT_EQ(peer.Ask("from", "from ", kStartWait), "from 1");
    ASSERT_TRUE(instance.WaitFor("approval ", kStepWait, askMark));
    instance.Send("approve yes");
    EXPECT_TRUE(instance.WaitFor(" heldBackMs=", kStepWait, askMark)) << "the Mirror's lines kept back";
    const std::string fromPeer = "endpoint=[" + hosts.addressB + "%";
    for (const char* text : {"handshake=Offer", "handshake=Open", "handshake=Ready", "[Control][TCP] keepalive configured",
                             "[Media][TCP] keepalive configured"}) {
        const bool logged = TestSupport::WaitUntil(
            [&] {
                const auto lines = instance.Lines(mark);
                return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                    return line.rfind("log ", 0) == 0 && line.find(text) != std::string::npos &&
                           line.find(fromPeer) != std::string::npos;
                });
            },
            kStepWait);
        EXPECT_TRUE(logged) << text;
    }
    if (HasFailure()) PrintLastLines(instance, "instance", 120);
}

// Small enough that a flood fills it within a second where nothing bounds its lines.
constexpr std::size_t kDayFileLimit = 4u * 1024 * 1024;

std::vector<std::uint8_t> EmptyCommand(ShareScreen::ScreenCommandKind kind) {
    return Network::RawPacket(static_cast<int>(Network::PacketType::ScreenCommand),
                              ShareScreen::SerializeScreenCommand(ShareScreen::MakeScreenCommand(kind, 0, 0, 0, 0, 0)))
        .Serialize();
}

// Whether the text holds a line with both parts.
bool HasLineWith(const std::string& text, const std::string& part, const std::string& other) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line(text.data() + start, end - start);
        if (line.find(part) != std::string_view::npos && line.find(other) != std::string_view::npos) return true;
        start = end + 1;
    }
    return false;
}

// One connection takes the idle instance's Control connection with an Offer and sends Stop Client
// and Frame Size commands without their fields as fast as it can, opened again whenever the
// instance ends it: what the flood makes the instance write stays below half of its day file, and
// a share its user consents to right after has its lines in the day file.
TEST(ShareCommandFloodTest, OneConnectionsIgnoredCommandsFillLessThanHalfTheDayFileAndAConsentedShareIsLogged) {
    PONDRELL_REQUIRE_NETNS();
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    TestSupport::LinkedHosts hosts;
    FloodHost flood(hosts.a, 1);
    ShareHost instance(hosts.a, ShareHostOptions{SHARE_PEER_PROGRAM,
                                                 1280,
                                                 720,
                                                 {"PONDRELL_DAY_FILE_LIMIT=" + std::to_string(kDayFileLimit)},
                                                 {}});
    ShareHost peer(hosts.b, ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, {}});
    const std::string scopeB = "%" + std::to_string(hosts.indexB);
    ASSERT_TRUE(peer.Ask("endpoint " + hosts.addressA + scopeB + " " + std::to_string(instance.Port()) + " " +
                             hosts.addressB + scopeB,
                         "endpoint set"));
    ASSERT_TRUE(instance.WaitFor("receiver capability cache ready", kStartWait));
    ASSERT_TRUE(peer.WaitFor("receiver capability cache ready", kStartWait));
    ASSERT_EQ(instance.Ask("flush", "flush"), "flushed");
    const std::size_t before = instance.DayLogs().size();
    ASSERT_LT(before, kDayFileLimit / 4) << "the instance's own lines before the flood";

    std::vector<std::uint8_t> commands;
    for (int i = 0; i < 32; ++i) {
        for (const auto kind : {ShareScreen::ScreenCommandKind::StopClient, ShareScreen::ScreenCommandKind::FrameSize}) {
            const auto command = EmptyCommand(kind);
            commands.insert(commands.end(), command.begin(), command.end());
        }
    }
    const std::size_t mark = instance.Mark();
    const auto begun = Clock::now();
    flood.Stream(instance.Port(), Handshake(MediaHandshakeType::Offer), commands);
    std::this_thread::sleep_for(SecondsFrom("PONDRELL_COMMAND_FLOOD_SECONDS"));
    flood.StopReopening();
    ASSERT_EQ(instance.Ask("flush", "flush"), "flushed");
    const std::size_t written = instance.DayLogs().size() - before;
    const FloodHost::Churn totals = flood.Totals();
    std::cout << "[ figure   ] " << totals.repeats * 64 << " commands written on " << totals.opened << " connections ("
              << totals.ended << " ended by the instance) in "
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begun).count()
              << " s; the day file grew by " << written << " bytes of " << kDayFileLimit << "\n";
    for (const auto& [kind, count] : Kinds(instance.Lines(mark))) std::cout << "  " << count << "  " << kind << "\n";
    EXPECT_GT(totals.repeats, 0u);
    EXPECT_LT(written, kDayFileLimit / 2) << "the flood's lines";

    // The peer asks the instance to send its screen, and the instance's user says Yes.
    ASSERT_TRUE(peer.Ask("size 1280 720", "size set"));
    const std::size_t shareMark = instance.Mark();
    ASSERT_EQ(peer.Ask("from", "from ", kStartWait), "from 1");
    ASSERT_TRUE(instance.WaitFor("approval ", kStepWait, shareMark));
    instance.Send("approve yes");
    ASSERT_TRUE(instance.WaitFor("listener mirrorSenderStarted", kStartWait, shareMark));
    ASSERT_TRUE(instance.WaitFor("media transport selected=", kStartWait, shareMark));
    ASSERT_EQ(instance.Ask("flush", "flush"), "flushed");
    const std::string dayLogs = instance.DayLogs();
    const std::string fromPeer = "endpoint=[" + hosts.addressB + "%";
    for (const char* text : {"RequestStartServer awaiting local confirmation", "handshake=Offer", "handshake=Open",
                             "handshake=Ready", "[Control][TCP] keepalive configured",
                             "mirror screen started as sender"}) {
        EXPECT_TRUE(HasLineWith(dayLogs, text, fromPeer)) << "the consented share's line in the day file: " << text;
    }
    EXPECT_TRUE(HasLineWith(dayLogs, "RequestStartServer accepted consent=user", "requestId="));
    EXPECT_TRUE(HasLineWith(dayLogs, "media transport selected=", "enabling image and cursor transmission"));
    if (HasFailure()) PrintLastLines(instance, "instance", 80);
}

}  // namespace
}  // namespace Share::Test
