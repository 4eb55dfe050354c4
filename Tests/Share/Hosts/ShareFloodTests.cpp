// A real instance in a simulated host, flooded with TCP connections from a third one: silent
// connections from one address; connections from 300 addresses that each send the start of a
// 16 MiB frame and stop; connections from 16 addresses that each send a media Open and are
// opened again whenever the instance ends them. The instance serves a bounded number at once,
// ends every one of them, stays small, writes only a few lines of each kind the Opens cause, and
// a peer in another host still mirrors to it, or has it send its screen, meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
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
#include "Support/WaitUntil.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// What the instance promises: its caps, and when the last of the flood is ended.
constexpr std::size_t kPerAddressCap = 32;
constexpr std::size_t kTotalCap = 256;
constexpr auto kAllEndedWithin = 60s;
// The flood of Opens: as many connections as 16 addresses may hold, twice the total cap.
constexpr std::size_t kOpenFloodAddresses = 16;
// Room for connections still ending while newer ones take their places, beside the caps.
constexpr std::size_t kMargin = 32;
// The share manager's lines that a flood may write in a minute: the first few of each kind of
// line it causes (some ten kinds), then one a minute of each.
constexpr std::size_t kMostFloodLines = 100;
// Threads that gave their place back and are still ending: a sanitizer build's thread teardown
// is slow, so on a busy machine more of them overlap (seen: 46 beside a full build, 98 with
// seven other sanitizer tests beside it).
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kThreadMargin = 160;
#else
constexpr std::size_t kThreadMargin = kMargin;
#endif

// How many connections the instance ended within `within` of their opening.
std::size_t EndedWithin(const std::vector<FloodHost::Connection>& connections, Clock::duration within) {
    return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(), [&](const auto& c) {
        return c.ended && *c.ended - c.opened <= within;
    }));
}

Clock::duration LongestLife(const std::vector<FloodHost::Connection>& connections) {
    Clock::duration longest{};
    for (const auto& c : connections) longest = std::max(longest, c.ended ? *c.ended - c.opened : Clock::duration::max());
    return longest;
}

long long Seconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// Colour blocks above, a grey ramp below, as B, G, R, X.
std::vector<unsigned char> DrawnPicture() {
    std::vector<unsigned char> bgrx(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* pixel = &bgrx[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            const bool upper = y < kHeight / 2;
            pixel[0] = upper ? static_cast<unsigned char>(40 + (x / 160) * 25) : static_cast<unsigned char>(x * 200 / kWidth);
            pixel[1] = upper ? static_cast<unsigned char>(200 - (y / 90) * 30) : pixel[0];
            pixel[2] = upper ? 120 : pixel[0];
        }
    }
    return bgrx;
}

// Whether the host's screen shows the picture (away from the pointer's corner) within `limit`.
bool ShowsPicture(const ShareHost& host, const std::vector<unsigned char>& bgrx, std::chrono::seconds limit) {
    std::vector<std::uint32_t> expected(bgrx.size() / 4);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = (std::uint32_t{bgrx[i * 4 + 2]} << 16) | (std::uint32_t{bgrx[i * 4 + 1]} << 8) | bgrx[i * 4];
    }
    const auto awayFromPointer = [](int x, int y) { return x < kWidth - 80 || y < kHeight - 80; };
    const auto deadline = Clock::now() + limit;
    double psnr = 0;
    while (Clock::now() < deadline) {
        std::vector<std::uint32_t> screen;
        host.OnScreen([&](TestSupport::XTestClient& client) { screen = client.RootPixels(0, 0, kWidth, kHeight); });
        psnr = LumaPsnr(screen, expected, kWidth, awayFromPointer);
        if (psnr >= 30) return true;
        std::this_thread::sleep_for(200ms);
    }
    std::cout << "last Y-PSNR " << psnr << " dB\n";
    return false;
}

// The host's lines from `from` on, without those of the flood's connections' ends and those
// containing any of `alsoSkip` (the flood's own lines).
std::vector<std::string> KeptLines(const ShareHost& host, const std::vector<std::string>& alsoSkip = {},
                                   std::size_t from = 0) {
    std::vector<std::string> kept;
    for (const auto& line : host.Lines(from)) {
        const bool skipped = std::any_of(alsoSkip.begin(), alsoSkip.end(), [&line](const std::string& text) {
            return line.find(text) != std::string::npos;
        });
        if (!skipped && line.find("[Unassigned][TCP]") == std::string::npos &&
            line.find("listener peer") == std::string::npos) {
            kept.push_back(line);
        }
    }
    return kept;
}

// The share manager's log during a stretch of a flood, printed as a figure per minute.
LogUse ShareManagerLog(const char* stretch, const ShareHost& host, std::size_t from, std::size_t to,
                       Clock::duration lasted) {
    std::vector<std::string> lines = host.Lines(from);
    lines.resize(std::min(lines.size(), to - from));
    const LogUse use = LogUse::Of(lines, "[ShareManager]");
    const double minutes = std::chrono::duration<double>(lasted).count() / 60;
    std::cout << "[ figure   ] share manager log " << stretch << ": " << use << " in " << Seconds(lasted)
              << " s (" << static_cast<long long>(use.lines / minutes) << " lines, "
              << static_cast<long long>(use.bytes / minutes) << " bytes a minute)\n";
    return use;
}

constexpr std::size_t kPrintedLines = 80;

void PrintTail(const char* name, const ShareHost& host, const std::vector<std::string>& alsoSkip = {}) {
    const auto kept = KeptLines(host, alsoSkip);
    const std::size_t shown = std::min(kept.size(), kPrintedLines);
    std::cout << "--- last " << shown << " lines of the " << name << " (without the flood's)\n";
    for (std::size_t i = kept.size() - shown; i < kept.size(); ++i) std::cout << kept[i] << "\n";
}

// The first lines after `from`: how a request was taken up, long scrolled out of the tail.
void PrintFrom(const char* name, const ShareHost& host, std::size_t from, const std::vector<std::string>& alsoSkip) {
    const auto kept = KeptLines(host, alsoSkip, from);
    const std::size_t shown = std::min(kept.size(), kPrintedLines);
    std::cout << "--- first " << shown << " lines of the " << name << " from the request on (without the flood's)\n";
    for (std::size_t i = 0; i < shown; ++i) std::cout << kept[i] << "\n";
}

TEST(ShareFloodTest, AThousandSilentConnectionsFromOneAddressAreBoundedAndEndedWhileAPeerMirrors) {
    PONDRELL_REQUIRE_NETNS();
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    TestSupport::LinkedHosts hosts;
    FloodHost flood(hosts.a, 1);
    ShareHost instance(hosts.a, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}});
    ShareHost peer(hosts.b, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}});
    const std::string scopeB = "%" + std::to_string(hosts.indexB);
    ASSERT_TRUE(peer.Ask("endpoint " + hosts.addressA + scopeB + " " + std::to_string(instance.Port()) + " " +
                             hosts.addressB + scopeB,
                         "endpoint set"));
    const auto picture = DrawnPicture();
    peer.OnScreen([&](TestSupport::XTestClient& screen) {
        screen.PutBgra(0, 0, kWidth, kHeight, picture);
        screen.WarpPointer(kWidth - 20, kHeight - 20);
    });
    ASSERT_TRUE(instance.WaitFor("receiver capability cache ready", 60s));
    const ProcessUse baseline = ProcessUse::Of(instance.Pid());

    std::optional<ProcessUse> floodPeak;
    std::optional<ProcessUse> overallPeak;
    std::optional<ProcessUse> mirroring;  // the mirror alone, once the flood has ended
    {
        PeakUse peak(instance.Pid());
        ASSERT_TRUE(flood.Open(1000, instance.Port()));
        const auto opened = Clock::now();
        // The flood is served by now: the newest 32 hold the address's places, the older ones
        // were ended as each newer one took its place.
        EXPECT_TRUE(instance.WaitFor("reason=\"address limit 32\"", 30s));
        std::this_thread::sleep_for(1s);
        floodPeak = peak.Peak();

        // Mirrored from another host while the flood holds its connections.
        ASSERT_EQ(peer.Ask("mirror", "mirror ", 60s), "mirror 1");
        EXPECT_TRUE(ShowsPicture(instance, picture, 90s)) << "no picture during the flood";
        ASSERT_TRUE(flood.WaitAllEnded(opened + kAllEndedWithin + 5s));
        // Its own connections came with the mirror and are kept past the flood's end.
        std::this_thread::sleep_until(opened + 50s);
        EXPECT_TRUE(ShowsPicture(instance, picture, 30s)) << "no picture after the flood";
        mirroring = ProcessUse::Of(instance.Pid());
        overallPeak = peak.Peak();
    }
    const auto connections = flood.Connections();
    std::cout << "[ figure   ] baseline " << baseline << "; peak while the flood was held " << *floodPeak
              << "; peak with the mirror " << *overallPeak << "; the mirror alone " << *mirroring << "; served " << connections.size() - EndedWithin(connections, 10s)
              << "; longest life " << Seconds(LongestLife(connections)) << " s\n";
    // The flood adds at most 40 threads and descriptors to what the program runs anyway.
    EXPECT_LE(floodPeak->threads, baseline.threads + 40);
    EXPECT_LE(floodPeak->descriptors, baseline.descriptors + 40);
    EXPECT_LE(overallPeak->threads, std::max(baseline.threads, mirroring->threads) + 40);
    EXPECT_LE(overallPeak->descriptors, std::max(baseline.descriptors, mirroring->descriptors) + 40);
    EXPECT_EQ(connections.size() - EndedWithin(connections, 10s), kPerAddressCap);
    EXPECT_LE(LongestLife(connections), kAllEndedWithin);
    const auto status = instance.Ask("status", "status ");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("receiving=1"), std::string::npos) << *status;
    if (HasFailure()) {
        PrintTail("instance", instance);
        PrintTail("peer", peer);
    }
}

TEST(ShareFloodTest, ThreeHundredAddressesSendingTheStartOfALargeFrameStayWithinTheCapsAndAreEnded) {
    PONDRELL_REQUIRE_NETNS();
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    TestSupport::NetNamespace host;
    FloodHost flood(host, 300);
    ShareHost instance(host, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}});
    // The codec probes at start take memory of their own.
    ASSERT_TRUE(instance.WaitFor("receiver capability cache ready", 60s));
    const ProcessUse baseline = ProcessUse::Of(instance.Pid());

    // The header of a 16 MiB Image Frame ('SCRF') and its first 64 KiB.
    std::vector<std::uint8_t> start = {0x01, 0x00, 0x00, 0x00, 'S', 'C', 'R', 'F'};
    start.resize(start.size() + 64 * 1024, 0x5A);
    PeakUse peak(instance.Pid());
    const std::size_t floodMark = instance.Mark();
    ASSERT_TRUE(flood.Open(300, instance.Port(), start));
    const auto opened = Clock::now();
    const bool allEnded = flood.WaitAllEnded(opened + kAllEndedWithin + 5s);
    ShareManagerLog("during the flood", instance, floodMark, instance.Mark(), Clock::now() - opened);
    const ProcessUse top = peak.Peak();
    const auto connections = flood.Connections();
    // Past the cap, each newer connection took the place of the oldest.
    const std::size_t gaveWay = EndedWithin(connections, 10s);
    std::cout << "[ figure   ] baseline " << baseline << "; peak " << top << "; gave way at once " << gaveWay
              << "; longest life " << Seconds(LongestLife(connections)) << " s\n";
    EXPECT_TRUE(allEnded);
    EXPECT_LE(LongestLife(connections), kAllEndedWithin);
    EXPECT_EQ(gaveWay, connections.size() - kTotalCap);
    EXPECT_LE(top.descriptors, baseline.descriptors + kTotalCap + 8);
    EXPECT_TRUE(instance.WaitFor("reason=\"connection limit 256\"", 0s));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory and its quarantine of freed blocks (256 MiB at most) count too,
    // so only the growth is bounded (seen: 143 MiB). Making room for the announced 16 MiB frames
    // of the connections at the cap would take 4 GiB.
    EXPECT_LT(top.rssKiB, baseline.rssKiB + 400u * 1024);
#else
    EXPECT_LT(top.rssKiB, 150u * 1024);
#endif
    if (HasFailure()) PrintTail("instance", instance);
}

// The session of the flood's Opens, which nobody offered.
constexpr std::uint64_t kStraySession = 0x0BE4000000000001ull;

// A media Open ('SCMH') of that session, as a whole frame.
std::vector<std::uint8_t> StrayOpen() {
    std::vector<std::uint8_t> handshake = SerializeMediaHandshake({MediaHandshakeType::Open, kStraySession});
    return Network::RawPacket(static_cast<int>(Network::PacketType::MediaConnectionHandshake), std::move(handshake))
        .Serialize();
}

TEST(ShareFloodTest, OpensFromSixteenAddressesOpenedAgainWhenEndedStillLetAPeerHaveTheScreenSent) {
    PONDRELL_REQUIRE_NETNS();
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    TestSupport::LinkedHosts hosts;
    FloodHost flood(hosts.a, kOpenFloodAddresses);
    ShareHost instance(hosts.a, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}});
    // The pictures come over the TCP media connection, which needs a place among the flood's.
    ShareHost peer(hosts.b, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {"rtpv2 off"}});
    const std::string scopeB = "%" + std::to_string(hosts.indexB);
    ASSERT_TRUE(peer.Ask("endpoint " + hosts.addressA + scopeB + " " + std::to_string(instance.Port()) + " " +
                             hosts.addressB + scopeB,
                         "endpoint set"));
    ASSERT_TRUE(peer.Ask("size " + std::to_string(kWidth) + " " + std::to_string(kHeight), "size set"));
    const auto picture = DrawnPicture();
    instance.OnScreen([&](TestSupport::XTestClient& screen) {
        screen.PutBgra(0, 0, kWidth, kHeight, picture);
        screen.WarpPointer(kWidth - 20, kHeight - 20);
    });
    ASSERT_TRUE(instance.WaitFor("receiver capability cache ready", 60s));
    ASSERT_TRUE(peer.WaitFor("receiver capability cache ready", 60s));
    const ProcessUse baseline = ProcessUse::Of(instance.Pid());

    std::optional<ProcessUse> peakUse;
    FloodHost::Churn atRequest;
    FloodHost::Churn afterPictures;
    bool asked = false;
    std::size_t requestMark = 0;
    LogUse floodLog;
    {
        PeakUse peak(instance.Pid());
        const std::size_t floodMark = instance.Mark();
        const auto floodBegun = Clock::now();
        flood.KeepOpen(kOpenFloodAddresses * kPerAddressCap, instance.Port(), StrayOpen());
        // Past the instance's 45 s deadline for connections no session took up.
        std::this_thread::sleep_for(50s);
        atRequest = flood.Totals();
        requestMark = instance.Mark();
        floodLog =
            ShareManagerLog("during the flood", instance, floodMark, requestMark, Clock::now() - floodBegun);
        EXPECT_EQ(peer.Ask("from", "from ", 60s), "from 1");
        asked = instance.WaitFor("approval [" + hosts.addressB, 30s, requestMark).has_value();
        EXPECT_TRUE(asked) << "the request was not put to the user";
        if (asked) {
            instance.Send("approve yes");
            EXPECT_TRUE(peer.WaitFor("listener remoteStart 3 ", 60s));  // Started
            EXPECT_TRUE(ShowsPicture(peer, picture, 90s)) << "no picture during the flood";
            const auto status = instance.Ask("status", "status ");
            ASSERT_TRUE(status);
            EXPECT_NE(status->find("sending=1"), std::string::npos) << *status;
        }
        afterPictures = flood.Totals();
        peakUse = peak.Peak();
    }
    flood.StopReopening();
    // The flood's connections are closed: what is left is the share's, once their threads ended.
    const bool settled = TestSupport::WaitUntil(
        [&] {
            const ProcessUse now = ProcessUse::Of(instance.Pid());
            return now.descriptors < baseline.descriptors + kMargin &&
                   now.threads < baseline.threads + 2 * kMargin;
        },
        60s);
    ProcessUse sharing = ProcessUse::Of(instance.Pid());
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        const ProcessUse now = ProcessUse::Of(instance.Pid());
        sharing.threads = std::min(sharing.threads, now.threads);
        sharing.descriptors = std::min(sharing.descriptors, now.descriptors);
    }
    std::cout << "[ figure   ] baseline " << baseline << "; peak with the flood and the share " << *peakUse
              << "; the share alone " << sharing << "; flood connections opened " << atRequest.opened
              << " and ended " << atRequest.ended << " in the first 50 s, "
              << afterPictures.opened - atRequest.opened << " more opened until the pictures showed\n";
    EXPECT_TRUE(settled);
    EXPECT_GT(afterPictures.opened, atRequest.opened) << "the flood did not go on";
    // The first few of each kind of line the flood's Opens cause, then one a minute.
    EXPECT_LE(floodLog.lines, kMostFloodLines);
    EXPECT_LE(peakUse->threads, std::max(baseline.threads, sharing.threads) + kTotalCap + kThreadMargin);
    EXPECT_LE(peakUse->descriptors,
              std::max(baseline.descriptors, sharing.descriptors) + kTotalCap + kMargin);
    if (HasFailure()) {
        // The Opens' own lines: their endpoints, and the pending Opens of the stray session.
        const std::vector<std::string> floods = {"[" + FloodHost::SourcePrefix(),
                                                 "session=" + std::to_string(kStraySession)};
        PrintFrom("instance", instance, requestMark, floods);
        PrintTail("instance", instance, floods);
        PrintTail("peer", peer, floods);
    }
}

}  // namespace
}  // namespace Share::Test
