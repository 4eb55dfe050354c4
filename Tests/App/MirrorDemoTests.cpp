// Two real PondrellScreen programs, each in a network namespace of its own with its own host
// name, X server, message bus and tray host: the first mirrors its screen to the second
// through its tray menu, as scripts/run shows it, also when the fifth mirror ends with the
// program; and two that have long been idle mirror at the first click, each way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Net/NetNamespace.h"
#include "TrayMachine.h"

namespace {

using namespace std::chrono_literals;

using Instance = AppTest::TrayMachine;

bool Lists(const std::vector<std::string>& entries, const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// The TCP port the program listens on, from its log; 0 when it has not said.
std::uint16_t ListeningPort(Instance& instance) {
    const std::string line = instance.ProgramLine("network ready listeningPort=");
    const auto at = line.find("listeningPort=");
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(line.substr(at + 14)));
}

// A connection from the host to [address]:port that never sends: a peer's stale connection.
// Closed by its destructor.
class SilentConnection {
public:
    SilentConnection(const TestSupport::NetNamespace& host, const std::string& address, std::uint16_t port) {
        fd_ = host.Run([&] {
            const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 remote{};
            remote.sin6_family = AF_INET6;
            remote.sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &remote.sin6_addr);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        });
    }
    ~SilentConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentConnection(const SilentConnection&) = delete;
    SilentConnection& operator=(const SilentConnection&) = delete;

    bool Connected() const { return fd_ >= 0; }
    // Whether the other end has closed it by now.
    bool Ended() const {
        pollfd waiter{fd_, POLLRDHUP, 0};
        return ::poll(&waiter, 1, 0) == 1;
    }

private:
    int fd_ = -1;
};

TEST(MirrorDemoTest, TheSenderMirrorsThroughItsMenuAndTheFifthMirrorPromptsForFeedback) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::LinkedHosts hosts;
    hosts.a.AddAddress("va", "fd42::10/64");
    hosts.b.AddAddress("vb", "fd42::11/64");
    Instance sender("sender", hosts.a,
                    {.settings = "[Software\\PondrellScreen]\nShowVideoInfo=dword:1\n"
                                 "[Software\\Pondrell\\Pondrell Screen]\nSuccessfulMirrorCount=qword:4\n"});
    Instance receiver("receiver", hosts.b);
    for (Instance* instance : {&sender, &receiver}) {
        ASSERT_TRUE(instance->WaitForProgram("[ShareManager] network status=Ready"));
        // Asking for the menu before the item registered would leave both sides waiting.
        ASSERT_TRUE(instance->WaitForProbe("registered "));
    }
    auto painter = sender.RunOnScreen({LATENCY_PROBE_PROGRAM, "paint"});

    const auto found = std::chrono::steady_clock::now() + 60s;
    while (!Lists(sender.Layout(), "1|Mirror Screen to receiver|1|-1|0")) {
        ASSERT_LT(std::chrono::steady_clock::now(), found) << "the sender's menu never listed the receiver";
        std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(sender.Click("Mirror Screen to receiver").rfind("clicked ", 0), 0u);

    // The receiver's screen shows the sender's time blocks.
    const auto shown = std::chrono::steady_clock::now() + 90s;
    for (;;) {
        auto reader = receiver.RunOnScreen({LATENCY_PROBE_PROGRAM, "read", "--seconds", "1"});
        if (reader->Wait(20s) == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), shown)
            << "no picture of the sender reached the receiver\n" << sender.Tail() << receiver.Tail();
    }

    ASSERT_EQ(sender.Click("Stop Share Screen").rfind("clicked ", 0), 0u);
    EXPECT_TRUE(sender.WaitForProgram("[UI] showing one-time feedback prompt after 5 successful mirrors", 30s));
    EXPECT_TRUE(sender.ProgramSaid("[UI] Mirror requested target=\"receiver\" localSource=1920x1080"));
    EXPECT_TRUE(sender.ProgramSaid("[ShareManager] Mirror sender negotiation started"));
    EXPECT_TRUE(sender.ProgramSaid("[ShareManager] StopShareScreen requested"));

    // The sender's session ends (logind prepares the shutdown, no session manager runs): it
    // takes the Quit path, with the log on disk up to its last line.
    std::string last;
    for (std::string seen = sender.LastLine(); seen != last; seen = sender.LastLine()) {
        last = seen;
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(sender.AskProbe("shutdown", "shutdown sent"));
    EXPECT_EQ(sender.WaitForExit(30s), 0) << sender.Tail();
    EXPECT_NE(sender.LogsOnDisk().find(last), std::string::npos) << last;
    EXPECT_NE(sender.LogsOnDisk().find("[ShareManager] UninitializeNetwork requested"), std::string::npos);

    const std::string answer = receiver.Click("Quit");
    EXPECT_EQ(answer.rfind("clicked ", 0), 0u) << answer;
    EXPECT_EQ(receiver.WaitForExit(30s), 0) << receiver.Tail();
}

// The fifth mirror ends because the sender is told to end (SIGTERM): the program is gone a
// moment later, so the feedback prompt is not marked shown; the next start shows it.
TEST(MirrorDemoTest, TheFifthMirrorEndedBySigtermLeavesTheFeedbackPromptForTheNextStart) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::LinkedHosts hosts;
    hosts.a.AddAddress("va", "fd42::10/64");
    hosts.b.AddAddress("vb", "fd42::11/64");
    Instance sender("sender", hosts.a,
                    {.settings = "[Software\\Pondrell\\Pondrell Screen]\nSuccessfulMirrorCount=qword:4\n"});
    Instance receiver("receiver", hosts.b);
    for (Instance* instance : {&sender, &receiver}) {
        ASSERT_TRUE(instance->WaitForProgram("[ShareManager] network status=Ready"));
        ASSERT_TRUE(instance->WaitForProbe("registered "));
    }
    auto painter = sender.RunOnScreen({LATENCY_PROBE_PROGRAM, "paint"});
    const auto found = std::chrono::steady_clock::now() + 60s;
    while (!Lists(sender.Layout(), "1|Mirror Screen to receiver|1|-1|0")) {
        ASSERT_LT(std::chrono::steady_clock::now(), found) << "the sender's menu never listed the receiver";
        std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(sender.Click("Mirror Screen to receiver").rfind("clicked ", 0), 0u);
    const auto shown = std::chrono::steady_clock::now() + 90s;
    for (;;) {
        auto reader = receiver.RunOnScreen({LATENCY_PROBE_PROGRAM, "read", "--seconds", "1"});
        if (reader->Wait(20s) == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), shown)
            << "no picture of the sender reached the receiver\n" << sender.Tail() << receiver.Tail();
    }

    ASSERT_EQ(::kill(sender.ProgramPid(), SIGTERM), 0);
    EXPECT_EQ(sender.WaitForExit(30s), 0) << sender.Tail();
    // The log says what happened: the prompt was not shown.
    EXPECT_TRUE(sender.ProgramSaid("[UI] one-time feedback prompt due after 5 successful mirrors: left for the next "
                                   "start, the program is quitting"));
    EXPECT_FALSE(sender.ProgramSaid("[UI] showing one-time feedback prompt after 5 successful mirrors"));
    const std::string afterQuit = sender.SettingsText();
    EXPECT_NE(afterQuit.find("SuccessfulMirrorCount=qword:5"), std::string::npos) << afterQuit;
    EXPECT_EQ(afterQuit.find("FeedbackPromptShown"), std::string::npos) << afterQuit;

    sender.StartProgramAgain();
    EXPECT_TRUE(sender.WaitForProgram("[UI] showing one-time feedback prompt left by an earlier run"));
    const auto marked = std::chrono::steady_clock::now() + 30s;
    while (sender.SettingsText().find("FeedbackPromptShown=dword:1") == std::string::npos &&
           std::chrono::steady_clock::now() < marked) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(sender.SettingsText().find("FeedbackPromptShown=dword:1"), std::string::npos) << sender.SettingsText();
    EXPECT_EQ(sender.ProgramCount("feedback dialog creation failed"), 0u);
    ASSERT_EQ(::kill(sender.ProgramPid(), SIGTERM), 0);
    EXPECT_EQ(sender.WaitForExit(30s), 0) << sender.Tail();
    ASSERT_EQ(::kill(receiver.ProgramPid(), SIGTERM), 0);
    EXPECT_EQ(receiver.WaitForExit(30s), 0) << receiver.Tail();
}

// Two instances that found each other and then stayed idle for two minutes, each holding a
// silent connection from the other's host that is ended unclaimed meanwhile: each click of
// "Mirror Screen to" starts the share at once, one way and then the other.
TEST(MirrorDemoTest, InstancesIdleForTwoMinutesMirrorAtTheFirstClickBothWays) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::LinkedHosts hosts;
    hosts.a.AddAddress("va", "fd42::10/64");
    hosts.b.AddAddress("vb", "fd42::11/64");
    Instance alpha("alpha", hosts.a);
    Instance beta("beta", hosts.b);
    for (Instance* instance : {&alpha, &beta}) {
        ASSERT_TRUE(instance->WaitForProgram("[ShareManager] network status=Ready"));
        ASSERT_TRUE(instance->WaitForProbe("registered "));
    }
    const auto found = std::chrono::steady_clock::now() + 60s;
    while (!Lists(alpha.Layout(), "1|Mirror Screen to beta|1|-1|0") ||
           !Lists(beta.Layout(), "1|Mirror Screen to alpha|1|-1|0")) {
        ASSERT_LT(std::chrono::steady_clock::now(), found) << "the instances never listed each other";
        std::this_thread::sleep_for(1s);
    }
    const SilentConnection toBeta(hosts.a, "fd42::11", ListeningPort(beta));
    const SilentConnection toAlpha(hosts.b, "fd42::10", ListeningPort(alpha));
    ASSERT_TRUE(toBeta.Connected());
    ASSERT_TRUE(toAlpha.Connected());
    std::this_thread::sleep_for(120s);
    EXPECT_TRUE(toBeta.Ended());
    EXPECT_TRUE(toAlpha.Ended());
    for (Instance* instance : {&alpha, &beta}) {
        EXPECT_TRUE(instance->ProgramSaid("tcp connection ended reason=\"unclaimed connection\""));
    }

    const struct {
        Instance* sender;
        Instance* receiver;
        const char* entry;
    } ways[] = {{&alpha, &beta, "Mirror Screen to beta"}, {&beta, &alpha, "Mirror Screen to alpha"}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.entry);
        // The instance that received last offers the entry again only once its receiver has
        // ended: until then the entry is grayed, and a click on it does nothing.
        const std::string offered = std::string("1|") + way.entry + "|1|-1|0";
        const auto idle = std::chrono::steady_clock::now() + 30s;
        while (!Lists(way.sender->Layout(), offered)) {
            ASSERT_LT(std::chrono::steady_clock::now(), idle)
                << "the entry was never offered again\n" << way.sender->Tail() << way.receiver->Tail();
            std::this_thread::sleep_for(100ms);
        }
        auto painter = way.sender->RunOnScreen({LATENCY_PROBE_PROGRAM, "paint"});
        const std::size_t requests = way.sender->ProgramCount("[UI] Mirror requested");
        ASSERT_EQ(way.sender->Click(way.entry).rfind("clicked ", 0), 0u);
        const auto requested = std::chrono::steady_clock::now() + 30s;
        while (way.sender->ProgramCount("[UI] Mirror requested") == requests) {
            ASSERT_LT(std::chrono::steady_clock::now(), requested)
                << "the click started nothing\n" << way.sender->Tail();
            std::this_thread::sleep_for(100ms);
        }
        const auto shown = std::chrono::steady_clock::now() + 90s;
        for (;;) {
            auto reader = way.receiver->RunOnScreen({LATENCY_PROBE_PROGRAM, "read", "--seconds", "1"});
            if (reader->Wait(20s) == 0) break;
            ASSERT_LT(std::chrono::steady_clock::now(), shown)
                << "no picture reached the receiver\n" << way.sender->Tail() << way.receiver->Tail();
        }
        EXPECT_EQ(way.sender->ProgramCount("[UI] Mirror requested"), requests + 1)
            << "not exactly one request for one click\n" << way.sender->Tail() << way.receiver->Tail();
        const std::size_t stops = way.sender->ProgramCount("[ShareManager] StopShareScreen requested");
        ASSERT_EQ(way.sender->Click("Stop Share Screen").rfind("clicked ", 0), 0u);
        const auto stopped = std::chrono::steady_clock::now() + 30s;
        while (way.sender->ProgramCount("[ShareManager] StopShareScreen requested") == stops) {
            ASSERT_LT(std::chrono::steady_clock::now(), stopped)
                << "the share did not stop\n" << way.sender->Tail() << way.receiver->Tail();
            std::this_thread::sleep_for(100ms);
        }
    }
    for (Instance* instance : {&alpha, &beta}) {
        const std::string answer = instance->Click("Quit");
        EXPECT_EQ(answer.rfind("clicked ", 0), 0u) << answer;
        EXPECT_EQ(instance->WaitForExit(30s), 0) << instance->Tail();
    }
}

// Figures, run by hand (--gtest_also_run_disabled_tests; `taskset -c 0,1` for two cores):
// the time from the menu click to the first picture on the receiver, with the sender
// started 30 s before, and the longest wait for the sender's tray item to answer a call
// (made on its UI thread) from the item's registration through the first Mirror.
TEST(MirrorDemoTest, DISABLED_FiguresOfTheFirstMirrorThirtySecondsAfterStart) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::LinkedHosts hosts;
    hosts.a.AddAddress("va", "fd42::10/64");
    hosts.b.AddAddress("vb", "fd42::11/64");
    const auto started = std::chrono::steady_clock::now();
    Instance sender("sender", hosts.a);
    Instance receiver("receiver", hosts.b);
    const std::string item = sender.ItemService();
    ASSERT_FALSE(item.empty());
    auto pinger = sender.RunOnBus({TRAY_PROBE_PROGRAM, "--ping", item, "40"});
    for (Instance* instance : {&sender, &receiver}) {
        ASSERT_TRUE(instance->WaitForProgram("[ShareManager] network status=Ready"));
        ASSERT_TRUE(instance->WaitForProbe("registered "));
    }
    auto painter = sender.RunOnScreen({LATENCY_PROBE_PROGRAM, "paint"});
    while (!Lists(sender.Layout(), "1|Mirror Screen to receiver|1|-1|0")) {
        ASSERT_LT(std::chrono::steady_clock::now(), started + 30s) << "the sender's menu never listed the receiver";
        std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_until(started + 30s);
    auto reader = receiver.RunOnScreen({LATENCY_PROBE_PROGRAM, "read", "--seconds", "20"});
    std::this_thread::sleep_for(500ms);
    const auto click = std::chrono::steady_clock::now();
    ASSERT_EQ(sender.Click("Mirror Screen to receiver").rfind("clicked ", 0), 0u);
    ASSERT_TRUE(reader->Wait(60s).has_value());
    std::uint64_t first = 0;
    while (const auto line = reader->ReadLine(1s)) {
        std::printf("receiver: %s\n", line->c_str());
        if (line->rfind("first frame seen at monotonic us: ", 0) == 0) first = std::stoull(line->substr(34));
    }
    ASSERT_NE(first, 0u) << sender.Tail() << receiver.Tail();
    const auto clickUs = std::chrono::duration_cast<std::chrono::microseconds>(click.time_since_epoch()).count();
    std::printf("[ figure   ] menu click to first picture on the receiver: %.0f ms\n",
                (static_cast<double>(first) - static_cast<double>(clickUs)) / 1000.0);
    if (std::getenv("PONDRELL_FIGURES_LINES") != nullptr) std::printf("%s\n%s\n", sender.Tail(400).c_str(), receiver.Tail(400).c_str());
    std::printf("[ figure   ] click at-ms %lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(click.time_since_epoch()).count()));
    // Read as it comes: a pinger that stalls still shows what it measured.
    const auto pingEnd = std::chrono::steady_clock::now() + 60s;
    while (!pinger->Wait(0ms).has_value() && std::chrono::steady_clock::now() < pingEnd) {
        if (const auto line = pinger->ReadLine(200ms)) std::printf("[ figure   ] sender's UI thread: %s\n", line->c_str());
    }
    while (const auto line = pinger->ReadLine(1s)) std::printf("[ figure   ] sender's UI thread: %s\n", line->c_str());
    ASSERT_TRUE(pinger->Wait(0ms).has_value());
    ASSERT_EQ(sender.Click("Stop Share Screen").rfind("clicked ", 0), 0u);
    for (Instance* instance : {&sender, &receiver}) {
        EXPECT_EQ(instance->Click("Quit").rfind("clicked ", 0), 0u);
        EXPECT_EQ(instance->WaitForExit(30s), 0);
    }
}

}  // namespace
