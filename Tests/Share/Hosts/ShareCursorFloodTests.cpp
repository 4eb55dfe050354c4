// Well-formed cursor datagrams from 18 addresses that are not the session's peer, 150,000 a
// second, sent to an instance while it is idle and while it receives a Mirror: the lines
// about them stay a few, so the instance's log grows by less than 1 MB. Prints the figures:
// datagrams sent, log bytes, the instance's processor time, and the Mirror's pictures per
// second before and during the flood. PONDRELL_CURSOR_FLOOD_SECONDS sets each flood's length
// (3 s by default; 10 s for the figures).
// Also: cursor datagrams from the peer's own address on another port, each 1000 ahead of the
// last, while the peer mirrors over its Media connection and cursor datagrams: the peer's own
// cursor messages are still taken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Network/Packet/Packet.h"
#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/CursorMessages.h"
#include "ShareHost.h"
#include "Support/Net/NetNamespace.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartWait = 60s;
constexpr int kFloodAddresses = 18;
constexpr double kDatagramsPerSecond = 150'000;
constexpr std::size_t kLogBound = 1'000'000;

const char* const kInstanceAddress = "fd42::1";
const char* const kPeerAddress = "fd42::11";

std::string FloodAddress(int index) {
    char text[32];
    std::snprintf(text, sizeof text, "fd42::%x", 0x100 + index);
    return text;
}

std::chrono::seconds FloodLength() {
    const char* text = std::getenv("PONDRELL_CURSOR_FLOOD_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 3);
}

// Sends the datagram from each address in turn at the rate, for the time; the number sent.
std::uint64_t Flood(const std::vector<std::uint8_t>& datagram, std::uint16_t port,
                    std::chrono::seconds length) {
    std::vector<int> sockets;
    for (int i = 0; i < kFloodAddresses; ++i) {
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, FloodAddress(i).c_str(), &local.sin6_addr);
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
            sockets.push_back(fd);
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(port);
    ::inet_pton(AF_INET6, kInstanceAddress, &target.sin6_addr);
    constexpr std::size_t kBatch = 64;
    iovec piece{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    std::vector<mmsghdr> batch(kBatch);
    for (mmsghdr& message : batch) {
        message.msg_hdr.msg_name = &target;
        message.msg_hdr.msg_namelen = sizeof target;
        message.msg_hdr.msg_iov = &piece;
        message.msg_hdr.msg_iovlen = 1;
    }
    std::uint64_t sent = 0;
    const auto start = Clock::now();
    for (std::size_t turn = 0; !sockets.empty(); ++turn) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (elapsed >= static_cast<double>(length.count())) break;
        const auto due = static_cast<std::uint64_t>(elapsed * kDatagramsPerSecond);
        if (sent >= due) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const auto count = static_cast<unsigned>(std::min<std::uint64_t>(kBatch, due - sent));
        const int result = ::sendmmsg(sockets[turn % sockets.size()], batch.data(), count, 0);
        if (result > 0) sent += static_cast<std::uint64_t>(result);
    }
    for (const int fd : sockets) ::close(fd);
    return sent;
}

// The processor time the process has used so far.
double ProcessorSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The mean of the receiver's pictures-per-second figures among the lines.
double MeanReceivedFps(const std::vector<std::string>& lines) {
    double sum = 0;
    int count = 0;
    for (const std::string& line : lines) {
        const auto at = line.find("rx-fps fps=");
        if (at == std::string::npos) continue;
        sum += std::stod(line.substr(at + 11));
        ++count;
    }
    return count == 0 ? 0 : sum / count;
}

struct FloodFigures {
    std::uint64_t datagrams = 0;
    std::size_t logBytes = 0;
    std::size_t ignoredLines = 0;
    double processorShare = 0;
    std::vector<std::string> lines;
};

class ShareCursorFloodTest : public ::testing::Test {
protected:
    // Sent to each host before "start".
    virtual std::vector<std::string> BeforeStart() const { return {}; }
    // Whether the instance's discovery knows the peer, and so the port of its cursor datagrams.
    virtual bool InstanceKnowsPeer() const { return true; }

    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        hosts_ = std::make_unique<TestSupport::LinkedHosts>();
        std::vector<std::string> onB{kPeerAddress};
        for (int i = 0; i < kFloodAddresses; ++i) onB.push_back(FloodAddress(i));
        ASSERT_TRUE(hosts_->AddAddresses({kInstanceAddress}, onB));
        instance_ = std::make_unique<ShareHost>(hosts_->a,
                                                ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, BeforeStart()});
        peer_ = std::make_unique<ShareHost>(hosts_->b,
                                            ShareHostOptions{SHARE_PEER_PROGRAM, 1280, 720, {}, BeforeStart()});
        if (InstanceKnowsPeer()) {
            ASSERT_TRUE(instance_->Ask(std::string("endpoint ") + kPeerAddress + " " +
                                           std::to_string(peer_->Port()) + " " + kInstanceAddress,
                                       "endpoint set"));
        }
        ASSERT_TRUE(peer_->Ask(std::string("endpoint ") + kInstanceAddress + " " +
                                   std::to_string(instance_->Port()) + " " + kPeerAddress,
                               "endpoint set"));
    }

    void TearDown() override {
        if (HasFailure() && instance_) PrintLastLines(*instance_, "the instance", 80);
    }

    // Floods the instance's cursor channel; what its log and processor did meanwhile.
    FloodFigures FloodTheInstance() {
        const auto payload = ShareScreen::SerializeCursorState({7, 0.5f, 0.5f, true});
        const std::vector<std::uint8_t> datagram =
            Network::RawPacket(static_cast<int>(Network::PacketType::MouseCursor),
                               std::vector<std::uint8_t>(payload))
                .Serialize();
        FloodFigures figures;
        const std::size_t from = instance_->Mark();
        const double processorBefore = ProcessorSeconds(instance_->Pid());
        const auto start = Clock::now();
        const std::uint16_t port = instance_->Port();
        figures.datagrams = hosts_->b.Run([&] { return Flood(datagram, port, FloodLength()); });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        figures.processorShare = (ProcessorSeconds(instance_->Pid()) - processorBefore) / seconds;
        // The datagrams still queued at the instance's socket.
        std::this_thread::sleep_for(500ms);
        figures.lines = instance_->Lines(from);
        for (const std::string& line : figures.lines) {
            if (line.rfind("log ", 0) != 0) continue;
            figures.logBytes += line.size() - 4 + 2;  // the line and its CRLF
            if (line.find("UDP cursor packet ignored") != std::string::npos) ++figures.ignoredLines;
        }
        return figures;
    }

    static void Print(const char* phase, const FloodFigures& figures) {
        std::printf(
            "[ figure   ] %s: %llu datagrams in %lld s from %d addresses; log +%zu bytes (%zu lines "
            "about them); instance processor %.0f %% of a core\n",
            phase, static_cast<unsigned long long>(figures.datagrams),
            static_cast<long long>(FloodLength().count()), kFloodAddresses, figures.logBytes,
            figures.ignoredLines, figures.processorShare * 100);
    }

    std::unique_ptr<TestSupport::LinkedHosts> hosts_;
    std::unique_ptr<ShareHost> instance_;
    std::unique_ptr<ShareHost> peer_;
};

TEST_F(ShareCursorFloodTest, CursorDatagramsFromManyHostsFillNoLogIdleOrDuringAShare) {
    const FloodFigures idle = FloodTheInstance();
    Print("idle", idle);
    EXPECT_GT(idle.ignoredLines, 0u) << "no datagram reached the instance";
    EXPECT_LT(idle.logBytes, kLogBound);

    ASSERT_TRUE(instance_->WaitFor("receiver capability cache ready", kStartWait));
    const std::size_t shareFrom = instance_->Mark();
    ASSERT_EQ(peer_->Ask("mirror", "mirror ", kStartWait), "mirror 1");
    ASSERT_TRUE(instance_->WaitFor("frame decoded count=", kStartWait, shareFrom));
    // Two figures of the pictures per second before the flood, 2 s apart.
    ASSERT_TRUE(instance_->WaitFor("rx-fps fps=", kStartWait, instance_->Mark()));
    ASSERT_TRUE(instance_->WaitFor("rx-fps fps=", kStartWait, instance_->Mark()));
    const double fpsBefore = MeanReceivedFps(instance_->Lines(shareFrom));

    const FloodFigures sharing = FloodTheInstance();
    Print("during a Mirror", sharing);
    std::printf("[ figure   ] the Mirror's pictures per second: %.1f before the flood, %.1f during it\n",
                fpsBefore, MeanReceivedFps(sharing.lines));
    EXPECT_LT(sharing.logBytes, kLogBound);
    const auto status = instance_->Ask("status", "status ");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("receiving=1"), std::string::npos) << *status;
}

// Cursor state datagrams from [address]:any port to the instance, one per number; how many were sent.
std::size_t SendCursorStates(const std::string& address, std::uint16_t port, const std::vector<std::uint32_t>& numbers,
                             bool visible) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &local.sin6_addr);
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    std::size_t sent = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        target.sin6_port = htons(port);
        ::inet_pton(AF_INET6, kInstanceAddress, &target.sin6_addr);
        for (const std::uint32_t number : numbers) {
            const auto payload = ShareScreen::SerializeCursorState({number, 0.5f, 0.5f, visible});
            const std::vector<std::uint8_t> datagram =
                Network::RawPacket(static_cast<int>(Network::PacketType::MouseCursor),
                                   std::vector<std::uint8_t>(payload))
                    .Serialize();
            if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                         sizeof target) == static_cast<ssize_t>(datagram.size())) {
                ++sent;
            }
        }
    }
    ::close(fd);
    return sent;
}

// The peer mirrors over TCP media, so its cursor states come as datagrams and over its Media
// connection; the instance's discovery has not seen the peer, so it takes cursor datagrams from
// any port of the peer's address.
class ShareCursorWalkTest : public ShareCursorFloodTest {
protected:
    std::vector<std::string> BeforeStart() const override { return {"rtpv2 off"}; }
    bool InstanceKnowsPeer() const override { return false; }
};

// Datagrams from the peer's address on another port, each 1000 ahead of the last, as far as
// 1,000,000, hidden: the one the instance takes hides the cursor ("visible=NO"), and the peer's
// own next state, which it sends at least once a second, shows it again ("visible=YES").
TEST_F(ShareCursorWalkTest, AWalkOfCursorDatagramsHoldsOffNoneOfThePeersOwnStates) {
    ASSERT_TRUE(instance_->WaitFor("receiver capability cache ready", kStartWait));
    const std::size_t shareFrom = instance_->Mark();
    ASSERT_EQ(peer_->Ask("mirror", "mirror ", kStartWait), "mirror 1");
    const auto first = instance_->WaitFor("cursor state received sequence=", kStartWait, shareFrom);
    ASSERT_TRUE(first);
    ASSERT_NE(first->find("visible=YES"), std::string::npos) << *first;
    ASSERT_TRUE(instance_->WaitFor("frame decoded count=", kStartWait, shareFrom));
    const auto status = instance_->Ask("status", "status ");
    ASSERT_TRUE(status);
    ASSERT_NE(status->find("transport=TCP"), std::string::npos) << *status;
    // Discovery's next report gives the peer the instance's cursor port, as a running tray's would.
    const std::size_t resolvedFrom = peer_->Mark();
    ASSERT_TRUE(peer_->Ask(std::string("endpoint ") + kInstanceAddress + " " + std::to_string(instance_->Port()) +
                               " " + kPeerAddress,
                           "endpoint set"));
    ASSERT_TRUE(peer_->WaitFor("cursor UDP peer resolved", kStartWait, resolvedFrom));

    // From the first number the instance showed: the peer has sent far fewer than 1000 since.
    const auto base = static_cast<std::uint32_t>(NumberAfter(*first, "sequence="));
    std::vector<std::uint32_t> walk;
    for (std::uint32_t number = base + 1000; number <= 1'000'000 + base; number += 1000) walk.push_back(number);
    const std::size_t walkFrom = instance_->Mark();
    const std::uint16_t port = instance_->Port();
    const std::size_t sent = hosts_->b.Run([&] { return SendCursorStates(kPeerAddress, port, walk, false); });
    ASSERT_EQ(sent, walk.size());
    const auto hidden = instance_->WaitFor("visible=NO position=", kStartWait, walkFrom);
    ASSERT_TRUE(hidden) << "no datagram of the walk was taken";
    const std::size_t shownFrom = instance_->Mark();
    const auto shown = instance_->WaitFor("visible=YES position=", std::chrono::seconds(30), shownFrom);
    std::printf("[ figure   ] %zu datagrams from [%s] each 1000 ahead: taken %s; the peer's own next state %s\n",
                sent, kPeerAddress, hidden->substr(hidden->find("sequence=")).c_str(),
                shown ? shown->substr(shown->find("sequence=")).c_str() : "never taken");
    EXPECT_TRUE(shown) << "the peer's own cursor states were not taken after the walk";
    const auto stillReceiving = instance_->Ask("status", "status ");
    ASSERT_TRUE(stillReceiving);
    EXPECT_NE(stillReceiving->find("receiving=1"), std::string::npos) << *stillReceiving;
}

}  // namespace
}  // namespace Share::Test
