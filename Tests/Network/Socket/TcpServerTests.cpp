// The TCP listener: ports, accepting and stopping.
#include "Network/Socket/TcpServer.h"

#include "Support/LogCapture.h"
#include "TcpRecorder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Network {
namespace {

using Testing::RawSocket;
using Testing::Recorder;
using namespace std::chrono_literals;

// Port 0 leaves the choice of port to the system, so the number is read back with Port() after
// Start. The one recorder listens to both the server and its connections, which puts "connected"
// and "accepted" in a single ordered list.
TEST(TcpServer, SystemChosenPortAcceptsIpv6Only) {
    TestSupport::LogCapture log;
    auto recorder = std::make_shared<Recorder>();
    TcpServer server(nullptr);
    server.SetListener(recorder);
    server.SetConnectionListener(recorder);
    ASSERT_TRUE(server.Start(0, false));
    const std::uint16_t port = server.Port();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(server.IsRunning());
    EXPECT_EQ(log.Count("[Pondrell Screen][Network] tcp server start requested port=0"), 1u);
    EXPECT_EQ(log.Count("[Pondrell Screen][Network] tcp server listening endpoint=[::]:" + std::to_string(port)), 1u);

    RawSocket v4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(v4.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    RawSocket peer = Testing::ConnectRaw(port);
    ASSERT_GE(peer.get(), 0);
    // "accepted" is the later of the two events, so once it is there "connected" has been recorded
    // too and the exact count below does not race with the accept thread.
    ASSERT_TRUE(recorder->WaitFor("accepted"));
    const auto events = recorder->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, "connected");
    EXPECT_EQ(events[1].what, "accepted");
    EXPECT_EQ(events[0].connection, events[1].connection);
    EXPECT_EQ(events[0].thread, events[1].thread);  // both on the accept thread
    EXPECT_NE(events[0].thread, std::this_thread::get_id());
    auto accepted = recorder->Accepted();
    EXPECT_EQ(accepted->RemoteHost(), "::1");
    EXPECT_NE(accepted->RemotePort(), 0);
    EXPECT_TRUE(accepted->IsConnected());
}

// The holder keeps its port for the whole test, so both blocks below meet the same conflict and
// differ just in the second argument of Start.
TEST(TcpServer, TakenPortFailsOrFallsBackToADynamicPort) {
    TcpServer holder(nullptr);
    ASSERT_TRUE(holder.Start(0, false));
    const std::uint16_t taken = holder.Port();
    // The expected text is taken from strerror, so it follows the wording of the C library in use.
    const std::string inUse = std::strerror(EADDRINUSE);

    {
        TestSupport::LogCapture log;
        auto recorder = std::make_shared<Recorder>();
        TcpServer server(nullptr);
        server.SetListener(recorder);
        // With false the conflict is final: Start fails, the listener gets one error, and the port
        // stays 0.
        EXPECT_FALSE(server.Start(taken, false));
        EXPECT_EQ(recorder->What(),
                  std::vector<std::string>{"server error: Failed to bind exclusive IPv6 TCP server: " + inUse});
        EXPECT_EQ(log.Count("tcp server error message=\"Failed to bind exclusive IPv6 TCP server: " + inUse + "\""), 1u);
        EXPECT_EQ(server.Port(), 0);
        EXPECT_FALSE(server.IsRunning());
    }
    {
        TestSupport::LogCapture log;
        auto recorder = std::make_shared<Recorder>();
        TcpServer server(nullptr);
        server.SetListener(recorder);
        // With true the same conflict ends in success on another port. It is logged, but the
        // listener hears of no error.
        ASSERT_TRUE(server.Start(taken, true));
        EXPECT_NE(server.Port(), 0);
        EXPECT_NE(server.Port(), taken);
        EXPECT_EQ(log.Count("[Pondrell Screen][Network] tcp server port " + std::to_string(taken) +
                            " is already in use; selecting a dynamic port"),
                  1u);
        EXPECT_TRUE(recorder->Events().empty());
        RawSocket peer = Testing::ConnectRaw(server.Port());
        EXPECT_GE(peer.get(), 0);
    }
}

TEST(TcpServer, StopWhileAcceptingIsPromptAndLogsOnce) {
    TestSupport::LogCapture log;
    TcpServer server(nullptr);
    ASSERT_TRUE(server.Start(0, false));
    // Without this wait Stop could run before the accept thread does, and the test would not cover
    // stopping a thread that is accepting.
    ASSERT_TRUE(log.WaitFor("tcp accept thread started"));
    const std::uint16_t port = server.Port();

    server.Stop();
    EXPECT_EQ(server.Port(), 0);
    EXPECT_FALSE(server.IsRunning());
    // The last two lines must be in this order: the accept thread ends before the server calls
    // itself stopped. The size check comes first because size() - 2 is unsigned and would wrap on
    // a shorter list.
    const auto stopped = log.Matching("tcp ");
    ASSERT_GE(stopped.size(), 2u);
    EXPECT_EQ(stopped[stopped.size() - 2], "[Pondrell Screen][Network] tcp accept thread stopped");
    EXPECT_EQ(stopped.back(), "[Pondrell Screen][Network] tcp server stopped");
    // The port was saved before Stop, since Port() gives 0 afterwards.
    EXPECT_LT(Testing::ConnectRaw(port).get(), 0);

    // Stopping again adds no second log line.
    server.Stop();
    EXPECT_EQ(log.Count("tcp server stopped"), 1u);
}

TEST(TcpServer, StartWhileListeningStopsTheOldSocketFirst) {
    TestSupport::LogCapture log;
    TcpServer server(nullptr);
    ASSERT_TRUE(server.Start(0, false));
    ASSERT_TRUE(server.Start(0, false));
    // One line of each kind belongs to the first listener, as the second is still running. Both
    // starts ask for port 0, so the port is read anew below.
    EXPECT_EQ(log.Count("tcp server stopped"), 1u);
    EXPECT_EQ(log.Count("tcp accept thread stopped"), 1u);
    EXPECT_TRUE(server.IsRunning());
    RawSocket peer = Testing::ConnectRaw(server.Port());
    EXPECT_GE(peer.get(), 0);
}

TEST(TcpServer, ConnectionsOutliveTheServer) {
    auto recorder = std::make_shared<Recorder>();
    TcpServer server(nullptr);
    server.SetListener(recorder);
    server.SetConnectionListener(recorder);
    ASSERT_TRUE(server.Start(0, false));
    RawSocket peer = Testing::ConnectRaw(server.Port());
    ASSERT_TRUE(recorder->WaitFor("accepted"));
    server.Stop();
    auto accepted = recorder->Accepted();
    EXPECT_TRUE(accepted->IsConnected());
    // A length of 8 is a bare header without payload. It is written after Stop, so its arrival
    // shows that the accepted connection still reads on its own and not through the server.
    ASSERT_TRUE(Testing::WriteAll(peer.get(), Testing::Frame(8, 0x53435243)));
    EXPECT_TRUE(recorder->WaitFor("packet"));
}

}  // namespace
}  // namespace Network
