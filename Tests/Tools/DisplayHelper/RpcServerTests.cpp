/*
 * Tests the helper's server over a real local socket, with a fake device that records the calls
 * made to it. RunningServer runs the server on a thread and stops it through an eventfd; a test
 * must see `ready` before it connects. Callers are either child processes driven by text commands
 * or RawConnection objects that send frames from the test process itself. The server accepts a
 * caller by the path of its executable, so tests with child processes pass clientPath_ and tests
 * whose raw connections must be accepted pass OwnExecutable().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "Common/DisplayControlRpc.h"
#include "Common/FrameIo.h"
#include "Common/LocalSocket.h"
#include "DisplayHelper/RpcServer.h"
#include "FakeVddDevice.h"
#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
namespace Rpc = DisplayControlRpc;
using namespace std::chrono_literals;

std::string OwnExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

// The helper's server on a thread of the test, serving a socket in a test folder.
class RunningServer {
public:
    RunningServer(const std::string& endpoint, const std::string& expectedClientPath, FakeVddDevice& device,
                  DisplayHelper::RpcServerOptions options = {})
        : stop_(::eventfd(0, EFD_CLOEXEC)), ready_(::eventfd(0, EFD_CLOEXEC)) {
        // The strings and options are captured by copy, because the thread outlives the
        // constructor's parameters. The device is captured by reference and must outlive this
        // object.
        thread_ = std::thread([=, this, &device] {
            result_ = DisplayHelper::RunRpcServer(stop_.Get(), ready_.Get(), endpoint, expectedClientPath, device,
                                                  options);
        });
        pollfd entry{ready_.Get(), POLLIN, 0};
        // Stays false after 10 seconds without the signal. The destructor still stops and joins
        // the thread when a test gives up at that point.
        ready = ::poll(&entry, 1, 10000) == 1;
    }
    ~RunningServer() { Stop(); }

    // Can be called again, as the destructor does after a test's own call: the thread is then no
    // longer joinable and the stored result is returned. The join comes before result_ is read,
    // since the server's thread writes it.
    std::uint32_t Stop() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_.Get(), &one, sizeof one);
            thread_.join();
        }
        return result_;
    }

    bool ready = false;

private:
    Tools::UniqueFd stop_;
    Tools::UniqueFd ready_;
    // Holds this value until RunRpcServer has returned, so it cannot pass for a result the tests
    // expect.
    std::uint32_t result_ = 0xFFFFFFFF;
    std::thread thread_;
};

// A raw connection for frames no real client sends.
class RawConnection {
public:
    explicit RawConnection(const std::string& path) : fd_(Tools::ConnectLocalSocket(path)) {}
    bool Connected() const { return fd_.Valid(); }

    // The reply to one frame, or empty when none arrives within the time-out.
    std::optional<Rpc::Reply> Call(const std::vector<std::uint8_t>& frame, std::chrono::milliseconds timeout = 5s) {
        // Sending has its own limit of 5 seconds; `timeout` covers only the wait for the reply.
        if (Rpc::WriteFrame(fd_.Get(), frame, std::chrono::steady_clock::now() + 5s) != Rpc::IoResult::Ok) {
            return std::nullopt;
        }
        return Receive(timeout);
    }
    // Empty also when the connection was closed or the reply cannot be decoded, so callers cannot
    // tell these cases from a time-out.
    std::optional<Rpc::Reply> Receive(std::chrono::milliseconds timeout) {
        std::vector<std::uint8_t> body;
        Rpc::Reply reply;
        if (Rpc::ReadFrame(fd_.Get(), body, std::chrono::steady_clock::now() + timeout) != Rpc::IoResult::Ok ||
            Rpc::DecodeReply(body, reply) != 0) {
            return std::nullopt;
        }
        return reply;
    }
    std::optional<Rpc::Reply> Hello(std::chrono::milliseconds timeout = 5s) {
        return Call(Rpc::EncodeHello({}), timeout);
    }
    // True when the helper closed the connection.
    bool Closed() {
        // A waiting reply or 5 seconds of silence gives false, so read any expected reply before
        // calling this.
        std::vector<std::uint8_t> body;
        return Rpc::ReadFrame(fd_.Get(), body, std::chrono::steady_clock::now() + 5s) == Rpc::IoResult::Closed;
    }
    void Close() { fd_.Reset(); }

private:
    Tools::UniqueFd fd_;
};

// A missing reply becomes a value no test expects, so the comparison fails without reading an
// empty optional.
std::uint32_t StatusOf(const std::optional<Rpc::Reply>& reply) { return reply ? reply->status : 0xFFFFFFFF; }

// Gives each test its own folder, socket path, client copies and fake device. The device belongs
// to the fixture and the server is a local of the test body, so the server's thread has ended
// before the device goes away.
class DisplayHelperServer : public testing::Test {
protected:
    void SetUp() override {
        // Open to all: a client running as another user must reach its program.
        fs::permissions(root_, fs::perms(0755));
        // Only bin and elsewhere are made here; the run folder is left to the server.
        endpoint_ = (root_ / "run" / "helper.sock").string();
        fs::create_directory(root_ / "bin");
        fs::create_directory(root_ / "elsewhere");
        clientPath_ = (root_ / "bin" / "PondrellScreen").string();
        // Both copies have the same content and file name, so only the folder can make the server
        // treat them differently.
        fs::copy_file(DISPLAY_CONTROL_TEST_CLIENT, clientPath_);
        fs::copy_file(DISPLAY_CONTROL_TEST_CLIENT, root_ / "elsewhere" / "PondrellScreen");
    }
    // A client process; `program` defaults to the allowed copy.
    std::unique_ptr<TestSupport::ChildProcess> StartClient(const std::string& program = {},
                                                           const std::string& uid = {}) {
        // The user id is an optional third argument: StartClient({}, "65534") runs the allowed
        // copy with the endpoint and 65534. Without it the client gets two arguments.
        std::vector<std::string> argv = {program.empty() ? clientPath_ : program, endpoint_};
        if (!uid.empty()) {
            argv.push_back(uid);
        }
        return std::make_unique<TestSupport::ChildProcess>(argv);
    }

    // An allowed client that opened a session.
    std::unique_ptr<TestSupport::ChildProcess> ClientWithSession() {
        auto client = StartClient();
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The device
        // stays on when this returns.
        EXPECT_EQ(Ask(*client, "enable 1920 1080 60"), "0");
        return client;
    }

    // Polls for up to 10 seconds (500 times 20 ms), since the server notices a lost connection on
    // its own thread some time after the client has gone.
    bool WaitUntilDeviceOff() const {
        for (int i = 0; i < 500 && device_.Enabled(); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        return !device_.Enabled();
    }

    // One command line out, one answer line back, with the status as decimal text. The fallback
    // text equals no status, so a silent client fails the comparison.
    static std::string Ask(TestSupport::ChildProcess& client, const std::string& command) {
        client.Write(command + "\n");
        return client.ReadLine(15s).value_or("(no answer)");
    }

    TestSupport::TempFolder folder_{"pondrell-helper"};
    // Refers into folder_, which must therefore stay declared before it.
    const fs::path& root_ = folder_.Path();
    std::string endpoint_;
    std::string clientPath_;
    FakeVddDevice device_;
};

TEST_F(DisplayHelperServer, AllowedClientHoldsOneSessionAtATime) {
    RunningServer server(endpoint_, clientPath_, device_);
    ASSERT_TRUE(server.ready);
    auto first = StartClient();
    auto second = StartClient();
    EXPECT_EQ(Ask(*first, "enable 2560 1440 60"), "0");
    EXPECT_TRUE(device_.Enabled());
    EXPECT_EQ(Ask(*second, "enable 2560 1440 60"), "170");
    // Succeeds without touching the device or the first client's session; the list of calls below
    // has no entry for it, nor for the refused enable.
    EXPECT_EQ(Ask(*second, "disable"), "0") << "the second client holds nothing";
    EXPECT_TRUE(device_.Enabled());
    EXPECT_EQ(Ask(*first, "disable"), "0");
    EXPECT_FALSE(device_.Enabled());
    EXPECT_EQ(Ask(*second, "enable 1920 1080 60"), "0") << "free again once closed";
    EXPECT_THAT(device_.Calls(), testing::ElementsAre("prepare 2560x1440@60", "enable", "disable",
                                                      "prepare 1920x1080@60", "enable"));
    // The second client still has its session open here, so the stop itself has to end it.
    EXPECT_EQ(server.Stop(), 0u);
    EXPECT_FALSE(device_.Enabled()) << "the stop switched the device off";
}

TEST_F(DisplayHelperServer, OtherCallersAreRefusedBeforeAnyProcedure) {
    RunningServer server(endpoint_, clientPath_, device_);
    ASSERT_TRUE(server.ready);
    {
        auto elsewhere = StartClient((root_ / "elsewhere" / "PondrellScreen").string());
        EXPECT_EQ(Ask(*elsewhere, "enable 1920 1080 60"), "5") << "the same program in another folder";
    }
    {
        auto nobody = StartClient({}, "65534");
        EXPECT_EQ(Ask(*nobody, "enable 1920 1080 60"), "5") << "a system account";
    }
    {
        // Adds write permission for the group. It is set before the client starts and taken back
        // only after the answer, so the check meets the changed mode; the last client below needs
        // the old mode again.
        fs::permissions(clientPath_, fs::perms(0775));
        auto writable = StartClient();
        EXPECT_EQ(Ask(*writable, "enable 1920 1080 60"), "5") << "a client others may replace";
        fs::permissions(clientPath_, fs::perms(0755));
    }
    EXPECT_TRUE(device_.Calls().empty());
    auto allowed = StartClient();
    EXPECT_EQ(Ask(*allowed, "enable 1920 1080 60"), "0") << "and the helper still serves";
}

TEST_F(DisplayHelperServer, KilledClientsSessionEndsWithTheDeviceOff) {
    RunningServer server(endpoint_, clientPath_, device_);
    ASSERT_TRUE(server.ready);
    // The client dies without sending "disable", so the closed connection is all that tells the
    // server.
    ClientWithSession()->Kill();
    // Wait before the next client asks: while the old session lasts, it could be answered 170.
    EXPECT_TRUE(WaitUntilDeviceOff());
    auto next = StartClient();
    EXPECT_EQ(Ask(*next, "enable 1920 1080 60"), "0") << "the killed client's session is gone";
}

TEST_F(DisplayHelperServer, StopReportsAFailedSwitchOff) {
    RunningServer server(endpoint_, clientPath_, device_);
    ASSERT_TRUE(server.ready);
    auto client = ClientWithSession();
    // Set after the session has opened, so that only the switch-off at the stop meets the 31. The
    // client stays alive until then to keep its session open.
    device_.SetResults(0, 0, 31);
    EXPECT_EQ(server.Stop(), 31u);
    EXPECT_FALSE(fs::exists(endpoint_)) << "the socket is removed";
}

TEST_F(DisplayHelperServer, MalformedFramesAreRefusedAndTheHelperKeepsServing) {
    RunningServer server(endpoint_, OwnExecutable(), device_);
    ASSERT_TRUE(server.ready);
    {
        RawConnection wrongInterface(endpoint_);
        Rpc::Hello hello;
        // Flips one bit of the identifier and leaves the rest of the hello well formed, so the
        // identifier is the only reason to refuse.
        hello.interfaceId[0] ^= 1;
        EXPECT_EQ(StatusOf(wrongInterface.Call(Rpc::EncodeHello(hello))), 1717u);
        EXPECT_TRUE(wrongInterface.Closed());
    }
    {
        RawConnection connection(endpoint_);
        ASSERT_EQ(StatusOf(connection.Hello()), 0u);
        // Width 1921 is refused with 87, but the connection stays open: the next calls use it
        // again.
        EXPECT_EQ(StatusOf(connection.Call(Rpc::EncodeRequest({Rpc::Opnum::OpenDisplaySessionWithMode, {1921, 1080, 60}, 0}))),
                  87u);
        // The first four bytes are the body's length, lowest byte first, and the other four are
        // the body.
        EXPECT_EQ(StatusOf(connection.Call({4, 0, 0, 0, 3, 0, 0, 0})), 1745u) << "opnum 3";
        const auto opened = connection.Call(Rpc::EncodeRequest({Rpc::Opnum::OpenDisplaySession, {}, 0}));
        ASSERT_EQ(StatusOf(opened), 0u);
        EXPECT_NE(opened->session, 0u);
        // The open without a mode prepared 1920x1080@60. The two refused requests before it left
        // no trace on the device.
        EXPECT_THAT(device_.Calls(), testing::ElementsAre("prepare 1920x1080@60", "enable"));

        std::vector<std::uint8_t> oversize = {0x01, 0x04, 0x00, 0x00};  // length 1025
        // The body is sent in full, 1029 bytes with the prefix, so the frame is complete and only
        // its length is at fault. Unlike the refusals above, this one ends the connection.
        oversize.resize(4 + 1025);
        EXPECT_EQ(StatusOf(connection.Call(oversize)), 1728u);
        EXPECT_TRUE(connection.Closed());
    }
    EXPECT_TRUE(WaitUntilDeviceOff()) << "the closed connection's session was run down";
    RawConnection again(endpoint_);
    EXPECT_EQ(StatusOf(again.Hello()), 0u);
}

// Clients keep their connection after their session closed. Two users fill their share of
// the serving threads: the last free one is left for a third user's Extend. Once eight are
// served, a ninth waits until one of them closes.
TEST_F(DisplayHelperServer, TwoUsersLeaveAThreadForAThirdAndANinthWaits) {
    RunningServer server(endpoint_, clientPath_, device_);
    ASSERT_TRUE(server.ready);
    std::vector<std::unique_ptr<TestSupport::ChildProcess>> served;
    std::vector<std::string> answers;
    // The empty id stands for the test's own user, who gets four threads. User 1000 gets three,
    // which makes seven; the eighth client is refused although its user holds fewer than four.
    for (const std::string uid : {"", "", "", "", "1000", "1000", "1000", "1000"}) {
        auto client = StartClient({}, uid);
        answers.push_back(Ask(*client, "enable 1920 1080 60"));
        if (answers.back() == "0") {
            // Closes the session but not the connection. With the session left open the next
            // client would get 170, and without the entry in `served` the client would end and
            // free its thread.
            EXPECT_EQ(Ask(*client, "disable"), "0");
            served.push_back(std::move(client));
        }
    }
    EXPECT_THAT(answers, testing::ElementsAre("0", "0", "0", "0", "0", "0", "0", "1723"))
        << "the second user may not take the last free thread";
    auto third = StartClient({}, "1001");
    EXPECT_EQ(Ask(*third, "enable 2560 1440 60"), "0") << "a third user's Extend";
    EXPECT_TRUE(device_.Enabled());
    EXPECT_EQ(Ask(*third, "disable"), "0");

    auto ninth = StartClient({}, "1002");
    // Only writes, because no answer is due yet. The same command stays pending and is answered
    // after the kill below, without being sent again.
    ninth->Write("enable 1920 1080 60\n");
    EXPECT_EQ(ninth->ReadLine(300ms), std::nullopt) << "not served while eight are";
    served.front()->Kill();
    EXPECT_EQ(ninth->ReadLine(15s).value_or("(no answer)"), "0") << "served once a thread is free";
}

// Callers the check refuses are answered 5 from the accepting thread: however many wait,
// none of them takes a serving thread from the allowed client.
TEST_F(DisplayHelperServer, RefusedCallersNeverHoldAServingThread) {
    DisplayHelper::RpcServerOptions options;
    // Shared and atomic: the options are copied into the server, and its thread counts while the
    // test reads.
    auto started = std::make_shared<std::atomic<int>>(0);
    options.startThread = [started](std::function<void()> body) {
        ++*started;
        return std::thread(std::move(body));
    };
    RunningServer server(endpoint_, clientPath_, device_, options);
    ASSERT_TRUE(server.ready);
    // This test program is not the allowed client.
    std::vector<std::unique_ptr<RawConnection>> silent;
    // As many silent callers as there are serving threads. If each took one, the allowed client
    // below would find none free.
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<RawConnection>(endpoint_));
        ASSERT_TRUE(silent.back()->Connected());
    }
    RawConnection greeted(endpoint_);
    EXPECT_EQ(StatusOf(greeted.Hello()), 5u);
    auto elsewhere = StartClient((root_ / "elsewhere" / "PondrellScreen").string());
    EXPECT_EQ(Ask(*elsewhere, "enable 1920 1080 60"), "5");
    auto nobody = StartClient({}, "65534");
    EXPECT_EQ(Ask(*nobody, "enable 1920 1080 60"), "5");
    // Checked before the allowed client starts, so any count here would come from a refused
    // caller.
    EXPECT_EQ(started->load(), 0) << "no refused caller got a serving thread";

    auto allowed = StartClient();
    EXPECT_EQ(Ask(*allowed, "enable 1920 1080 60"), "0");
    EXPECT_EQ(started->load(), 1);
    EXPECT_EQ(Ask(*allowed, "disable"), "0");
}

// A user with the allowed client holds idle connections (each client keeps its connection
// after its session closes); another user's Extend is still served.
TEST_F(DisplayHelperServer, OneUsersIdleConnectionsLeaveThreadsForAnother) {
    RunningServer server(endpoint_, clientPath_, device_);
    ASSERT_TRUE(server.ready);
    std::vector<std::unique_ptr<TestSupport::ChildProcess>> holders;
    std::vector<std::string> answers;
    for (int i = 0; i < 8; ++i) {
        // Refused clients are kept as well. The four served ones must stay connected until the
        // other user asks, or the test would not show that threads are left over.
        holders.push_back(StartClient());
        answers.push_back(Ask(*holders.back(), "enable 1920 1080 60"));
        if (answers.back() == "0") {
            EXPECT_EQ(Ask(*holders.back(), "disable"), "0");
        }
    }
    EXPECT_THAT(answers, testing::ElementsAre("0", "0", "0", "0", "1723", "1723", "1723", "1723"))
        << "one user holds at most half of the threads";
    auto other = StartClient({}, "1000");
    EXPECT_EQ(Ask(*other, "enable 2560 1440 60"), "0") << "another user's Extend";
    EXPECT_TRUE(device_.Enabled());
    EXPECT_EQ(Ask(*other, "disable"), "0");
}

// A connection without a session is closed once it has been silent for the idle time-out;
// one that holds a session is not.
TEST_F(DisplayHelperServer, IdleConnectionWithoutASessionIsClosed) {
    DisplayHelper::RpcServerOptions options;
    options.idleTimeout = 200ms;
    RunningServer server(endpoint_, OwnExecutable(), device_, options);
    ASSERT_TRUE(server.ready);
    RawConnection silent(endpoint_);
    ASSERT_TRUE(silent.Connected());
    RawConnection greeted(endpoint_);
    ASSERT_EQ(StatusOf(greeted.Hello()), 0u);
    RawConnection holder(endpoint_);
    ASSERT_EQ(StatusOf(holder.Hello()), 0u);
    const auto opened = holder.Call(Rpc::EncodeRequest({Rpc::Opnum::OpenDisplaySession, {}, 0}));
    ASSERT_EQ(StatusOf(opened), 0u);
    // Connects after the holder opened its session. Once this connection has timed out, the holder
    // has been silent for longer than the 200 ms too, so its survival is due to the session and
    // not to a younger timer.
    RawConnection later(endpoint_);
    ASSERT_EQ(StatusOf(later.Hello()), 0u);
    EXPECT_TRUE(silent.Closed()) << "no hello";
    EXPECT_TRUE(greeted.Closed()) << "no call after the hello";
    EXPECT_TRUE(later.Closed());
    EXPECT_TRUE(device_.Enabled());
    EXPECT_EQ(StatusOf(holder.Call(Rpc::EncodeRequest({Rpc::Opnum::CloseDisplaySession, {}, opened->session}))), 0u)
        << "the session's connection outlived the idle ones";
    EXPECT_FALSE(device_.Enabled());
}

// A serving thread that cannot start refuses its caller with 1721; the helper goes on.
TEST_F(DisplayHelperServer, ServingThreadThatCannotStartRefusesItsCallerOnly) {
    DisplayHelper::RpcServerOptions options;
    auto failures = std::make_shared<std::atomic<int>>(1);
    options.startThread = [failures](std::function<void()> body) {
        // fetch_sub returns the value before the subtraction: the first call sees 1 and throws,
        // the second sees 0 and starts a thread, and later ones see negative numbers.
        if (failures->fetch_sub(1) > 0) {
            // The same exception type and error code that std::thread reports when the system
            // cannot start a thread.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
    };
    RunningServer server(endpoint_, OwnExecutable(), device_, options);
    ASSERT_TRUE(server.ready);
    RawConnection first(endpoint_);
    EXPECT_EQ(StatusOf(first.Hello()), 1721u);
    EXPECT_TRUE(first.Closed());
    RawConnection second(endpoint_);
    EXPECT_EQ(StatusOf(second.Hello()), 0u);
    EXPECT_EQ(StatusOf(second.Call(Rpc::EncodeRequest({Rpc::Opnum::OpenDisplaySession, {}, 0}))), 0u);
    // Also ends the session the second connection still holds; 0 means the switch-off succeeded.
    EXPECT_EQ(server.Stop(), 0u);
}

TEST(DisplayHelperEndpoint, FolderOthersMayWriteIsRefused) {
    TestSupport::TempFolder temporary("pondrell-helper");
    const fs::path& folder = temporary.Path();
    fs::permissions(folder, fs::perms(0777));
    FakeVddDevice device;
    // Starts at 1, so the stop signal is already given. The server runs on the test's own thread
    // here, and if it did accept the folder it would find the stop set and not block the test.
    const int stop = ::eventfd(1, EFD_CLOEXEC);
    EXPECT_EQ(DisplayHelper::RunRpcServer(stop, -1, (folder / "helper.sock").string(), OwnExecutable(), device), 5u);
    EXPECT_FALSE(fs::exists(folder / "helper.sock"));
    ::close(stop);
}

}  // namespace
