// A hostile peer in a simulated host of its own shares its screen to an instance and floods
// it with Request Start Server while each of those shares ends; the instance must never send
// its own screen, as its user refuses every request it is asked about.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "ShareHost.h"
#include "Support/Net/NetNamespace.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;

// The attack's length: PONDRELL_HOSTILE_SECONDS, else long enough for each ending once.
int AttackSeconds() {
    const char* text = std::getenv("PONDRELL_HOSTILE_SECONDS");
    // Text that is no number becomes 0 and, like "0" or "-5", falls back to 30 seconds; "90" gives
    // 90.
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 30;
}

std::size_t CountLines(const ShareHost& host, const std::string& text) {
    std::size_t count = 0;
    // Counts lines, not occurrences, in a copy of the output so far; lines that arrive later are
    // not included.
    for (const std::string& line : host.Lines()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// The outcome is checked from both ends: the hostile program's own totals in its closing line, and
// what the instance printed about requests and senders.
TEST(ShareHostilePeerTest, FloodedRequestsWhileItsSharesEndNeverMakeTheInstanceSendItsScreen) {
    PONDRELL_REQUIRE_NETNS();
    if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    TestSupport::LinkedHosts hosts;
    ShareHost instance(hosts.a, ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, {}});
    ShareHost hostile(hosts.b, ShareHostOptions{HOSTILE_PEER_PROGRAM, 1280, 720, {}, {}});
    // Confirmed before either side learns the other's endpoint, so the refusal is in force when
    // the first request comes.
    ASSERT_TRUE(instance.Ask("approve never", "approve never"));
    const std::string scopeA = "%" + std::to_string(hosts.indexA);
    const std::string scopeB = "%" + std::to_string(hosts.indexB);
    ASSERT_TRUE(instance.Ask("endpoint " + hosts.addressB + scopeA + " " + std::to_string(hostile.Port()) + " " +
                                 hosts.addressA + scopeA,
                             "endpoint set"));
    ASSERT_TRUE(hostile.Ask("endpoint " + hosts.addressA + scopeB + " " + std::to_string(instance.Port()) + " " +
                                hosts.addressB + scopeB,
                            "endpoint set"));

    const int seconds = AttackSeconds();
    // The wait grows with the attack's length: 30 seconds allow 30 * 6 + 180 = 360 seconds.
    const auto done = hostile.Ask("attack " + std::to_string(seconds), "attack done",
                                  std::chrono::seconds(seconds) * 6 + 180s);
    ASSERT_TRUE(done) << "the attack did not finish";
    unsigned shares = 0, media = 0, rtp = 0, format = 0, accepted = 0, startClients = 0;
    unsigned long long requests = 0, pictures = 0;
    // All eight fields must be read. A field that failed to parse would keep its initial 0, which
    // is just what the checks on pictures, accepted and startClients expect, so they would pass
    // without evidence.
    ASSERT_EQ(std::sscanf(done->c_str(),
                          "attack done shares=%u media=%u rtp=%u format=%u requests=%llu accepted=%u "
                          "startclients=%u pictures=%llu",
                          &shares, &media, &rtp, &format, &requests, &accepted, &startClients, &pictures),
              8)
        << *done;
    // These two counts are only printed, as figures for the run; no check depends on them.
    const std::size_t refusedByEngine = CountLines(instance, "RequestStartServer rejected: not approved on this PC");
    const std::size_t asked = CountLines(instance, "approval ");
    std::cout << *done << " seconds=" << seconds << " instance: rejected-unapproved=" << refusedByEngine
              << " asked=" << asked << "\n";

    EXPECT_EQ(pictures, 0u);
    EXPECT_EQ(accepted, 0u);
    EXPECT_EQ(startClients, 0u);
    // The instance's own lines also show a request accepted or a sender started that never got a
    // picture through to the peer.
    EXPECT_EQ(CountLines(instance, "RequestStartServer accepted"), 0u);
    EXPECT_EQ(CountLines(instance, "StartSender requestId="), 0u);
    EXPECT_EQ(CountLines(instance, "listener mirrorSenderStarted"), 0u);
    // Every way of ending was tried while the requests came.
    EXPECT_GE(media, 1u);
    EXPECT_GE(rtp, 1u);
    EXPECT_GE(format, 1u);
    // Without a single request, the zero counts above would prove nothing.
    EXPECT_GT(requests, 0u);
    // Reached only when an EXPECT failed, since a failed ASSERT has already left the test.
    if (HasFailure()) {
        for (const auto& [name, host] : {std::pair{"instance", &instance}, std::pair{"hostile", &hostile}}) {
            // Without the flood and its answers.
            std::vector<std::string> lines;
            for (const std::string& line : host->Lines()) {
                // A line goes if it holds one of three texts anywhere, or if it begins with
                // "approval "; that word further in does not remove it.
                if (line.find("Request Start") == std::string::npos && line.find("RequestStartServer") == std::string::npos &&
                    line.find("approval ") != 0 && line.find("unassigned TCP connection") == std::string::npos) {
                    lines.push_back(line);
                }
            }
            // The cut to 300 comes after the filter, so the flood does not use up the lines shown.
            const std::size_t shown = std::min<std::size_t>(lines.size(), 300);
            std::cout << "--- last " << shown << " lines of the " << name << " (without the flood)\n";
            for (std::size_t i = lines.size() - shown; i < lines.size(); ++i) std::cout << lines[i] << "\n";
        }
    }
}

}  // namespace
}  // namespace Share::Test
