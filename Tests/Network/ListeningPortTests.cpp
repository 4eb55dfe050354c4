// The listening port the system chooses, when another program holds its UDP twin.
#include "Network/NetworkManager.h"

#include "Network/Socket/TcpRecorder.h"
#include "Support/LogCapture.h"
#include "Support/Net/NetNamespace.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace Network {
namespace {

using Testing::RawSocket;

// The host's ports to choose from, all but the first held for UDP by another program. The
// system hands out odd ports first for a bind to port 0, so the free one is even.
constexpr std::uint16_t kFirstPort = 40000;
constexpr std::uint16_t kLastPort = 40003;
constexpr std::uint16_t kFreePort = kFirstPort;

RawSocket HoldUdp(std::uint16_t port) {
    RawSocket socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in6 address = Testing::Ipv6Address("::", port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return RawSocket();
    return socket;
}

class ListeningPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        host_ = std::make_unique<TestSupport::NetNamespace>();
        host_->Run([] {
            std::ofstream("/proc/sys/net/ipv4/ip_local_port_range")
                << kFirstPort << ' ' << kLastPort << '\n';
        });
        for (std::uint16_t port = kFreePort + 1; port <= kLastPort; ++port) {
            held_.push_back(host_->Run([port] { return HoldUdp(port); }));
            ASSERT_GE(held_.back().get(), 0) << port;
        }
    }
    bool Initialize(const NetworkConfig& config) {
        return host_->Run([&] { return manager_.Initialize(config); });
    }

    TestSupport::LogCapture log_;
    std::unique_ptr<TestSupport::NetNamespace> host_;
    std::vector<RawSocket> held_;
    NetworkManager manager_{nullptr};
};

TEST_F(ListeningPortTest, ASystemChosenPortWhoseUdpTwinIsTakenIsPassedOver) {
    ASSERT_TRUE(Initialize(NetworkConfig{}));
    EXPECT_EQ(manager_.ListeningPort(), kFreePort);
    EXPECT_EQ(manager_.UdpPort(), kFreePort);
    EXPECT_GE(log_.Count("is in use; the tcp server moves to another port"), 1u);
    manager_.Stop();

    // A taken configured port falls back to a port the system chooses, which is passed over the same way.
    NetworkConfig fallback;
    fallback.tcpPort = kFirstPort + 1;
    fallback.allowDynamicPortFallback = true;
    const RawSocket tcpHeld = host_->Run([] {
        RawSocket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in6 address = Testing::Ipv6Address("::", kFirstPort + 1);
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return socket;
    });
    ASSERT_TRUE(Initialize(fallback));
    EXPECT_EQ(manager_.UdpPort(), kFreePort);
}

TEST_F(ListeningPortTest, AConfiguredPortWhoseUdpTwinIsTakenIsNotMoved) {
    NetworkConfig config;
    config.tcpPort = kLastPort;
    EXPECT_FALSE(Initialize(config));
    EXPECT_EQ(manager_.ListeningPort(), 0);
    EXPECT_EQ(log_.Count("is in use; the tcp server moves to another port"), 0u);
    EXPECT_EQ(log_.Count("initialize network failed: UDP cursor channel did not start"), 1u);
}

}  // namespace
}  // namespace Network
