// ICE between two transports on loopback and link-local addresses, and their threads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "IcePeer.h"
#include "Rtc/Ice/LocalAddressRank.h"
#include "Support/Command.h"
#include "Support/Net/NetNamespace.h"
#include "Support/TempFolder.h"
#include "Support/WaitUntil.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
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

// Once connected, each side sends consent checks and answers the other's (RFC 7675).
TEST(IceTransport, ConnectedPeersAnswerEachOthersConsentChecks) {
    const ConsentFreshness::Settings quick{.interval = 100ms, .timeout = 3s, .initialRetransmit = 40ms};
    IcePeer offerer("::1", true, quick);
    IcePeer answerer("::1", false, quick);
    Connect(offerer, answerer);
    for (IcePeer* peer : {&offerer, &answerer}) {
        EXPECT_TRUE(TestSupport::WaitUntil([&] {
            const auto counters = peer->transport->counters();
            return counters.consentChecksAnswered >= 3 && counters.peerChecksAnswered >= 3;
        }));
    }
    EXPECT_TRUE(offerer.transport->send(Bytes({0x16, 7})));
    ASSERT_TRUE(answerer.waitDatagrams(1));
    EXPECT_EQ(answerer.datagrams()[0], Bytes({0x16, 7})) << "STUN is not handed up as data";
    EXPECT_EQ(offerer.transport->state(), State::Connected);
    EXPECT_EQ(answerer.transport->state(), State::Connected);
}

// Drops every UDP datagram in the namespace (nft) while alive.
class UdpBlackout {
public:
    explicit UdpBlackout(const TestSupport::NetNamespace& host) : mHost(host) {
        TestSupport::RunCommandOrThrow({"ip", "netns", "exec", mHost.Name(), "nft", "add table inet blackout"});
        TestSupport::RunCommandOrThrow({"ip", "netns", "exec", mHost.Name(), "nft",
                                        "add chain inet blackout in { type filter hook input priority 0; }"});
        TestSupport::RunCommandOrThrow(
            {"ip", "netns", "exec", mHost.Name(), "nft", "add rule inet blackout in meta l4proto udp drop"});
    }
    ~UdpBlackout() {
        TestSupport::RunCommand({"ip", "netns", "exec", mHost.Name(), "nft", "delete table inet blackout"});
    }
    UdpBlackout(const UdpBlackout&) = delete;
    UdpBlackout& operator=(const UdpBlackout&) = delete;

private:
    const TestSupport::NetNamespace& mHost;
};

bool NftAvailable() { return TestSupport::RunCommand({"nft", "--version"}).exitCode == 0; }

// A pair that hears nothing from its peer for 12 s (libnice alone gave up after 10 s) is
// still connected when the datagrams come back, and carries them both ways again: consent
// lasts 30 s without an answer.
TEST(IceTransport, ALinkSilentForTwelveSecondsStaysConnected) {
    PONDRELL_REQUIRE_NETNS();
    if (!NftAvailable()) GTEST_SKIP() << "nft (nftables) is not installed";
    TestSupport::NetNamespace host;
    host.Run([&] {
        IcePeer offerer("::1", true);
        IcePeer answerer("::1", false);
        Connect(offerer, answerer);
        if (testing::Test::HasFatalFailure()) return;
        {
            UdpBlackout blackout(host);
            std::this_thread::sleep_for(12s);  // the loss itself, not a wait for the code
        }
        EXPECT_EQ(offerer.states().back(), State::Connected);
        EXPECT_EQ(answerer.states().back(), State::Connected);
        EXPECT_TRUE(offerer.transport->send(Bytes({0x16, 1})));
        EXPECT_TRUE(answerer.transport->send(Bytes({0x16, 2})));
        ASSERT_TRUE(answerer.waitDatagrams(1));
        ASSERT_TRUE(offerer.waitDatagrams(1));
        EXPECT_TRUE(TestSupport::WaitUntil([&] {
            return offerer.transport->counters().consentChecksAnswered > 0 &&
                   answerer.transport->counters().consentChecksAnswered > 0;
        }));
        const auto states = offerer.states();
        EXPECT_EQ(std::count(states.begin(), states.end(), State::Failed), 0);
    });
}

// Consent that no answer renews for its whole timeout fails both sides (a shortened
// timeout stands for the 30 s).
TEST(IceTransport, NoAnswerForTheConsentTimeoutFailsThePair) {
    PONDRELL_REQUIRE_NETNS();
    if (!NftAvailable()) GTEST_SKIP() << "nft (nftables) is not installed";
    TestSupport::NetNamespace host;
    host.Run([&] {
        const ConsentFreshness::Settings quick{.interval = 100ms, .timeout = 1500ms, .initialRetransmit = 40ms};
        IcePeer offerer("::1", true, quick);
        IcePeer answerer("::1", false, quick);
        Connect(offerer, answerer);
        if (testing::Test::HasFatalFailure()) return;
        UdpBlackout blackout(host);
        EXPECT_TRUE(offerer.waitState(State::Failed));
        EXPECT_TRUE(answerer.waitState(State::Failed));
        EXPECT_FALSE(offerer.transport->send(Bytes({0x16, 1})));
    });
}

TEST(IceTransport, RefusesABindAddressThatIsNotNumeric) {
    auto loop = std::make_shared<MainLoop>();
    for (const char* address : {"", "localhost", "fe80::1%eth-none", "::1 "}) {
        EXPECT_THROW(IceTransport::Create(loop, IceTransport::Config{.bindAddress = address}, {}), std::invalid_argument)
            << address;
    }
}

std::vector<std::string> Numbered(const std::string& prefix, size_t count) {
    std::vector<std::string> addresses;
    for (size_t i = 1; i <= count; ++i) {
        std::ostringstream address;
        address << prefix << std::hex << i;
        addresses.push_back(address.str());
    }
    return addresses;
}

TEST(LocalAddressRank, RanksAnAddressByItsPlaceAmongTheListedOnesAndLibniceOnlyTheFirst64) {
    const std::vector<std::string> machine{"192.168.1.2", "2001:db8::1", "fe80::1%vb", "::1", "127.0.0.1"};
    struct Case {
        std::string address;
        std::vector<std::string> listed;
        size_t position;
        bool listedThere;
        bool rankable;
    };
    const std::vector<std::string> sixtyFour = Numbered("2001:db8::", 64);
    std::vector<std::string> sixtyFive = sixtyFour;
    sixtyFive.push_back("fe80::1");
    const std::vector<Case> cases{
        {"2001:db8::1", machine, 1, true, true},
        {"fe80::1%7", machine, 2, true, true},          // the zone is not compared
        {"2001:db8:0:0::0:1", machine, 1, true, true},  // nor the spelling
        {"127.0.0.1", machine, 4, true, true},
        {"fe80::2%7", machine, 5, false, true},  // not listed: after the last
        {"not an address", machine, 5, false, true},
        {"2001:db8::40", sixtyFour, 63, true, true},
        {"fe80::1%3", sixtyFive, 64, true, false},
        {"fe80::1", sixtyFour, 64, false, false},
        {"fe80::1", Numbered("2001:db8::", 63), 63, false, true},
        {"fe80::1", {}, 0, false, true},
    };
    for (const Case& c : cases) {
        const LocalAddressRank rank = RankAmong(c.address, c.listed);
        EXPECT_EQ(rank.position, c.position) << c.address;
        EXPECT_EQ(rank.count, c.listed.size()) << c.address;
        EXPECT_EQ(rank.listed, c.listedThere) << c.address;
        EXPECT_EQ(rank.RankableByLibnice(), c.rankable) << c.address;
    }
}

// A host whose link gets 100 more addresses: libnice would rank its link-local address
// behind them all (the kernel lists an interface's global addresses before its link-local
// ones) and abort the process. Made before and gathered after they come, or made after they
// came, the transport fails instead; an address libnice can still rank gathers.
TEST(IceTransport, ABindAddressLibniceCannotRankFailsTheTransportInsteadOfAbortingTheProcess) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::NetNamespace host;
    host.AddDummy("d0");
    host.AddAddress("d0", "fe80::a/64");
    const std::string bind = "fe80::a%" + std::to_string(host.IndexOf("d0"));
    const TestSupport::TempFolder folder{"pondrell-ice-addresses"};
    {
        std::ofstream batch(folder / "addresses");
        for (const std::string& address : Numbered("2001:db8:7::", 100)) {
            batch << "addr add " << address << "/64 dev d0 nodad\n";
        }
    }
    host.Run([&] {
        IcePeer early(bind, true);
        host.Ip({"-batch", (folder / "addresses").string()});
        const std::vector<std::string> listed = LibniceLocalAddresses();
        const LocalAddressRank rank = RankAmong(bind, listed);
        ASSERT_FALSE(rank.RankableByLibnice()) << rank.position << " of " << listed.size();

        early.transport->gather();
        EXPECT_TRUE(early.waitState(State::Failed));
        EXPECT_FALSE(early.transport->localCandidate());

        auto loop = std::make_shared<MainLoop>();
        EXPECT_THROW(IceTransport::Create(loop, IceTransport::Config{.bindAddress = bind}, {}), std::runtime_error);

        IcePeer ranked(listed.front(), true);
        ranked.transport->gather();
        ASSERT_TRUE(ranked.waitGathered());
        ASSERT_TRUE(ranked.transport->localCandidate());
        EXPECT_EQ(RankAmong(*ranked.transport->localCandidate()->address(), listed).position, 0u);
    });
}

// The addresses come between gathering and the checks: the checks would rank the bind
// address again and abort the process; taking the peer's candidates fails instead.
TEST(IceTransport, AddressesThatComeBeforeTheChecksFailTheTransportInsteadOfAbortingTheProcess) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::NetNamespace host;
    host.AddDummy("d0");
    host.AddAddress("d0", "fe80::a/64");
    host.AddAddress("d0", "fe80::b/64");
    const std::string zone = std::to_string(host.IndexOf("d0"));
    const TestSupport::TempFolder folder{"pondrell-ice-addresses"};
    {
        std::ofstream batch(folder / "addresses");
        for (const std::string& address : Numbered("2001:db8:9::", 100)) {
            batch << "addr add " << address << "/64 dev d0 nodad\n";
        }
    }
    host.Run([&] {
        IcePeer offerer("fe80::a%" + zone, true);
        IcePeer answerer("fe80::b%" + zone, false);
        offerer.transport->gather();
        answerer.transport->gather();
        ASSERT_TRUE(offerer.waitGathered());
        ASSERT_TRUE(answerer.waitGathered());
        host.Ip({"-batch", (folder / "addresses").string()});
        ASSERT_FALSE(RankAmong("fe80::a", LibniceLocalAddresses()).RankableByLibnice());

        EXPECT_THROW(offerer.connectTo(answerer, zone), std::runtime_error);
        EXPECT_THROW(answerer.connectTo(offerer, zone), std::runtime_error);
        EXPECT_EQ(offerer.transport->state(), State::New);
    });
}

}  // namespace
}  // namespace rtc
