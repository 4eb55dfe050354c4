// What a peer can hold of a TCP connection: frame memory as it arrives, a shared pool with the
// stalest frame given up, and ends that never wait for a send blocked on the peer.
#include "Network/Socket/TcpConnection.h"

#include "Network/Packet/PacketHeader.h"
#include "Network/Socket/TcpServer.h"
#include "Support/LogCapture.h"
#include "Support/WaitUntil.h"
#include "TcpRecorder.h"


#include <gtest/gtest.h>

#include <future>

namespace Network {
namespace {

using Testing::Frame;
using Testing::PeerClosed;
using Testing::RawSocket;
using Testing::Recorder;
using namespace std::chrono_literals;

constexpr auto kImage = static_cast<std::uint32_t>(PacketType::ImageFrame);
constexpr std::size_t kKiB = 1024;

// The header of a frame announcing `payloadSize` bytes, and the first `sent` of them.
std::vector<std::uint8_t> FrameStart(std::size_t payloadSize, std::size_t sent) {
    std::vector<std::uint8_t> bytes = Frame(static_cast<std::uint32_t>(kPacketHeaderSize + payloadSize), kImage);
    bytes.resize(bytes.size() + sent, 0x5A);
    return bytes;
}

// A server on [::1] whose accepted connections share one frame memory pool.
class TcpBoundsTest : public ::testing::Test {
protected:
    void Start(std::size_t poolLimit) {
        pool_ = std::make_shared<FrameMemoryPool>(poolLimit);
        server_ = std::make_unique<TcpServer>(nullptr, TcpServerLimits{std::nullopt, pool_, nullptr, nullptr});
        server_->SetListener(recorder_);
        server_->SetConnectionListener(recorder_);
        ASSERT_TRUE(server_->Start(0, false));
    }
    void TearDown() override {
        if (server_) server_->Stop();
    }
    // A raw client and the connection the server made of it.
    std::pair<RawSocket, std::shared_ptr<TcpConnection>> Accept() {
        RawSocket peer = Testing::ConnectRaw(server_->Port());
        EXPECT_GE(peer.get(), 0);
        EXPECT_TRUE(recorder_->WaitFor("accepted", ++accepted_));
        return {std::move(peer), recorder_->Accepted(accepted_ - 1)};
    }
    static bool WaitReceived(const TcpConnection& connection, std::uint64_t bytes) {
        return TestSupport::WaitUntil([&] { return connection.Progress().bytes >= bytes; });
    }

    TestSupport::LogCapture log_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<FrameMemoryPool> pool_;
    std::unique_ptr<TcpServer> server_;
    std::size_t accepted_ = 0;
};

TEST_F(TcpBoundsTest, AFrameHoldsOnlyAboutWhatArrivedOfItUntilItIsComplete) {
    Start(32 * 1024 * kKiB);
    auto [peer, connection] = Accept();
    const std::size_t size = kMaxPacketPayloadSize;
    ASSERT_TRUE(Testing::WriteAll(peer.get(), FrameStart(size, 64 * kKiB)));
    ASSERT_TRUE(WaitReceived(*connection, kPacketHeaderSize + 64 * kKiB));
    EXPECT_TRUE(connection->Progress().inFrame);
    // The announced 16 MiB are not taken: at most as much again as arrived.
    EXPECT_LE(pool_->Used(), 128 * kKiB);

    std::vector<std::uint8_t> rest(size - 64 * kKiB);
    for (std::size_t i = 0; i < rest.size(); ++i) rest[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(Testing::WriteAll(peer.get(), rest));
    ASSERT_TRUE(recorder_->WaitFor("packet"));
    const auto packets = recorder_->TakePackets();
    const auto& payload = static_cast<const RawPacket&>(*packets.at(0)).Payload();
    ASSERT_EQ(payload.size(), size);
    EXPECT_TRUE(std::all_of(payload.begin(), payload.begin() + 64 * kKiB, [](std::uint8_t b) { return b == 0x5A; }));
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), payload.begin() + 64 * kKiB));
    EXPECT_FALSE(connection->Progress().inFrame);
    EXPECT_EQ(pool_->Used(), 0u);
}

TEST_F(TcpBoundsTest, AFullPoolEndsTheConnectionWhoseFrameWaitedLongestAndTheSenderGetsOn) {
    Start(512 * kKiB);
    auto [stalled, stalledConnection] = Accept();
    auto [sender, senderConnection] = Accept();
    // 150 KiB of a 1 MiB frame, then nothing: its buffer holds 256 KiB of the pool.
    ASSERT_TRUE(Testing::WriteAll(stalled.get(), FrameStart(1024 * kKiB, 150 * kKiB)));
    ASSERT_TRUE(WaitReceived(*stalledConnection, kPacketHeaderSize + 150 * kKiB));
    EXPECT_EQ(pool_->Used(), 256 * kKiB);

    // A whole 400 KiB frame needs more than the rest of the pool.
    ASSERT_TRUE(Testing::WriteAll(sender.get(), FrameStart(400 * kKiB, 400 * kKiB)));
    ASSERT_TRUE(recorder_->WaitFor("packet"));
    EXPECT_EQ(static_cast<const RawPacket&>(*recorder_->TakePackets().at(0)).Payload().size(), 400 * kKiB);
    EXPECT_TRUE(recorder_->WaitFor("disconnected"));
    EXPECT_TRUE(log_.WaitFor("[Unassigned][TCP] closed reason=\"frame memory limit reached\" wsaError=0"));
    EXPECT_TRUE(PeerClosed(stalled.get(), 10s));
    EXPECT_TRUE(senderConnection->IsConnected());
    EXPECT_FALSE(stalledConnection->IsConnected());
    EXPECT_EQ(pool_->Used(), 0u);
}

TEST_F(TcpBoundsTest, AbortEndsTheConnectionOnItsReceiveSideWithTheReason) {
    Start(1024 * kKiB);
    auto [peer, connection] = Accept();
    ASSERT_TRUE(Testing::WriteAll(peer.get(), FrameStart(1000, 10)));
    ASSERT_TRUE(WaitReceived(*connection, kPacketHeaderSize + 10));
    connection->Abort("test abort");
    connection->Abort("second abort");
    ASSERT_TRUE(recorder_->WaitFor("disconnected"));
    EXPECT_TRUE(PeerClosed(peer.get(), 10s));
    EXPECT_EQ(log_.Count("[Unassigned][TCP] closed reason=\"test abort\" wsaError=0 endpoint=[::1]:"), 1u);
    EXPECT_EQ(log_.Count("second abort"), 0u);
    EXPECT_EQ(log_.Count("peer closed"), 0u);
    EXPECT_FALSE(connection->Progress().receiving);
    EXPECT_EQ(pool_->Used(), 0u);
    connection->Abort("after the end");  // nothing left to end
    EXPECT_EQ(log_.Count("after the end"), 0u);
}

// A connection without a role has no send time-out: a send to a peer that does not read
// blocks until the connection ends. Close and Abort must end it without waiting for it.
TEST_F(TcpBoundsTest, CloseAndAbortDoNotWaitForASendBlockedOnAPeerThatDoesNotRead) {
    Start(1024 * kKiB);
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "Abort" : "Close");
        auto [peer, connection] = Accept();  // the peer never reads
        const RawPacket big(static_cast<int>(kImage), std::vector<std::uint8_t>(8 * 1024 * kKiB, 1));
        auto sending = std::async(std::launch::async, [&, connection = connection] {
            bool sent = true;
            while (sent) sent = connection->Send(big);
        });
        ASSERT_EQ(sending.wait_for(300ms), std::future_status::timeout) << "the send did not block";
        if (abort) {
            connection->Abort("test abort");
        } else {
            auto closing = std::async(std::launch::async, [&, connection = connection] { connection->Close("test close"); });
            EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
        }
        EXPECT_EQ(sending.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(TestSupport::WaitUntil([&] { return !connection->Progress().receiving; }));
        EXPECT_FALSE(connection->IsConnected());
    }
}

}  // namespace
}  // namespace Network
