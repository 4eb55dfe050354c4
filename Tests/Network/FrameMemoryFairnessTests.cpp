// Over real TCP in a simulated host: a session's Media connection part-way through a picture,
// bytes still arriving, keeps it while another host stages two large frames and makes them grow.
#include "Network/NetworkManager.h"

#include "Network/ConnectionsListener.h"
#include "Network/Packet/PacketHeader.h"
#include "Network/Socket/TcpRecorder.h"
#include "Support/CaseName.h"
#include "Support/LogCapture.h"
#include "Support/Net/NetNamespace.h"
#include "Support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace Network {
namespace {

using Testing::PeerClosed;
using Testing::RawSocket;
using namespace std::chrono_literals;

constexpr auto kImage = static_cast<std::uint32_t>(PacketType::ImageFrame);
constexpr std::size_t kMiB = 1024 * 1024;
// The instance, the peer of the session, and the two addresses of the other host.
const char* const kInstance = "fd42:97::1";
const char* const kPeer = "fd42:97::2";
const char* const kOtherHost[] = {"fd42:97::3", "fd42:97::4"};
// The peer's picture, and how much of it is in before and while the other host's frames grow.
constexpr std::size_t kPicture = 400 * 1000;
constexpr std::size_t kPictureBefore = 200 * 1000;
constexpr std::size_t kPictureMeanwhile = 10 * 1000;
// The other host's frames: the largest there are, one byte short of filling an 8 MiB buffer.
constexpr std::size_t kStaged = 8 * kMiB - 1;

// The header of an Image Frame ('SCRF') with `payload` bytes.
std::vector<std::uint8_t> ImageHeader(std::size_t payload) {
    const auto length = static_cast<std::uint32_t>(kPacketHeaderSize + payload);
    std::vector<std::uint8_t> header(kPacketHeaderSize);
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        header[4 + i] = static_cast<std::uint8_t>(kImage >> (24 - 8 * i));
    }
    return header;
}

// Every connection the manager reports, and the pictures it hands on.
class Listener : public Testing::ConnectionsListener {
public:
    void OnPacket(TcpConnection* connection, std::unique_ptr<Packet> packet) override {
        std::lock_guard lock(mutex_);
        pictures_.emplace_back(connection, static_cast<const RawPacket&>(*packet).Payload().size());
    }

    std::vector<std::pair<TcpConnection*, std::size_t>> Pictures() const {
        std::lock_guard lock(mutex_);
        return pictures_;
    }

private:
    std::vector<std::pair<TcpConnection*, std::size_t>> pictures_;
};

struct FairnessCase {
    const char* name;
    bool twoAddresses;  // the other host's frames come from two addresses, else from one
    int firstGrown;     // which of its two frames grows first
};

class FrameMemoryFairnessTest : public ::testing::TestWithParam<FairnessCase> {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        host_ = std::make_unique<TestSupport::NetNamespace>();
        host_->AddDummy("d0");
        for (const char* address : {kInstance, kPeer, kOtherHost[0], kOtherHost[1]}) {
            host_->AddAddress("d0", std::string(address) + "/64");
        }
        ASSERT_TRUE(host_->WaitNoTentative());
        manager_ = std::make_unique<NetworkManager>(nullptr);
        manager_->SetListener(listener_);
        ASSERT_TRUE(host_->Run([&] { return manager_->Initialize(NetworkConfig{}); }));
    }
    void TearDown() override {
        if (manager_) manager_->Stop();
    }

    // A client from `source` and the instance's connection of it.
    std::pair<RawSocket, std::shared_ptr<TcpConnection>> Client(const char* source) {
        RawSocket socket = host_->Run([&] {
            RawSocket client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in6 local = Testing::Ipv6Address(source, 0);
            const sockaddr_in6 remote = Testing::Ipv6Address(kInstance, manager_->ListeningPort());
            if (::bind(client.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
                ::connect(client.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
                return RawSocket();
            }
            return client;
        });
        EXPECT_GE(socket.get(), 0);
        sockaddr_in6 local{};
        socklen_t length = sizeof local;
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length);
        std::shared_ptr<TcpConnection> connection;
        TestSupport::WaitUntil([&] { return (connection = listener_->FromPort(ntohs(local.sin6_port))) != nullptr; });
        EXPECT_NE(connection, nullptr);
        return {std::move(socket), connection};
    }
    // Sends `size` bytes and waits until the instance has read them.
    static void Feed(const RawSocket& socket, const TcpConnection& connection, std::size_t size) {
        const std::uint64_t before = connection.Progress().bytes;
        ASSERT_TRUE(Testing::WriteAll(socket.get(), std::vector<std::uint8_t>(size, 0x5A)));
        ASSERT_TRUE(TestSupport::WaitUntil([&] { return connection.Progress().bytes >= before + size; }));
    }

    TestSupport::LogCapture log_;
    std::unique_ptr<TestSupport::NetNamespace> host_;
    std::shared_ptr<Listener> listener_ = std::make_shared<Listener>();
    std::unique_ptr<NetworkManager> manager_;
};

TEST_P(FrameMemoryFairnessTest, TheSessionsMediaConnectionKeepsItsPictureAndOneOfTheOtherHostsFramesGoes) {
    const FairnessCase& c = GetParam();
    auto [media, mediaConnection] = Client(kPeer);
    ASSERT_NE(mediaConnection, nullptr);
    // The share manager holds the Media connection of its session so.
    const ConnectionHold session = mediaConnection->Hold(HoldPurpose::SessionMedia);
    ASSERT_TRUE(session);
    ASSERT_TRUE(Testing::WriteAll(media.get(), ImageHeader(kPicture)));
    Feed(media, *mediaConnection, kPictureBefore);

    std::vector<std::pair<RawSocket, std::shared_ptr<TcpConnection>>> staged;
    for (int i = 0; i < 2; ++i) {
        staged.push_back(Client(kOtherHost[c.twoAddresses ? i : 0]));
        ASSERT_NE(staged.back().second, nullptr);
        ASSERT_TRUE(Testing::WriteAll(staged.back().first.get(), ImageHeader(kMaxPacketPayloadSize)));
        Feed(staged.back().first, *staged.back().second, kStaged);
    }
    // The picture's bytes keep arriving.
    Feed(media, *mediaConnection, kPictureMeanwhile);

    // One byte fills a buffer and the next is read only once the buffer has grown. From one
    // address, the first growth would take the address past its share: the other frame goes.
    // From two, the pool is full at the second growth: the first grown goes, not the picture.
    const auto grow = [&](int i) {
        auto& [socket, connection] = staged[static_cast<std::size_t>(i)];
        Feed(socket, *connection, 2);
    };
    grow(c.firstGrown);
    if (c.twoAddresses) grow(1 - c.firstGrown);
    const int givenUp = c.twoAddresses ? c.firstGrown : 1 - c.firstGrown;
    const auto& [lost, lostConnection] = staged[static_cast<std::size_t>(givenUp)];
    const auto& [kept, keptConnection] = staged[static_cast<std::size_t>(1 - givenUp)];
    EXPECT_TRUE(PeerClosed(lost.get(), 10s));
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return listener_->Ended(lostConnection); }));
    EXPECT_TRUE(
        log_.WaitFor("[Unassigned][TCP] closed reason=\"frame memory limit reached\" wsaError=0 endpoint=[" +
                     std::string(kOtherHost[c.twoAddresses ? givenUp : 0]) +
                     "]:" + std::to_string(lostConnection->RemotePort())));
    EXPECT_FALSE(PeerClosed(kept.get(), 0ms));
    EXPECT_TRUE(keptConnection->IsConnected());

    // The rest of the picture arrives whole.
    ASSERT_TRUE(mediaConnection->IsConnected());
    ASSERT_TRUE(Testing::WriteAll(
        media.get(), std::vector<std::uint8_t>(kPicture - kPictureBefore - kPictureMeanwhile, 1)));
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return !listener_->Pictures().empty(); }));
    EXPECT_EQ(listener_->Pictures(),
              (std::vector<std::pair<TcpConnection*, std::size_t>>{{mediaConnection.get(), kPicture}}));
    EXPECT_FALSE(PeerClosed(media.get(), 0ms));
    EXPECT_EQ(log_.Count("frame memory limit reached\" wsaError=0"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Growths, FrameMemoryFairnessTest,
    ::testing::Values(FairnessCase{"OneAddressFirstFrameGrowsFirst", false, 0},
                      FairnessCase{"OneAddressSecondFrameGrowsFirst", false, 1},
                      FairnessCase{"TwoAddressesFirstFrameGrowsFirst", true, 0},
                      FairnessCase{"TwoAddressesSecondFrameGrowsFirst", true, 1}),
    TestSupport::ByName());

}  // namespace
}  // namespace Network
