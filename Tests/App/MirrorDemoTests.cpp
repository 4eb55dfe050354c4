// Two real PondrellScreen programs, each in a network namespace of its own with its own host
// name, X server, message bus and tray host: the first mirrors its screen to the second
// through its tray menu, as scripts/run shows it.
#include <gtest/gtest.h>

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

    // The session ends (logind prepares the shutdown, no session manager runs): the log is
    // on disk up to its last line, and the share goes on.
    const std::size_t stops = sender.ProgramCount("[ShareManager] StopShareScreen requested");
    std::string last;
    for (std::string seen = sender.LastLine(); seen != last; seen = sender.LastLine()) {
        last = seen;
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_TRUE(sender.AskProbe("shutdown", "shutdown sent"));
    const auto flushed = std::chrono::steady_clock::now() + 20s;
    while (sender.LogsOnDisk().find(last) == std::string::npos && std::chrono::steady_clock::now() < flushed) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(sender.LogsOnDisk().find(last), std::string::npos) << last;
    auto stillShown = receiver.RunOnScreen({LATENCY_PROBE_PROGRAM, "read", "--seconds", "1"});
    EXPECT_EQ(stillShown->Wait(20s), 0) << "the share stopped at the end of the session";
    EXPECT_EQ(sender.ProgramCount("[ShareManager] StopShareScreen requested"), stops);

    ASSERT_EQ(sender.Click("Stop Share Screen").rfind("clicked ", 0), 0u);
    EXPECT_TRUE(sender.WaitForProgram("[UI] showing one-time feedback prompt after 5 successful mirrors", 30s));
    EXPECT_TRUE(sender.ProgramSaid("[UI] Mirror requested target=\"receiver\" localSource=1920x1080"));
    EXPECT_TRUE(sender.ProgramSaid("[ShareManager] Mirror sender negotiation started"));
    EXPECT_TRUE(sender.ProgramSaid("[ShareManager] StopShareScreen requested"));

    for (Instance* instance : {&sender, &receiver}) {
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
