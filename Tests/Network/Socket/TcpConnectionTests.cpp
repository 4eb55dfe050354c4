// TCP connections: events, frames, concurrent senders, time-outs and connect failures.
#include "Network/Socket/TcpConnection.h"

#include "Network/Packet/PacketHeader.h"
#include "Network/Socket/TcpServer.h"
#include "Support/LogCapture.h"
#include "Support/Net/NetNamespace.h"
#include "TcpRecorder.h"

#include <dirent.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stop_token>
#include <thread>

namespace Network {
namespace {

using Testing::Frame;
using Testing::RawSocket;
using Testing::Recorder;
using namespace std::chrono_literals;

// The numeric packet type as it goes into the header of a raw frame; where a packet's own type is
// needed it is cast to int.
constexpr std::uint32_t kScrc = static_cast<std::uint32_t>(PacketType::ScreenCommand);

std::vector<std::string> WithoutAccepted(const std::vector<std::string>& events) {
    std::vector<std::string> result;
    std::copy_if(events.begin(), events.end(), std::back_inserter(result),
                 [](const std::string& e) { return e != "accepted"; });
    return result;
}

// The index in `lines` of the first line containing text at or after `from`; npos if none.
std::size_t FindFrom(const std::vector<std::string>& lines, const std::string& text, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    return std::string::npos;
}

// The texts appear in this order in the log.
void ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
    // The search position only moves forward, and unrelated lines between two texts are allowed.
    std::size_t at = 0;
    for (const auto& text : texts) {
        const std::size_t found = FindFrom(lines, text, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << text;
        // The next search starts one line further, so one line can't serve for two texts: after a
        // hit on index 2 it begins at 3.
        at = found + 1;
    }
}

// A server on [::1] whose accepted connections report to `serverSide`.
class TcpConnectionTest : public ::testing::Test {
protected:
    // Both listeners are in place before Start, so that the first connection is already recorded.
    // Port 0 leaves the choice to the system, hence the real number can be read only after Start.
    void SetUp() override {
        server_->SetListener(serverSide_);
        server_->SetConnectionListener(serverSide_);
        ASSERT_TRUE(server_->Start(0, false));
        port_ = server_->Port();
    }
    void TearDown() override { server_->Stop(); }

    // A TcpConnection connected to the server, reporting to clientSide_, plus the accepted end.
    std::shared_ptr<TcpConnection> ConnectClient() {
        auto client = std::make_shared<TcpConnection>(nullptr);
        client->SetListener(clientSide_);
        EXPECT_TRUE(client->Connect("::1", port_, 5000ms, ""));
        // Connect can return before the server has reported its end. Waiting for one more
        // "accepted" makes AcceptedEnd usable afterwards: the second client waits for two events,
        // and AcceptedEnd then reads index 1.
        EXPECT_TRUE(serverSide_->WaitFor("accepted", ++acceptedCount_));
        return client;
    }
    // The connection accepted last. Before the first one, 0 - 1 wraps to the largest size_t, which
    // Accepted answers with a null pointer.
    std::shared_ptr<TcpConnection> AcceptedEnd() { return serverSide_->Accepted(acceptedCount_ - 1); }

    // Declared first, so it is built before the server and destroyed after it; lines logged while
    // the server goes away still find the capture.
    TestSupport::LogCapture log_;
    std::shared_ptr<Recorder> serverSide_ = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> clientSide_ = std::make_shared<Recorder>();
    std::unique_ptr<TcpServer> server_ = std::make_unique<TcpServer>(nullptr);
    std::uint16_t port_ = 0;
    // How many accepts the test has waited for. Each new connection, raw ones too, must raise it,
    // or AcceptedEnd returns an older connection.
    std::size_t acceptedCount_ = 0;
};

struct RawPeerCase {
    const char* name;
    std::vector<std::uint8_t> bytes;  // what the raw peer writes before it closes
    std::vector<std::string> events;  // what the accepted connection reports
    std::vector<std::string> logs;    // lines that must appear in this order
};

// The length field counts the 8 header bytes too. 4 is thus less than a header and an error, 8 is
// a complete frame without payload, and 18 announces 10 payload bytes, of which 3 arrive. After
// the complete frame the receiver waits for the next header, so its end of stream is logged with 0
// of 8 bytes.
TEST_F(TcpConnectionTest, RawPeerBytesGiveTheseEventsInOrder) {
    const std::string tag = "[Pondrell Screen][Network] [Unassigned][TCP] ";
    const RawPeerCase cases[] = {
        {"header announcing 4 bytes",
         Frame(4, kScrc),
         {"connected", "error: Invalid packet header received over IPv6 TCP", "disconnected"},
         {tag + "connection error reason=\"Invalid packet header received over IPv6 TCP\" wsaError=0 endpoint=[::1]:",
          "tcp connection error endpoint=[::1]:",
          tag + "closed reason=\"invalid packet header\" wsaError=0 endpoint=[::1]:"}},
        {"8-byte frame, then close",
         Frame(8, kScrc),
         {"connected", "packet", "disconnected"},
         {tag + "peer closed reason=\"recv EOF receivedBytes=0 expectedBytes=8\" wsaError=0",
          tag + "closed reason=\"peer orderly shutdown (recv EOF)\" wsaError=0"}},
        {"close in the middle of a payload",
         Frame(18, kScrc, {1, 2, 3}),
         {"connected", "disconnected"},
         {tag + "peer closed reason=\"recv EOF receivedBytes=3 expectedBytes=10\" wsaError=0",
          tag + "closed reason=\"peer orderly shutdown (recv EOF)\" wsaError=0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        auto recorder = std::make_shared<Recorder>();
        server_->SetConnectionListener(recorder);
        {
            // The inner block limits the peer's life: its destructor closes the socket, and that
            // is the end of stream the connection sees.
            RawSocket peer = Testing::ConnectRaw(port_);
            ASSERT_GE(peer.get(), 0);
            ASSERT_TRUE(serverSide_->WaitFor("accepted", ++acceptedCount_));
            ASSERT_TRUE(Testing::WriteAll(peer.get(), c.bytes));
            // Where something is reported between "connected" and "disconnected", the peer stays
            // open until it has come, so closing can't overtake it. The cut-off payload has no
            // such event and closes straight after writing.
            if (c.events.size() > 2) {
                ASSERT_TRUE(recorder->WaitFor(c.events[1]));
            }
        }
        ASSERT_TRUE(recorder->WaitFor("disconnected"));
        EXPECT_EQ(WithoutAccepted(recorder->What()), c.events);
        ExpectInOrder(log_.Lines(), c.logs);
        for (const auto& packet : recorder->TakePackets()) {
            EXPECT_EQ(packet->Type(), static_cast<int>(kScrc));
            EXPECT_TRUE(static_cast<RawPacket&>(*packet).Payload().empty());
        }
        EXPECT_FALSE(AcceptedEnd()->IsConnected());
    }
}

TEST_F(TcpConnectionTest, CloseFromAnotherThreadEndsQuietlyAfterTheThread) {
    auto client = ConnectClient();
    ASSERT_TRUE(client->IsConnected());
    EXPECT_EQ(client->RemoteHost(), "::1");
    EXPECT_EQ(client->RemotePort(), port_);
    EXPECT_EQ(client->LocalAddress(), "::1");

    std::thread closer([&] { client->Close("local close"); });
    closer.join();
    // The receive thread held the other reference; it is gone once Close returned.
    EXPECT_EQ(client.use_count(), 1);
    EXPECT_FALSE(client->IsConnected());
    // The complete list is compared: a local close is not reported to the connection's own
    // listener, so a "disconnected" or an error would show here. Close has returned, so the
    // receive thread can add nothing more.
    EXPECT_EQ(clientSide_->What(), std::vector<std::string>{"connected"});
    const std::string tag = "[Unassigned][TCP] ";
    ExpectInOrder(log_.Lines(), {tag + "close requested reason=\"local close\" wsaError=0",
                                 tag + "shutdown reason=\"local close\"", tag + "closed reason=\"local close\" wsaError=0"});
    // The peer sees the end as usual.
    EXPECT_TRUE(serverSide_->WaitFor("disconnected"));
    // A second Close does nothing.
    const auto before = log_.Lines().size();
    client->Close("local close");
    EXPECT_EQ(log_.Lines().size(), before);
}

TEST_F(TcpConnectionTest, LastOwnerDroppedOnTheReceiveThreadDoesNotDeadlock) {
    // The returned shared_ptr is a temporary that dies with this statement, leaving only the
    // weak_ptr here. When the other end closes, the receive thread drops the last reference and
    // the destructor runs on that thread, where waiting for the thread to finish would mean
    // waiting for itself.
    std::weak_ptr<TcpConnection> watched = ConnectClient();
    ASSERT_FALSE(watched.expired());  // kept alive by its receive thread alone
    AcceptedEnd()->Close("local close");
    ASSERT_TRUE(clientSide_->WaitFor("disconnected"));
    // "disconnected" is reported from a thread that may still hold its reference, so expiry is
    // polled for, up to 10 s, rather than expected at once.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(watched.expired());
}

TEST(TcpConnection, SendWithoutAConnectionIsFalseAndSilent) {
    auto recorder = std::make_shared<Recorder>();
    auto connection = std::make_shared<TcpConnection>(nullptr);
    connection->SetListener(recorder);
    EXPECT_FALSE(connection->Send(RawPacket(static_cast<int>(kScrc), {1, 2, 3})));
    const std::uint8_t byte = 1;
    EXPECT_FALSE(connection->SendBytes(&byte, 1));
    EXPECT_FALSE(connection->SendBytes(nullptr, 0));
    EXPECT_FALSE(connection->IsConnected());
    connection->AssignRole("Control");
    EXPECT_TRUE(recorder->Events().empty());
}

TEST_F(TcpConnectionTest, LargestFrameRoundTrips) {
    auto client = ConnectClient();
    std::vector<std::uint8_t> payload(kMaxPacketPayloadSize);
    // i * 31 alone repeats in the low byte every 256 bytes. Adding i >> 16 shifts the pattern by
    // one for each 64 KiB, so index 0 holds 0 and index 65536 holds 1, and a block stored 64 KiB
    // off doesn't match.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + (i >> 16));
    const int type = static_cast<int>(PacketType::ImageFrame);

    ASSERT_TRUE(client->Send(RawPacket(type, std::vector<std::uint8_t>(payload))));
    ASSERT_TRUE(serverSide_->WaitFor("packet"));
    auto atServer = serverSide_->TakePackets();
    ASSERT_EQ(atServer.size(), 1u);
    EXPECT_EQ(atServer[0]->Type(), type);
    EXPECT_TRUE(static_cast<RawPacket&>(*atServer[0]).Payload() == payload);

    ASSERT_TRUE(AcceptedEnd()->Send(*atServer[0]));
    ASSERT_TRUE(clientSide_->WaitFor("packet"));
    auto back = clientSide_->TakePackets();
    EXPECT_TRUE(static_cast<RawPacket&>(*back.at(0)).Payload() == payload);
}

TEST_F(TcpConnectionTest, ConcurrentSendersNeverInterleaveFrames) {
    auto client = ConnectClient();
    constexpr int kSenders = 4;
    constexpr int kFramesEach = 50;
    // Each sender uses this base plus its index as packet type; the receiving side subtracts the
    // base to learn whose frame it has.
    constexpr std::uint32_t kBaseType = 0x53435200;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kFramesEach; ++i) {
                // Sizes lie between 1 and 300000, so payload[0] exists. Sender 0 starts with 1
                // byte and goes on with 7920; sender 3 starts with 314187 % 300000 + 1 = 14188.
                // The mix of small and large frames gives the senders many chances to collide.
                const std::size_t size = (static_cast<std::size_t>(i) * 7919 + s * 104729) % 300000 + 1;
                std::vector<std::uint8_t> payload(size, static_cast<std::uint8_t>(s + 1));
                // The first byte numbers the frame, which fits since 50 is below 256; the others
                // hold the sender's index plus 1. A foreign byte inside a payload therefore stands
                // out.
                payload[0] = static_cast<std::uint8_t>(i);
                EXPECT_TRUE(client->Send(RawPacket(static_cast<int>(kBaseType + s), std::move(payload))));
            }
        });
    }
    for (auto& sender : senders) sender.join();
    ASSERT_TRUE(serverSide_->WaitFor("packet", kSenders * kFramesEach));
    int next[kSenders] = {};
    for (const auto& packet : serverSide_->TakePackets()) {
        const int sender = packet->Type() - static_cast<int>(kBaseType);
        ASSERT_GE(sender, 0);
        ASSERT_LT(sender, kSenders);
        const auto& bytes = static_cast<RawPacket&>(*packet).Payload();
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes[0], next[sender]++);  // each sender's frames arrive in its order
        EXPECT_TRUE(std::all_of(bytes.begin() + 1, bytes.end(),
                                [&](std::uint8_t b) { return b == static_cast<std::uint8_t>(sender + 1); }));
    }
}

// The descriptor of this process's socket whose local port is `port`, or -1.
int FindSocketByLocalPort(std::uint16_t port) {
    DIR* folder = ::opendir("/proc/self/fd");
    int found = -1;
    while (folder != nullptr && found < 0) {
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) break;
        // "." and ".." become 0 and fail the fd > 2 test along with the standard streams.
        // Descriptors that aren't sockets fail getsockname.
        const int fd = std::atoi(entry->d_name);
        sockaddr_in6 address{};
        socklen_t length = sizeof address;
        if (fd > 2 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin6_family == AF_INET6 && ntohs(address.sin6_port) == port) {
            int type = 0;
            socklen_t typeLength = sizeof type;
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength);
            sockaddr_in6 peer{};
            socklen_t peerLength = sizeof peer;
            // The type rules out datagram sockets and getpeername fails on a listener, so just a
            // connected stream socket with this port is taken.
            if (type == SOCK_STREAM && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
                found = fd;
            }
        }
    }
    if (folder != nullptr) ::closedir(folder);
    return found;
}

// -1 stays in place if getsockopt fails, and none of the expected values is -1, so a bad
// descriptor shows up as a failed comparison.
int IntOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    ::getsockopt(fd, level, name, &value, &length);
    return value;
}

TEST_F(TcpConnectionTest, AssignRoleConfiguresKeepAliveSendTimeoutAndUnsentLimit) {
    auto client = ConnectClient();
    log_.Clear();
    client->AssignRole("Control");
    const std::string endpoint = " endpoint=[::1]:" + std::to_string(port_);
    ExpectInOrder(log_.Lines(),
                  {"[Pondrell Screen][Network] [Control][TCP] keepalive configured reason=\"idleMs=10000 intervalMs=1000\" wsaError=0" + endpoint,
                   "[Pondrell Screen][Network] [Control][TCP] send timeout configured reason=\"timeoutMs=2000\" wsaError=0" + endpoint,
                   "[Pondrell Screen][Network] [Control][TCP] unsent limit configured reason=\"bytes=32768\" wsaError=0" + endpoint});

    // The accepted end's remote port is the client's local port. Searching for it finds the
    // client's descriptor, not the accepted end's, whose local port is the server's.
    const int fd = FindSocketByLocalPort(AcceptedEnd()->RemotePort());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // The kernel counts these in seconds: idleMs=10000 is 10 and intervalMs=1000 is 1. With 10
    // probes, a silent peer on an idle connection is given up about 10 + 10 * 1 = 20 s after the
    // last traffic.
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 10);
    timeval timeout{};
    socklen_t length = sizeof timeout;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 2);
    EXPECT_EQ(timeout.tv_usec, 0);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), 32 * 1024);

    // Later lines carry the role.
    client->Close("local close");
    EXPECT_EQ(log_.Count("[Control][TCP] close requested"), 1u);
}

// A peer that stops reading: on a Control connection the first send the kernel takes nothing
// of for 2 s fails, part of its frame went out, so the connection ends. A Media connection
// drops frames quietly while they wait (the peer may only pause) and ends once bytes have
// waited 10 s untaken.
TEST(TcpConnection, PeerThatStopsReadingFailsTheSendAndEndsTheConnection) {
    const struct {
        const char* role;
        std::string error;
        bool quietDropsFirst;
    } cases[] = {
        {"Control", "error: IPv6 TCP send failed: " + std::string(std::strerror(ETIMEDOUT)), false},
        {"Media", "error: IPv6 TCP send stalled: the peer took none of the bytes waiting for it for 10000 ms", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        std::uint16_t port = 0;
        RawSocket listener = Testing::ListenRaw(port);
        ASSERT_GE(listener.get(), 0);
        auto recorder = std::make_shared<Recorder>();
        auto client = std::make_shared<TcpConnection>(nullptr);
        client->SetListener(recorder);
        ASSERT_TRUE(client->Connect("::1", port, 5000ms, ""));
        RawSocket peer(::accept(listener.get(), nullptr, nullptr));  // accepts, never reads
        ASSERT_GE(peer.get(), 0);
        client->AssignRole(c.role);

        // Up to 256 frames of 4 MiB, 1 GiB in all, are offered, so the test need not know how much
        // the kernel buffers before a send is held up.
        const RawPacket big(static_cast<int>(PacketType::ImageFrame), std::vector<std::uint8_t>(4 * 1024 * 1024, 7));
        std::size_t failed = 0;
        std::size_t failedBeforeError = 0;
        for (int attempt = 0; attempt < 256 && client->IsConnected() && recorder->Count(c.error) == 0; ++attempt) {
            if (client->Send(big)) continue;
            ++failed;
            // Counts failures seen while "connected" is still the latest event, which means
            // neither an error nor the end has been reported yet.
            if (recorder->What().empty() || recorder->What().back() == "connected") ++failedBeforeError;
            if (!c.quietDropsFirst) break;
        }
        EXPECT_GE(failed, 1u);
        // Control gives 0 or 1 here, depending on whether the error was recorded before Send
        // returned; Media must give 2 or more.
        EXPECT_EQ(failedBeforeError > 1, c.quietDropsFirst) << failedBeforeError;
        EXPECT_TRUE(recorder->WaitFor(c.error));
        // The connection ends rather than send another frame after a part of one.
        EXPECT_TRUE(recorder->WaitFor("disconnected"));
        EXPECT_FALSE(client->IsConnected());
        EXPECT_FALSE(client->Send(big));
    }
}

TEST(TcpConnection, ConnectFailuresOnThisHost) {
    std::uint16_t closedPort = 0;
    { RawSocket probe = Testing::ListenRaw(closedPort); }  // now nothing listens there
    // ::1 resolves and is refused, as nobody listens. An IPv4 literal already fails at the IPv6
    // address look-up, before any connect; the resolver's text after the prefix is left open.
    const struct {
        const char* host;
        std::uint16_t port;
        std::string error;
    } cases[] = {
        {"::1", closedPort, "Failed to connect IPv6 TCP socket: " + std::string(std::strerror(ECONNREFUSED))},
        {"127.0.0.1", closedPort, "Failed to resolve IPv6 TCP address: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        TestSupport::LogCapture log;
        auto recorder = std::make_shared<Recorder>();
        auto connection = std::make_shared<TcpConnection>(nullptr);
        connection->SetListener(recorder);
        EXPECT_FALSE(connection->Connect(c.host, c.port, 5000ms, ""));
        const auto events = recorder->What();
        // A failed connect reports one error and nothing else: no "connected" before it, no
        // "disconnected" after it.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].rfind("error: " + c.error, 0), 0u) << events[0];
        EXPECT_EQ(log.Count("tcp connect requested endpoint=[" + std::string(c.host) + "]:" +
                            std::to_string(c.port) + " timeoutMs=5000"),
                  1u);
        // A failed connect leaves the peer named, for the error lines.
        EXPECT_EQ(connection->RemoteHost(), c.host);
        EXPECT_EQ(connection->RemotePort(), c.port);
        EXPECT_FALSE(connection->IsConnected());
    }
}

// Host A (in a namespace): its loopback, a veth link to B and a dummy link whose routes
// swallow every packet.
class TcpConnectInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        a_ = std::make_unique<TestSupport::NetNamespace>();
        b_ = std::make_unique<TestSupport::NetNamespace>();
        TestSupport::ConnectVeth(*a_, "va", *b_, "vb");
        a_->AddDummy("d0");
        // The /64 makes 2001:db8:d::2 a neighbour on d0, so a connect to it goes out there and
        // gets no answer.
        a_->AddAddress("d0", "2001:db8:d::1/64");
    }

    // Connects from inside A; the error text given to the listener, empty on success.
    std::string ConnectInA(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                           const std::string& bind) {
        // Sockets belong to the namespace of the thread that creates them, so the connection is
        // made, and also destroyed, inside Run.
        return a_->Run([&] {
            auto recorder = std::make_shared<Recorder>();
            auto connection = std::make_shared<TcpConnection>(nullptr);
            connection->SetListener(recorder);
            const bool ok = connection->Connect(host, port, timeout, bind);
            const auto events = recorder->What();
            std::string error = events.empty() ? "" : events.back();
            return ok ? std::string() : error;
        });
    }

    TestSupport::LogCapture log_;
    std::unique_ptr<TestSupport::NetNamespace> a_;
    std::unique_ptr<TestSupport::NetNamespace> b_;
};

// The 300 ms of the call must end the wait; the kernel's own connection attempts go on for much
// longer before they give the same ETIMEDOUT.
TEST_F(TcpConnectInNamespace, PeerBehindASilentLinkTimesOut) {
    EXPECT_EQ(ConnectInA("2001:db8:d::2", 15040, 300ms, ""),
              "error: Failed to connect IPv6 TCP socket: " + std::string(std::strerror(ETIMEDOUT)));
}

// Link-local addresses exist on every link, so the kernel refuses one without an interface with
// EINVAL before sending anything.
TEST_F(TcpConnectInNamespace, LinkLocalLiteralWithoutScopeFailsAtOnce) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectInA("fe80::1", 15040, 60000ms, ""),
              "error: Failed to connect IPv6 TCP socket: " + std::string(std::strerror(EINVAL)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // far below its minute-long time-out
}

// A stop ends the connect, whether it came before or while it waits for the peer; far below
// the connect's minute-long time-out.
TEST_F(TcpConnectInNamespace, AStopEndsTheConnectAtOnce) {
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst ? "stopped before" : "stopped while waiting");
        log_.Clear();
        std::stop_source stop;
        if (stopFirst) stop.request_stop();
        // The stop is tied to the log line written when a connect is requested, not to a delay, so
        // it can't come before Connect has begun. In the first round the thread ends at once,
        // because stopFirst skips the wait.
        std::thread stopper([&] {
            if (!stopFirst && log_.WaitFor("tcp connect requested endpoint=[2001:db8:d::2]:15040", 1, 30s)) {
                stop.request_stop();
            }
        });
        const auto started = std::chrono::steady_clock::now();
        const std::string error = a_->Run([&] {
            auto recorder = std::make_shared<Recorder>();
            auto connection = std::make_shared<TcpConnection>(nullptr);
            connection->SetListener(recorder);
            const bool ok = connection->Connect("2001:db8:d::2", 15040, 60000ms, "", stop.get_token());
            const auto events = recorder->What();
            return ok || events.empty() ? std::string() : events.back();
        });
        stop.request_stop();
        stopper.join();
        // A stop is reported as EINTR, which sets it apart from the ETIMEDOUT of a peer that
        // doesn't answer.
        EXPECT_EQ(error, "error: Failed to connect IPv6 TCP socket: " + std::string(std::strerror(EINTR)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }
}

TEST_F(TcpConnectInNamespace, BindAddressThatIsNotNumericOrNotLocalSkipsTheCandidate) {
    // "x" can't be parsed as an address; the other is well formed but not local in A. Either way
    // the candidate is left out, and with ::1 as the only one the connect fails.
    for (const std::string bind : {"x", "2001:db8:99::1"}) {
        SCOPED_TRACE(bind);
        log_.Clear();
        // The server runs in A as well, since each namespace has its own loopback. With a listener
        // waiting, the failure can be put down to the bind address.
        const std::string error = a_->Run([&] {
            TcpServer server(nullptr);
            EXPECT_TRUE(server.Start(0, false));
            auto recorder = std::make_shared<Recorder>();
            auto connection = std::make_shared<TcpConnection>(nullptr);
            connection->SetListener(recorder);
            EXPECT_FALSE(connection->Connect("::1", server.Port(), 5000ms, bind));
            const auto events = recorder->What();
            return events.empty() ? std::string() : events.back();
        });
        EXPECT_EQ(log_.Count("[Pondrell Screen][Network] TCP probe adapter binding failed local=" + bind), 1u);
        EXPECT_EQ(error.rfind("error: Failed to connect IPv6 TCP socket: ", 0), 0u) << error;
    }
    // A local bind address works.
    EXPECT_EQ(a_->Run([&] {
        TcpServer server(nullptr);
        EXPECT_TRUE(server.Start(0, false));
        auto connection = std::make_shared<TcpConnection>(nullptr);
        const bool ok = connection->Connect("::1", server.Port(), 5000ms, "::1");
        return ok && connection->LocalAddress() == "::1";
    }), true);
}

}  // namespace
}  // namespace Network
