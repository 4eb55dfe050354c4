/*
 * Drives the display-control client against a scripted server on a Unix socket and checks both the
 * returned codes and the frames that arrived. The client connects at the first call that needs the
 * server, sends a hello, then keeps the connection and at most one session token between calls. An
 * error status on opening keeps the connection, while a transport failure or a failed close drops
 * it, and the next open connects again. The last test puts a listener of another user on the
 * socket, which the client must refuse before writing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <csignal>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

#include "Common/DisplayControlRpc.h"
#include "Common/UniqueFd.h"
#include "DisplayControl/DisplayControl.h"
#include "Support/Display/FakeDisplayControlServer.h"
#include "Support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using DisplayControl::DisplayMode;
using DisplayControl::IDisplayControl;
using TestSupport::FakeDisplayControlServer;
namespace Rpc = DisplayControlRpc;

class DisplayControlClient : public testing::Test {
protected:

    std::unique_ptr<IDisplayControl> MakeClient(std::chrono::milliseconds timeout = 10s) {
        return DisplayControl::CreateClient(path_, true, timeout);
    }

    // The requests the server received, hellos left out.
    static std::vector<Rpc::Request> Requests(const FakeDisplayControlServer& server) {
        // Frames are grouped by connection number, and the first of each connection is checked as
        // the hello and left out. The request counts in the tests therefore cover calls only, even
        // after a reconnect.
        std::vector<Rpc::Request> requests;
        std::vector<int> greeted;
        for (const auto& frame : server.Frames()) {
            if (std::find(greeted.begin(), greeted.end(), frame.connection) == greeted.end()) {
                greeted.push_back(frame.connection);
                EXPECT_EQ(Rpc::DecodeHello(frame.body), 0u) << "the first frame of a connection is the hello";
                continue;
            }
            Rpc::Request request;
            EXPECT_EQ(Rpc::DecodeRequest(frame.body, request), 0u);
            requests.push_back(request);
        }
        return requests;
    }

    TestSupport::TempFolder folder_{"pondrell-display-control"};
    // Must follow folder_, whose path it uses. Servers and clients of one test meet at this path.
    std::string path_ = (folder_ / "helper.sock").string();
};

const DisplayMode kMode{1920, 1080, 60};

TEST_F(DisplayControlClient, InvalidModesAreRefusedBeforeAnyConnection) {
    // The server is already listening, so the refusals below cannot come from a missing one. The
    // single connection counted later shows that neither they nor the Disable with nothing open
    // had connected.
    FakeDisplayControlServer server(path_);
    auto client = MakeClient();
    EXPECT_EQ(client->Enable({1921, 1080, 60}), 87u);
    EXPECT_EQ(client->Enable({1920, 1080, 59}), 87u);
    EXPECT_EQ(client->Disable(), 0u);

    ASSERT_EQ(client->Enable(kMode), 0u);
    EXPECT_EQ(server.Connections(), 1);
    const auto requests = Requests(server);
    ASSERT_EQ(requests.size(), 1u) << "only the valid mode reached the server";
    EXPECT_EQ(requests[0].opnum, Rpc::Opnum::OpenDisplaySessionWithMode);
    EXPECT_EQ(requests[0].mode, kMode);
}

TEST_F(DisplayControlClient, SameModeAgainIsAnsweredLocallyAnotherModeIsBusy) {
    FakeDisplayControlServer server(path_);
    auto client = MakeClient();
    ASSERT_EQ(client->Enable(kMode), 0u);
    EXPECT_EQ(client->Enable(kMode), 0u);
    EXPECT_EQ(client->Enable({2560, 1440, 60}), 170u);
    // Just the first open was sent, so both the repeated success and the busy code came from the
    // client itself.
    EXPECT_EQ(Requests(server).size(), 1u);
}

TEST_F(DisplayControlClient, DisableClosesTheSessionWithItsToken) {
    FakeDisplayControlServer server(path_);
    auto client = MakeClient();
    ASSERT_EQ(client->Enable(kMode), 0u);
    // The fake answers 5 to a token it did not hand out on this connection.
    EXPECT_EQ(client->Disable(), 0u);
    EXPECT_EQ(client->Disable(), 0u) << "nothing held, no call";
    ASSERT_EQ(client->Enable({1280, 720, 60}), 0u) << "after Disable another mode is allowed";

    const auto requests = Requests(server);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].opnum, Rpc::Opnum::CloseDisplaySession);
    EXPECT_NE(requests[1].session, 0u);
    EXPECT_EQ(requests[2].mode, (DisplayMode{1280, 720, 60}));
    EXPECT_EQ(server.Connections(), 1) << "the connection is kept between calls";
    // A session closed by request must not be counted as run down when its connection ends.
    EXPECT_EQ(server.Rundowns(), 0);
}

TEST_F(DisplayControlClient, FailedCloseDropsTokenAndConnectionSoTheServerRunsTheSessionDown) {
    FakeDisplayControlServer server(path_);
    auto client = MakeClient();
    ASSERT_EQ(client->Enable(kMode), 0u);
    // The first argument names the operation: 1 is the close here, and 2 in the tests below is the
    // open with a mode.
    server.SetStatus(1, 1168);
    EXPECT_EQ(client->Disable(), 1168u);
    // Dropping the connection is what makes the server clean up a session whose close it refused.
    // The server notices this on its own time, hence the wait.
    EXPECT_TRUE(server.WaitForRundowns(1, 5s));
    EXPECT_EQ(client->Disable(), 0u) << "the token was dropped";

    ASSERT_EQ(client->Enable(kMode), 0u);
    EXPECT_EQ(server.Connections(), 2) << "a new connection after the dropped one";
}

TEST_F(DisplayControlClient, ServerStatusComesBackAsItIsAndTheConnectionIsReused) {
    FakeDisplayControlServer server(path_);
    auto client = MakeClient();
    // An error status is a complete answer, so the connection is still in step and can carry the
    // next call. The two requests counted at the end are the two opens; the Disable between them
    // sent nothing.
    server.SetStatus(2, 1168);
    EXPECT_EQ(client->Enable(kMode), 1168u);
    EXPECT_EQ(client->Disable(), 0u) << "no session after a failed open";
    server.SetStatus(2, 0);
    EXPECT_EQ(client->Enable(kMode), 0u);
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(Requests(server).size(), 2u);
}

TEST_F(DisplayControlClient, NoServerIsUnavailableUntilOneListens) {
    auto client = MakeClient();
    // The failed attempt leaves nothing behind, so the same client succeeds as soon as a server
    // listens.
    EXPECT_EQ(client->Enable(kMode), 1722u);
    FakeDisplayControlServer server(path_);
    EXPECT_EQ(client->Enable(kMode), 0u);
}

TEST_F(DisplayControlClient, ReconnectsWhenTheServerClosedTheConnectionBetweenCalls) {
    auto client = MakeClient();
    {
        // This server goes away at the end of the block while the client still holds its
        // connection. The session is closed first, so only the connection is lost.
        FakeDisplayControlServer first(path_);
        ASSERT_EQ(client->Enable(kMode), 0u);
        ASSERT_EQ(client->Disable(), 0u);
    }
    FakeDisplayControlServer second(path_);
    // Has to succeed at the first try: the client must notice the dead connection and make a new
    // one within this call.
    EXPECT_EQ(client->Enable(kMode), 0u);
    EXPECT_EQ(second.Connections(), 1);
}

struct TransportFailure {
    const char* name;
    FakeDisplayControlServer::Behaviour behaviour;
    std::uint32_t status;
    std::chrono::milliseconds callTimeout;  // short only where the time-out is the point
};

class DisplayControlClientTransport : public DisplayControlClient,
                                      public testing::WithParamInterface<TransportFailure> {};

// Each failure leaves the stream in an unknown state. If the connection were kept after a
// time-out, a late reply could be taken for the answer to the next call.
TEST_P(DisplayControlClientTransport, FailureGivesItsCodeAndTheNextCallConnectsAgain) {
    FakeDisplayControlServer server(path_);
    auto client = MakeClient(GetParam().callTimeout);
    server.SetBehaviour(GetParam().behaviour);
    EXPECT_EQ(client->Enable(kMode), GetParam().status);
    EXPECT_EQ(client->Disable(), 0u) << "no session after a failed open";

    server.SetBehaviour(FakeDisplayControlServer::Behaviour::Answer);
    EXPECT_EQ(client->Enable(kMode), 0u);
    EXPECT_EQ(server.Connections(), 2) << "the failed connection was closed";
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Failures, DisplayControlClientTransport,
    testing::Values(TransportFailure{"NeverAnswers", FakeDisplayControlServer::Behaviour::NeverAnswer, 1818, 2s},
                    TransportFailure{"ClosesMidCall", FakeDisplayControlServer::Behaviour::CloseMidCall, 1726, 10s},
                    TransportFailure{"MalformedReply", FakeDisplayControlServer::Behaviour::Malformed, 1728, 10s}),
    [](const testing::TestParamInfo<TransportFailure>& param) { return param.param.name; });

TEST_F(DisplayControlClient, DestroyingAClientThatHoldsASessionClosesIt) {
    FakeDisplayControlServer server(path_);
    auto client = MakeClient();
    ASSERT_EQ(client->Enable(kMode), 0u);
    // The destructor has to send the close before it hangs up; otherwise the server would see a
    // lost client and run the session down.
    client.reset();

    const auto requests = Requests(server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].opnum, Rpc::Opnum::CloseDisplaySession);
    // Expects nothing to happen, so a passing test spends the whole 200 ms here.
    EXPECT_FALSE(server.WaitForRundowns(1, 200ms)) << "closed, not run down";
}

// A socket bound by the test and listened on by a child that became `uid` first: the
// kernel reports the listener's credentials to the client. The child reports how many
// bytes the client sent before it hung up.
class ForeignServer {
public:
    ForeignServer(const std::string& path, uid_t uid) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        Tools::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Bound before the fork by the test process, so the other user needs no right to create
        // files in the temporary folder.
        EXPECT_EQ(::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        report_.Reset(fds[0]);
        // The parent's copy of the write end closes when the constructor returns. After that a
        // child that dies early ends the pipe, and Report comes back empty at once instead of
        // waiting out its time.
        Tools::UniqueFd reportWrite(fds[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            RunChild(socket.Get(), reportWrite.Get(), uid);
        }
        // Waits until the child listens. A client that connected earlier would be turned away for
        // lack of a listener, not because of the user.
        EXPECT_EQ(Report(), std::optional<long>(kListening));
    }
    ~ForeignServer() {
        // After a failed fork pid_ is -1, and kill with -1 would signal every process it may
        // reach.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Bytes received, or empty when the child did not report within the time-out.
    std::optional<long> BytesReceived() { return Report(); }

private:
    // Negative, so it cannot be confused with a byte count on the same pipe.
    static constexpr long kListening = -1;

    std::optional<long> Report() {
        pollfd entry{report_.Get(), POLLIN, 0};
        long count = -1;
        // The pipe delivers the reports in order: first the listening mark, then the count. End of
        // file gives a short read and so an empty result.
        if (::poll(&entry, 1, 5000) != 1 || ::read(report_.Get(), &count, sizeof count) != sizeof count) {
            return std::nullopt;
        }
        return count;
    }

    // Only system calls from here on: the test process may have other threads.
    [[noreturn]] static void RunChild(int socket, int report, uid_t uid) {
        // The group is changed first, because a process that has given up root may no longer
        // change it. Listening comes last, as the kernel records the listener's credentials at
        // that moment.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0 || ::listen(socket, 1) != 0) {
            ::_exit(1);
        }
        const long listening = kListening;
        (void)!::write(report, &listening, sizeof listening);
        pollfd entry{socket, POLLIN, 0};
        long count = 0;
        if (::poll(&entry, 1, 5000) == 1) {
            const int connection = ::accept(socket, nullptr, nullptr);
            char buffer[256];
            entry = {connection, POLLIN, 0};
            // Ends when the client hangs up or after two quiet seconds, so a client that stays
            // connected cannot keep the child from reporting.
            while (::poll(&entry, 1, 2000) == 1) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                count += got;
            }
        }
        (void)!::write(report, &count, sizeof count);
        ::_exit(0);
    }

    Tools::UniqueFd report_;
    pid_t pid_ = -1;
};

TEST_F(DisplayControlClient, ServerThatIsNotRootIsRefusedBeforeTheHello) {
    // Without root the child could not change its user and would exit before listening.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a server as another user";
    }
    ForeignServer server(path_, 65534);
    auto client = MakeClient();
    EXPECT_EQ(client->Enable(kMode), 5u);
    // The count arrives only after the client has hung up, so the refusal must close the
    // connection too, with not one byte written.
    EXPECT_EQ(server.BytesReceived(), std::optional<long>(0)) << "no hello was sent";
}

}  // namespace
