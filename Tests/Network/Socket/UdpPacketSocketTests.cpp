// The UDP cursor socket: valid frames in, bad datagrams dropped, sends.
#include "Network/Socket/UdpPacketSocket.h"

#include "Network/Packet/PacketHeader.h"
#include "Support/Net/NetNamespace.h"
#include "TcpRecorder.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>

namespace Network {
namespace {

using Testing::Frame;
using Testing::RawSocket;
using namespace std::chrono_literals;

// Hands what the socket reports over to the test. One mutex guards both lists, so callbacks may
// come from another thread while the test waits.
class UdpRecorder : public UdpPacketSocketListener {
public:
    struct Datagram {
        int type;
        std::vector<std::uint8_t> payload;
        NetworkEndpoint from;
    };
    void OnDatagram(int type, std::vector<std::uint8_t> payload, const NetworkEndpoint& from) override {
        std::lock_guard lock(mutex_);
        datagrams_.push_back({type, std::move(payload), from});
        changed_.notify_all();
    }
    void OnError(const std::string& message) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(message);
        changed_.notify_all();
    }
    // Waits for a datagram of this type and returns everything received up to it (inclusive).
    std::vector<Datagram> UpTo(int type) {
        std::unique_lock lock(mutex_);
        // After 10 s the wait gives up and the code goes on with whatever has arrived, so a lost
        // datagram shows up as a wrong count in the test and not as a hang.
        changed_.wait_for(lock, 10s, [&] {
            return std::any_of(datagrams_.begin(), datagrams_.end(), [&](const Datagram& d) { return d.type == type; });
        });
        // The swap empties the store, so the next call does not see these datagrams again.
        std::vector<Datagram> result;
        result.swap(datagrams_);
        return result;
    }
    std::vector<std::string> Errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Datagram> datagrams_;
    std::vector<std::string> errors_;
};

// Binds to port 0 and reads the chosen port back through getsockname, which overwrites the address
// used for the bind. The port is handed out in host byte order, and just when the caller asks for
// it.
RawSocket RawUdp(const char* host = "::1", std::uint16_t* port = nullptr) {
    RawSocket socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address = Testing::Ipv6Address(host, 0);
    socklen_t length = sizeof address;
    ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    if (port != nullptr) *port = ntohs(address.sin6_port);
    return socket;
}

// Returns void because ASSERT_EQ needs that. A failed send ends this helper, not the test that
// called it.
void SendRaw(const RawSocket& socket, std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    const sockaddr_in6 to = Testing::Ipv6Address("::1", port);
    ASSERT_EQ(::sendto(socket.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
}

// The next datagram's full size (MSG_TRUNC) and bytes; -1 when none arrives in time.
ssize_t ReceiveRaw(const RawSocket& socket, std::vector<std::uint8_t>& bytes, int timeoutMs = 5000) {
    // The poll bounds the wait, as recv on this blocking socket would otherwise hang when nothing
    // comes.
    pollfd waiter{socket.get(), POLLIN, 0};
    if (::poll(&waiter, 1, timeoutMs) != 1) return -1;
    bytes.assign(2048, 0);
    // With MSG_TRUNC recv returns the datagram's real length even when the buffer is shorter. A
    // datagram of 3000 bytes would give 3000 here while 2048 bytes are kept, hence the min below;
    // an error leaves the buffer empty.
    const ssize_t size = ::recv(socket.get(), bytes.data(), bytes.size(), MSG_TRUNC);
    bytes.resize(size > 0 ? static_cast<std::size_t>(std::min<ssize_t>(size, 2048)) : 0);
    return size;
}

std::vector<std::uint8_t> Bytes(std::size_t size, std::uint8_t value) { return std::vector<std::uint8_t>(size, value); }

// The type of a marker datagram sent after each case. Once it arrives, the case before it has been
// handled, so a drop can be shown without waiting for a time-out.
constexpr int kSentinel = 0x53454e54;

class UdpPacketSocketTest : public ::testing::Test {
protected:
    // A fatal failure in here makes GoogleTest skip the test body, so the tests can rely on a
    // running socket and a port other than 0.
    void SetUp() override {
        socket_.SetListener(recorder_);
        ASSERT_TRUE(socket_.Start(0));
        port_ = socket_.Port();
        ASSERT_NE(port_, 0);
        EXPECT_TRUE(socket_.IsRunning());
    }
    // Declared before the socket and so destroyed after it.
    std::shared_ptr<UdpRecorder> recorder_ = std::make_shared<UdpRecorder>();
    UdpPacketSocket socket_;
    // Kept apart from the socket because Port() returns 0 once it is stopped.
    std::uint16_t port_ = 0;
};

TEST_F(UdpPacketSocketTest, OnlyWholeValidFramesAreDelivered) {
    // The first argument of Frame is the length written into the header, whatever the payload's
    // size. Frame(519, ...) with 512 payload bytes is thus a datagram of 520 bytes that claims
    // 519. A datagram is delivered when both lengths agree, the type is not 0 and the whole is at
    // most 520 bytes, which is 8 of header and 512 of payload.
    const struct {
        const char* name;
        std::vector<std::uint8_t> datagram;
        bool delivered;
    } cases[] = {
        {"520 bytes, header 520", Frame(520, 0x53435255, Bytes(512, 1)), true},
        {"9 bytes, header 9", Frame(9, 0x53435255, Bytes(1, 2)), true},
        {"520 bytes, header 519", Frame(519, 0x53435255, Bytes(512, 3)), false},
        {"type 0", Frame(20, 0, Bytes(12, 4)), false},
        {"600 bytes, header 600", Frame(600, 0x53435255, Bytes(592, 5)), false},
        // Without MSG_TRUNC this one would arrive cut to 520 bytes and pass the length test.
        {"600 bytes, header 520", Frame(520, 0x53435255, Bytes(592, 6)), false},
        {"7 bytes", {0, 0, 0, 7, 0, 0, 1}, false},
        {"header length 4", Frame(4, 0x53435255), false},
    };
    RawSocket sender = RawUdp();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SendRaw(sender, port_, c.datagram);
        SendRaw(sender, port_, Frame(8 + 1, kSentinel, {9}));
        const auto got = recorder_->UpTo(kSentinel);
        // A delivered case comes back together with the marker, which makes 2; a dropped one
        // leaves the marker alone.
        ASSERT_EQ(got.size(), c.delivered ? 2u : 1u);
        if (c.delivered) {
            EXPECT_EQ(got[0].type, 0x53435255);
            std::vector<std::uint8_t> expected = c.datagram;
            // Cuts off the 8 header bytes, as the listener gets the payload alone. The min keeps
            // the erase within a datagram shorter than a header.
            expected.erase(expected.begin(), expected.begin() + std::min<std::ptrdiff_t>(8, std::ssize(expected)));
            EXPECT_EQ(got[0].payload, expected);
            EXPECT_EQ(got[0].from.address, "::1");
            EXPECT_NE(got[0].from.port, 0);
            // The loopback address is not link-local, so it carries no scope.
            EXPECT_EQ(got[0].from.scopeId, 0u);
        }
    }
    EXPECT_TRUE(recorder_->Errors().empty());  // reception goes on after every drop
}

TEST_F(UdpPacketSocketTest, SendToChecksItsArgumentsAndSendsOneFrame) {
    std::uint16_t rawPort = 0;
    RawSocket receiver = RawUdp("::1", &rawPort);
    // The accepted payload is 1 to 512 bytes; 0 and 513 are the nearest sizes outside. The other
    // refused cases each spoil one argument of an otherwise valid call.
    const struct {
        const char* name;
        std::string host;
        std::uint16_t port;
        int type;
        std::size_t size;
        bool sent;
    } cases[] = {
        {"512 bytes", "::1", rawPort, 0x53435255, 512, true},
        {"1 byte", "::1", rawPort, 0x53435255, 1, true},
        {"513 bytes", "::1", rawPort, 0x53435255, 513, false},
        {"empty payload", "::1", rawPort, 0x53435255, 0, false},
        {"type 0", "::1", rawPort, 0, 10, false},
        {"port 0", "::1", 0, 0x53435255, 10, false},
        {"empty host", "", rawPort, 0x53435255, 10, false},
        {"IPv4 host", "127.0.0.1", rawPort, 0x53435255, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(socket_.SendTo(c.host, c.port, c.type, Bytes(c.size, 0x42)), c.sent);
        // Goes to the same receiver right after the case, so a datagram that a refused call had
        // sent would be read before it.
        ASSERT_TRUE(socket_.SendTo("::1", rawPort, kSentinel, {1}));
        std::vector<std::uint8_t> bytes;
        if (c.sent) {
            ASSERT_EQ(ReceiveRaw(receiver, bytes), static_cast<ssize_t>(8 + c.size));
            EXPECT_EQ(bytes, Frame(static_cast<std::uint32_t>(8 + c.size), static_cast<std::uint32_t>(c.type),
                                   Bytes(c.size, 0x42)));
        }
        ASSERT_EQ(ReceiveRaw(receiver, bytes), 9);  // the sentinel comes next: nothing else was sent
        // The type lies big-endian in bytes 4 to 7, so byte 7 holds its low byte.
        EXPECT_EQ(bytes[7], kSentinel & 0xFF);
    }
}

// Stopping is not an error: the listener hears nothing, and a later SendTo just returns false.
TEST_F(UdpPacketSocketTest, StopWhileReceivingIsPromptAndFreesThePort) {
    socket_.Stop();
    EXPECT_EQ(socket_.Port(), 0);
    EXPECT_FALSE(socket_.IsRunning());
    EXPECT_FALSE(socket_.SendTo("::1", port_, 0x53435255, {1}));
    EXPECT_TRUE(recorder_->Errors().empty());
    // The port can be bound again, by this socket or another.
    EXPECT_TRUE(socket_.Start(port_));
    EXPECT_EQ(socket_.Port(), port_);
}

TEST_F(UdpPacketSocketTest, TakenPortIsReported) {
    // A recorder of its own keeps the second socket's error apart from the fixture's.
    auto recorder = std::make_shared<UdpRecorder>();
    UdpPacketSocket second;
    second.SetListener(recorder);
    EXPECT_FALSE(second.Start(port_));
    EXPECT_EQ(recorder->Errors(),
              std::vector<std::string>{"Failed to bind IPv6 UDP socket: " + std::string(std::strerror(EADDRINUSE))});
    EXPECT_FALSE(second.IsRunning());
}

TEST(UdpPacketSocketInNamespace, LinkLocalSenderCarriesTheReceivingInterface) {
    PONDRELL_REQUIRE_NETNS();
    // The sender is on a, the receiver on b.
    const TestSupport::LinkedHosts hosts;

    auto recorder = std::make_shared<UdpRecorder>();
    UdpPacketSocket receiver;
    receiver.SetListener(recorder);
    // A socket stays in the network namespace it was created in, so each Start runs inside its own
    // host.
    ASSERT_TRUE(hosts.b.Run([&] { return receiver.Start(0); }));
    UdpPacketSocket sender;
    ASSERT_TRUE(hosts.a.Run([&] { return sender.Start(0); }));
    // A link-local address needs the interface it is reached through, and interface numbers count
    // just within one host. The sender therefore names B's address with A's index, while the
    // receiver below reports A's address with B's index.
    const std::string target = hosts.addressB + "%" + std::to_string(hosts.indexA);
    ASSERT_TRUE(hosts.a.Run([&] { return sender.SendTo(target, receiver.Port(), 0x53435255, {1, 2, 3}); }));

    const auto got = recorder->UpTo(0x53435255);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from.address, hosts.addressA + "%" + std::to_string(hosts.indexB));
    EXPECT_EQ(got[0].from.scopeId, hosts.indexB);
    EXPECT_EQ(got[0].from.port, sender.Port());
    EXPECT_EQ(got[0].payload, (std::vector<std::uint8_t>{1, 2, 3}));
    receiver.Stop();
    sender.Stop();
}

}  // namespace
}  // namespace Network
