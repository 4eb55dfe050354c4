// An Extend whose peer took it but that fails before it ran, because no virtual display
// device was ever installed: the display helper runs (in a sandbox of its own), the share
// is refused with 1168, and the sender says so in its box, lists its peer again and mirrors
// to it next.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Display/ToolSandbox.h"
#include "Support/Net/NetNamespace.h"
#include "Support/TempFolder.h"
#include "TrayMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using AppTest::TrayMachine;

const std::string kExtendBox =
    "Pondrell Screen|Unable to start Extend. Check that Virtual Display Driver is installed and the Pondrell Screen "
    "Display Service is running. See the application log for details.";

struct EventFd {
    int fd = ::eventfd(0, 0);
    ~EventFd() { ::close(fd); }
};

bool Lists(const std::vector<std::string>& entries, const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// Polls the machine's menu until it holds the entry; false after `timeout`.
bool WaitForEntry(TrayMachine& machine, const std::string& entry, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!Lists(machine.Layout(), entry)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

class ExtendFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        // The helper as installed, with the program beside it as its allowed client; no
        // device is registered.
        ::chmod(install_.Path().c_str(), 0755);
        fs::copy_file(DISPLAY_HELPER_PROGRAM, install_ / "PondrellDisplayHelper");
        fs::create_directories(install_ / "Drivers/VDD");
        fs::copy_file(fs::path(DISPLAY_HELPER_PROGRAM).parent_path() / "Drivers/VDD/vdd_settings.xml",
                      install_ / "Drivers/VDD/vdd_settings.xml");
        fs::copy_file(PONDRELL_SCREEN_PROGRAM, install_ / "PondrellScreen");
        helper_ = sandbox_.Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                  (install_ / "PondrellDisplayHelper").string(), std::to_string(stop_.fd),
                                  std::to_string(ready_.fd)});
        pollfd ready{ready_.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "the helper did not get ready";
    }

    void TearDown() override {
        if (!helper_) return;
        const std::uint64_t one = 1;
        if (::write(stop_.fd, &one, sizeof one) == sizeof one) helper_->Wait(20s);
    }

    TestSupport::ToolSandbox sandbox_;
    TestSupport::TempFolder install_{"pondrell-extend-failure"};
    EventFd stop_;
    EventFd ready_;
    std::unique_ptr<TestSupport::ChildProcess> helper_;
};

TEST_F(ExtendFailureTest, WithoutTheDeviceTheExtendSaysSoThePeerIsListedAgainAndAMirrorFollows) {
    TestSupport::LinkedHosts hosts;
    hosts.a.AddAddress("va", "fd42::10/64");
    hosts.b.AddAddress("vb", "fd42::11/64");
    TrayMachine sender("sender", hosts.a,
                       {.probeArguments = {"--boxes"},
                        .programEnvironment = {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"},
                        .bindMounts = sandbox_.BindMounts(),
                        .program = (install_ / "PondrellScreen").string()});
    TrayMachine receiver("receiver", hosts.b);
    for (TrayMachine* machine : {&sender, &receiver}) {
        ASSERT_TRUE(machine->WaitForProgram("[ShareManager] network status=Ready"));
        // Asking for the menu before the item registered would leave both sides waiting.
        ASSERT_TRUE(machine->WaitForProbe("registered "));
    }
    ASSERT_TRUE(WaitForEntry(sender, "1|Extend Screen to receiver|1|-1|1", 60s))
        << "the sender's menu never listed the receiver";

    ASSERT_EQ(sender.Click("Place Virtual Display on Right").rfind("clicked ", 0), 0u);
    // The encode probes at the new size come first: in a sanitizer build on a busy machine each
    // of them has taken some 20 s.
    ASSERT_TRUE(sender.WaitForProgram("[ShareManager] Extend sender negotiation started", 180s)) << sender.Tail();
    // The peer answered and took the offer; only then did the virtual display fail.
    ASSERT_TRUE(sender.WaitForProgram("refreshRate=60 result=1168")) << sender.Tail();
    std::vector<std::string> boxes;
    const auto boxDeadline = std::chrono::steady_clock::now() + 60s;
    while (!Lists(boxes = sender.Boxes(), kExtendBox)) {
        ASSERT_LT(std::chrono::steady_clock::now(), boxDeadline)
            << "no Extend box: " << (boxes.empty() ? "" : boxes.back()) << "\n" << sender.Tail();
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(boxes.size(), 1u);
    const auto shown = std::chrono::steady_clock::now();

    // Advertising again: each side lists the other, with the box still open.
    EXPECT_TRUE(WaitForEntry(sender, "1|Mirror Screen to receiver|1|-1|0", 10s)) << sender.Tail();
    std::printf("[ figure   ] box shown to the receiver listed again: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - shown)
                        .count()));
    EXPECT_TRUE(WaitForEntry(receiver, "1|Mirror Screen to sender|1|-1|0", 30s)) << receiver.Tail();
    EXPECT_EQ(sender.DismissBoxes(), "dismissed 1");
    const auto closeDeadline = std::chrono::steady_clock::now() + 20s;
    while (!(boxes = sender.Boxes()).empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), closeDeadline) << "the box stayed open: " << boxes.back();
        std::this_thread::sleep_for(100ms);
    }

    auto painter = sender.RunOnScreen({LATENCY_PROBE_PROGRAM, "paint"});
    ASSERT_EQ(sender.Click("Mirror Screen to receiver").rfind("clicked ", 0), 0u);
    const auto pictureDeadline = std::chrono::steady_clock::now() + 90s;
    for (;;) {
        auto reader = receiver.RunOnScreen({LATENCY_PROBE_PROGRAM, "read", "--seconds", "1"});
        if (reader->Wait(20s) == 0) break;
        ASSERT_LT(std::chrono::steady_clock::now(), pictureDeadline)
            << "no picture of the sender reached the receiver\n" << sender.Tail() << receiver.Tail();
    }
    EXPECT_EQ(sender.Boxes(), std::vector<std::string>{}) << sender.Tail();
    ASSERT_EQ(sender.Click("Stop Share Screen").rfind("clicked ", 0), 0u);
    for (TrayMachine* machine : {&sender, &receiver}) {
        const std::string answer = machine->Click("Quit");
        EXPECT_EQ(answer.rfind("clicked ", 0), 0u) << answer;
        // A sanitizer's report at exit is longer than the usual tail.
        EXPECT_EQ(machine->WaitForExit(30s), 0) << machine->Tail(300);
    }
}

}  // namespace
