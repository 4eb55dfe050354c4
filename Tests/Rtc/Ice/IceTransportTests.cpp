// ICE between two transports on loopback and link-local addresses, and their threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "IcePeer.h"
#include "Support/Net/NetNamespace.h"

namespace rtc {
namespace {

using test::Bytes;
using test::IcePeer;
using State = IceTransport::State;

size_t ThreadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// A joined thread can still be listed for a moment while the kernel reaps it, so the
// count is read until it reaches the expected value (bounded).
size_t ThreadCountSettlingAt(size_t expected) {
    size_t count = ThreadCount();
    for (int i = 0; i < 500 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = ThreadCount();
    }
    return count;
}

// Gathers both, hands each the other's credentials and candidate, and waits for Connected.
void Connect(IcePeer& offerer, IcePeer& answerer, const std::string& zone = {}) {
    offerer.transport->gather();
    answerer.transport->gather();
    ASSERT_TRUE(offerer.waitGathered());
    ASSERT_TRUE(answerer.waitGathered());
    offerer.connectTo(answerer, zone);
    answerer.connectTo(offerer, zone);
    ASSERT_TRUE(offerer.waitState(State::Connected));
    ASSERT_TRUE(answerer.waitState(State::Connected));
}

void SendFromForeignSocket(uint16_t port, const std::vector<std::byte>& datagram) {
    const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    const auto sent = sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(fd);
    ASSERT_EQ(sent, static_cast<ssize_t>(datagram.size()));
}

TEST(IceTransport, TwoTransportsOnLoopbackConnectAndCarryDatagramsBothWays) {
    IcePeer offerer("::1", true);
    IcePeer answerer("::1", false);
    Connect(offerer, answerer);

    for (IcePeer* peer : {&offerer, &answerer}) {
        EXPECT_EQ(peer->transport->gatheredCandidateCount(), 1u);
        const auto candidate = peer->transport->localCandidate();
        ASSERT_TRUE(candidate);
        EXPECT_TRUE(candidate->isUdp());
        EXPECT_TRUE(candidate->isHost());
        EXPECT_EQ(candidate->component(), 1u);
        EXPECT_EQ(candidate->address(), "::1");
        EXPECT_GE(*candidate->port(), 1024);
        EXPECT_GE(peer->transport->localUfrag().size(), 4u);
        EXPECT_GE(peer->transport->localPwd().size(), 22u);
    }
    EXPECT_TRUE(offerer.transport->isControlling());
    EXPECT_FALSE(answerer.transport->isControlling());

    Candidate local, remote;
    ASSERT_TRUE(offerer.transport->getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.address(), "::1");
    EXPECT_EQ(remote.address(), "::1");
    EXPECT_EQ(local.port(), offerer.transport->localCandidate()->port());
    EXPECT_EQ(remote.port(), answerer.transport->localCandidate()->port());

    EXPECT_TRUE(offerer.transport->send(Bytes({0x16, 0xFE, 0xFD, 1})));
    EXPECT_TRUE(answerer.transport->send(Bytes({0x80, 0x60, 0, 2})));
    ASSERT_TRUE(answerer.waitDatagrams(1));
    ASSERT_TRUE(offerer.waitDatagrams(1));
    EXPECT_EQ(answerer.datagrams()[0], Bytes({0x16, 0xFE, 0xFD, 1}));
    EXPECT_EQ(offerer.datagrams()[0], Bytes({0x80, 0x60, 0, 2}));
}

TEST(IceTransport, DropsDatagramsFromAnyOtherSource) {
    IcePeer offerer("::1", true);
    IcePeer answerer("::1", false);
    Connect(offerer, answerer);
    const uint16_t port = *offerer.transport->localCandidate()->port();

    SendFromForeignSocket(port, Bytes({0x80, 0x60, 0xBA, 0xD0}));
    SendFromForeignSocket(port, Bytes({0x16, 0xFE, 0xFD, 0xBA, 0xD0}));
    // One receive thread reads in arrival order, so the peer's datagram comes after them.
    ASSERT_TRUE(answerer.transport->send(Bytes({0x17, 0xFE, 0xFD, 7})));
    ASSERT_TRUE(offerer.waitDatagrams(1));
    EXPECT_EQ(offerer.datagrams(), std::vector<std::vector<std::byte>>{Bytes({0x17, 0xFE, 0xFD, 7})});
}

TEST(IceTransport, CloseFromALoopCallbackReturnsAndNothingFollows) {
    IcePeer offerer("::1", true);
    IcePeer answerer("::1", false);
    Connect(offerer, answerer);
    std::weak_ptr<IceTransport> weak = answerer.transport;
    answerer.onDatagram = [weak] {
        if (auto self = weak.lock()) self->close();
    };

    ASSERT_TRUE(offerer.transport->send(Bytes({1})));
    ASSERT_TRUE(answerer.waitDatagrams(1));
    EXPECT_EQ(answerer.transport->state(), State::Closed);
    EXPECT_FALSE(answerer.transport->send(Bytes({2})));
    answerer.transport.reset();  // destroyed after the close it ran on its loop
}

TEST(IceTransport, DestroyingBothEndsLeavesNoThread) {
    {
        // GLib starts a few process-wide helper threads on first use; count after those.
        IcePeer offerer("::1", true);
        IcePeer answerer("::1", false);
        Connect(offerer, answerer);
    }
    const size_t before = ThreadCountSettlingAt(1);
    {
        IcePeer offerer("::1", true);
        IcePeer answerer("::1", false);
        Connect(offerer, answerer);
        EXPECT_GE(ThreadCount(), before + 4);  // two loops, two receivers
        offerer.transport->close();
    }
    EXPECT_EQ(ThreadCountSettlingAt(before), before);
}

// Both ends on fe80 addresses of one dummy link in a namespace of their own, bound with
// "%<ifindex>" as the session layer gives them; sockets are made by gather() on the
// namespace thread.
TEST(IceTransport, LinkLocalAddressesWithZoneConnectAndCarryDatagrams) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::NetNamespace host;
    host.AddDummy("d0");
    host.AddAddress("d0", "fe80::a/64");
    host.AddAddress("d0", "fe80::b/64");
    const std::string zone = std::to_string(host.IndexOf("d0"));
    host.Run([&] {
        IcePeer offerer("fe80::a%" + zone, true);
        IcePeer answerer("fe80::b%" + zone, false);
        Connect(offerer, answerer, zone);
        if (testing::Test::HasFatalFailure()) return;

        EXPECT_EQ(offerer.transport->gatheredCandidateCount(), 1u);
        EXPECT_EQ(offerer.transport->localCandidate()->address(), "fe80::a");
        Candidate local, remote;
        ASSERT_TRUE(answerer.transport->getSelectedCandidatePair(&local, &remote));
        EXPECT_EQ(local.address(), "fe80::b");
        EXPECT_EQ(remote.address(), "fe80::a");
        EXPECT_TRUE(offerer.transport->send(Bytes({0x16, 1})));
        EXPECT_TRUE(answerer.transport->send(Bytes({0x16, 2})));
        ASSERT_TRUE(answerer.waitDatagrams(1));
        ASSERT_TRUE(offerer.waitDatagrams(1));
        EXPECT_EQ(answerer.datagrams()[0], Bytes({0x16, 1}));
        EXPECT_EQ(offerer.datagrams()[0], Bytes({0x16, 2}));
    });
}

TEST(IceTransport, RefusesABindAddressThatIsNotNumeric) {
    auto loop = std::make_shared<MainLoop>();
    for (const char* address : {"", "localhost", "fe80::1%eth-none", "::1 "}) {
        EXPECT_THROW(IceTransport::Create(loop, IceTransport::Config{.bindAddress = address}, {}), std::invalid_argument)
            << address;
    }
}

}  // namespace
}  // namespace rtc
