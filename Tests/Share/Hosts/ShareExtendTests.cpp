// Extend from an instance on an Xorg dummy server, through the installed display helper and
// the virtual display driver's session half (no test-only driver), to a peer in a second
// simulated host: the display comes from a spare connector output, or with every CRTC busy
// from a monitor area; a window placed on it shows on the peer, and none of a second monitor's; the stop gives the
// layout back, and so does the instance's SIGKILL, also after its display watcher was killed; an Extend whose display
// goes (the display service restarts a killed helper, or is restarted itself) ends and says so.
// PONDRELL_SAVE_PICTURES=<folder> keeps the peer's screen as a PNG per case.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

// Before any header that declares namespace Platform::Display, which would hide Xlib's
// Display inside Platform::X11.
#include "ShareHost.h"

#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"
#include "Platform/Display/DisplayTopology.h"
#include "Support/Desktop/NotifySocket.h"
#include "Support/Display/DeviceSteps.h"
#include "Support/WaitUntil.h"
#include "Support/FakeDisplayTopology.h"
#include "Support/Net/NetNamespace.h"
#include "Support/X11/RandrOutputs.h"
#include "Support/X11/RootWindow.h"
#include "Support/TempFolder.h"
#include "Support/TextFiles.h"
#include "Support/Display/ToolSandbox.h"
#include "Support/X11/XorgDummyServer.h"

namespace Share::Test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr auto kStartWait = 60s;
constexpr auto kStepWait = 30s;
constexpr std::uint32_t kWindowColour = 0x3366CC;
constexpr std::uint32_t kPrimaryColour = 0xCC3300;

struct EventFd {
    int fd = ::eventfd(0, 0);
    ~EventFd() { ::close(fd); }
};

std::string LayoutText(const std::string& display) {
    Platform::Display::ScreenLayout layout;
    if (Platform::Display::CreateRandrTopology(display)->Read(layout) != 0) return "(unreadable)";
    std::string text = std::to_string(layout.width) + "x" + std::to_string(layout.height) +
                       " primary=" + std::to_string(layout.primaryOutput);
    for (const auto& output : layout.outputs) text += "; " + output.name + " " + TestSupport::Placement(layout, output.id);
    for (const auto& monitor : layout.monitors) text += "; monitor " + monitor.name;
    return text;
}

// The children of a process, over all its threads.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream list(task.path() / "children");
        for (pid_t child = 0; list >> child;) children.push_back(child);
    }
    return children;
}

// Whether the process has ended (a zombie until its parent reaps it).
bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.compare(close, 3, ") Z") == 0;
}

// Reaps a child of this process (an orphan this process took as subreaper); false when it is
// still running after `timeout`.
bool Reaped(pid_t pid, std::chrono::milliseconds timeout) {
    return TestSupport::WaitUntil(
        [pid] {
            int status = 0;
            return ::waitpid(pid, &status, WNOHANG) == pid;
        },
        timeout);
}

bool Near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 24) return false;
    }
    return true;
}

void SavePng(const std::vector<std::uint32_t>& rgb, const std::string& name) {
    const char* folder = std::getenv("PONDRELL_SAVE_PICTURES");
    if (folder == nullptr || rgb.size() != static_cast<std::size_t>(kWidth) * kHeight) return;
    std::vector<std::uint8_t> bytes;
    for (const std::uint32_t p : rgb) {
        bytes.push_back(static_cast<std::uint8_t>(p >> 16));
        bytes.push_back(static_cast<std::uint8_t>(p >> 8));
        bytes.push_back(static_cast<std::uint8_t>(p));
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = PNG_FORMAT_RGB;
    png_image_write_to_file(&image, (fs::path(folder) / name).c_str(), 0, bytes.data(), 0, nullptr);
}

class ShareExtendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Install());
        if (IsSkipped()) return;
        helper_ = sandbox_.Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", (install_ / "PondrellDisplayHelper").string(),
                                  std::to_string(stop_.fd), std::to_string(ready_.fd)});
        pollfd ready{ready_.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "the helper did not get ready";
    }

    // The X server, the two hosts' namespaces, the helper as installed with this program as its
    // allowed client, and the device with its driver.
    void Install() {
        PONDRELL_REQUIRE_NETNS();
        SKIP_WITHOUT_XORG_DUMMY();
        if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        hosts_ = std::make_unique<TestSupport::LinkedHosts>();
        server_ = std::make_unique<TestSupport::XorgDummyServer>();
        x_ = std::make_unique<TestSupport::XConnection>(server_->Display());

        // The helper as installed, with this program as its allowed client.
        ::chmod(install_.Path().c_str(), 0755);
        fs::copy_file(DISPLAY_HELPER_PROGRAM, install_ / "PondrellDisplayHelper");
        fs::create_directories(install_ / "Drivers/VDD");
        fs::copy_file(fs::path(DISPLAY_HELPER_PROGRAM).parent_path() / "Drivers/VDD/vdd_settings.xml",
                      install_ / "Drivers/VDD/vdd_settings.xml");
        fs::copy_file(SHARE_PEER_PROGRAM, install_ / "PondrellScreen");
        TestSupport::WriteTextFile(sandbox_.Etc() / "machine.conf",
                                   "[SOFTWARE\\Brindlewick\\VirtualDisplayDriver]\nVDDPATH=sz:" +
                                       (state_ / "vdd").string() + "\n");
        // The device with its driver, as the installer leaves it (switched off by the helper).
        const std::string id = TestSupport::RegisterDevice(api_, {"Root\\ZelVDD"});
        TestSupport::WriteTextFile(state_ / "vdd.inf", "[Version]\n");
        bool reboot = false;
        ASSERT_EQ(api_.UpdateDriverForPlugAndPlayDevices("Root\\ZelVDD", (state_ / "vdd.inf").string(),
                                                         Platform::Devices::kInstallFlagForce, reboot),
                  0U);
    }

    void TearDown() override {
        if (HasFailure()) {
            if (a_) PrintLastLines(*a_, "A", 60);
            if (b_) PrintLastLines(*b_, "B", 60);
        }
        a_.reset();
        b_.reset();
        if (helper_) {
            const std::uint64_t one = 1;
            if (::write(stop_.fd, &one, sizeof one) == sizeof one) helper_->Wait(20s);
        }
    }

    void StartHosts() {
        a_ = std::make_unique<ShareHost>(
            hosts_->a, ShareHostOptions{(install_ / "PondrellScreen").string(), kWidth, kHeight, {}, {"driver"}},
            ShareHostPlace{server_->Display(), sandbox_.BindMounts()});
        b_ = std::make_unique<ShareHost>(hosts_->b, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}});
        ASSERT_TRUE(Introduce(*a_, *b_, *hosts_));
        ASSERT_TRUE(a_->Ask("size 1920 1080", "size set"));
    }

    std::vector<std::uint32_t> ScreenOfB() const {
        std::vector<std::uint32_t> pixels;
        b_->OnScreen([&](TestSupport::XTestClient& screen) { pixels = screen.RootPixels(0, 0, kWidth, kHeight); });
        return pixels;
    }

    // Extends A to B, puts a window on the virtual display at (left, top) of it, waits until
    // B shows it, keeps B's screen, stops, and checks that A's layout is as before. With
    // `secondMonitor` (an output DUMMY1 that is on), a window on that monitor too, which B must
    // not show.
    void ExtendShowAndStop(const std::string& way, int displayLeft, const std::string& picture,
                           bool secondMonitor = false) {
        ASSERT_NO_FATAL_FAILURE(StartHosts());
        const std::string before = LayoutText(server_->Display());
        ASSERT_TRUE(b_->WaitFor("receiver capability cache ready", kStartWait));
        const std::size_t fromA = a_->Mark();
        // The start answers after the sender's encoder probes, slow on a loaded machine.
        ASSERT_EQ(a_->Ask("extend", "extend ", kStartWait), "extend 1");
        ASSERT_TRUE(a_->WaitFor("[VirtualDisplayDriver] started instance=", kStartWait, fromA));
        EXPECT_TRUE(a_->WaitFor("way=" + way, 1s, fromA));
        ASSERT_TRUE(a_->WaitFor("Extend display attached", kStartWait, fromA));
        ASSERT_TRUE(a_->WaitFor("video negotiation committed", kStartWait, fromA));

        const TestSupport::ColourWindow window(*x_, static_cast<std::int16_t>(displayLeft + 600), 300, 400,
                                               kWindowColour);
        // On the primary display, at the same place: what B must not show.
        const TestSupport::ColourWindow onPrimary(*x_, 600, 300, 400, kPrimaryColour);
        // And on the second monitor, wherever it now is, beside that place.
        std::optional<TestSupport::ColourWindow> onSecond;
        if (secondMonitor) {
            Platform::Display::ScreenLayout layout;
            ASSERT_EQ(Platform::Display::CreateRandrTopology(server_->Display())->Read(layout), 0U);
            const auto* crtc = layout.FindCrtc(layout.FindOutput("DUMMY1")->crtc);
            ASSERT_NE(crtc, nullptr);
            onSecond.emplace(*x_, static_cast<std::int16_t>(crtc->x + 1100), 300, 400, kPrimaryColour);
        }
        std::vector<std::uint32_t> screen;
        const auto deadline = std::chrono::steady_clock::now() + kStartWait;
        bool shown = false;
        while (!shown && std::chrono::steady_clock::now() < deadline) {
            screen = ScreenOfB();
            shown =
                screen.size() == static_cast<std::size_t>(kWidth) * kHeight &&
                Near(screen[500 * kWidth + 800], kWindowColour) && Near(screen[320 * kWidth + 620], kWindowColour) &&
                !Near(screen[500 * kWidth + 1100], kWindowColour) &&
                !Near(screen[500 * kWidth + 800], kPrimaryColour) && !Near(screen[500 * kWidth + 1300], kPrimaryColour);
            if (!shown) std::this_thread::sleep_for(200ms);
        }
        SavePng(screen, picture);
        EXPECT_TRUE(shown) << "B never showed the window placed on A's virtual display";

        const std::size_t beforeStop = a_->Mark();
        EXPECT_EQ(a_->Ask("stop", "share stopped", kStepWait), "share stopped");
        EXPECT_TRUE(a_->WaitFor("Extend display detached result=0", kStepWait, beforeStop));
        EXPECT_TRUE(a_->WaitFor("[VirtualDisplayDriver] stopped instance=", kStepWait, beforeStop));
        EXPECT_EQ(LayoutText(server_->Display()), before);
    }

    std::unique_ptr<TestSupport::LinkedHosts> hosts_;
    std::unique_ptr<TestSupport::XorgDummyServer> server_;
    std::unique_ptr<TestSupport::XConnection> x_;
    TestSupport::ToolSandbox sandbox_;
    TestSupport::TempFolder install_{"pondrell-extend-install"};
    TestSupport::TempFolder state_{"pondrell-extend-state"};
    std::shared_ptr<Platform::Devices::FileDeviceStore> store_ =
        std::make_shared<Platform::Devices::FileDeviceStore>(sandbox_.Devices().string());
    Platform::Devices::SimulatedSetupApi api_{store_};
    EventFd stop_;
    EventFd ready_;
    std::unique_ptr<TestSupport::ChildProcess> helper_;
    std::unique_ptr<ShareHost> a_;
    std::unique_ptr<ShareHost> b_;
};

// The display service as the README starts it where no systemd runs: it keeps the helper
// running, restarts it 3 s after it ended and switches the device off after an abnormal end.
class ShareExtendServiceTest : public ShareExtendTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Install());
        if (IsSkipped()) return;
        fs::copy_file(DISPLAY_SERVICE_PROGRAM, install_ / "PondrellDisplayService");
        notify_ = std::make_unique<TestSupport::NotifySocket>((state_ / "notify").string());
        ASSERT_NO_FATAL_FAILURE(StartService());
    }

    void TearDown() override {
        ShareExtendTest::TearDown();
        StopService();
    }

    void StartService() {
        service_ = sandbox_.Start({"/bin/sh", "-c", "NOTIFY_SOCKET=" + notify_->Path() + " exec \"$0\" 2>&1",
                                   (install_ / "PondrellDisplayService").string()});
        ASSERT_TRUE(notify_->WaitFor("READY=1", kStepWait)) << "the service did not report the helper ready";
    }

    void StopService() {
        if (!service_) return;
        ::kill(service_->Pid(), SIGTERM);
        EXPECT_EQ(service_->Wait(kStepWait), 0);
        service_.reset();
    }

    // The one helper the service runs.
    std::optional<pid_t> Helper() const {
        std::optional<pid_t> found;
        for (const pid_t child : ChildrenOf(service_->Pid())) {
            std::error_code error;
            if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == install_ / "PondrellDisplayHelper") {
                found = child;
            }
        }
        return found;
    }

    std::unique_ptr<TestSupport::NotifySocket> notify_;
    std::unique_ptr<TestSupport::ChildProcess> service_;
};

TEST_F(ShareExtendTest, ASpareOutputBecomesTheExtendedDisplayAndTheStopGivesTheLayoutBack) {
    ExtendShowAndStop("output output=DUMMY1", 1920, "extend-output.png");
}

// A second monitor right of the primary, where the virtual display goes: it moves on to make
// room, and B is sent the virtual display alone, none of the second monitor's windows.
TEST_F(ShareExtendTest, WithASecondMonitorBesideThePrimaryThePeerIsSentNoneOfIt) {
    ASSERT_TRUE(TestSupport::SwitchOnSecondMonitor(*x_, false));
    ExtendShowAndStop("output output=DUMMY2", 1920, "extend-second-monitor.png", true);
}

TEST_F(ShareExtendTest, WithEveryCrtcBusyAMonitorAreaBecomesTheExtendedDisplay) {
    ASSERT_TRUE(TestSupport::MakeEveryCrtcBusy(*x_));
    ExtendShowAndStop("monitor monitor=DISPLAY#ZEL1337#", 1920, "extend-monitor.png");
}

// The instance dies by SIGKILL during an Extend: its display watcher takes the output and
// the driver's modes away and gives back the screen's size and the primary's place. A watcher
// killed before is logged and started again by the instance, and the new one does it; with
// the watcher stopped, so that it does nothing, the next start of the instance does it and
// says so.
TEST_F(ShareExtendTest, AKilledInstanceLeavesTheLayoutAsItWasBefore) {
    enum class Watcher { Running, KilledBefore, Stopped };
    struct Case {
        const char* name;
        const char* placement;
        Watcher watcher;
    };
    const Case cases[] = {
        {"right", "right", Watcher::Running},
        {"left", "left", Watcher::Running},
        {"left, watcher killed first", "left", Watcher::KilledBefore},
        {"left, watcher stopped", "left", Watcher::Stopped},
    };
    // The watcher outlives the instance: it becomes this process's child, to be reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string before = LayoutText(server_->Display());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartHosts());
        ASSERT_TRUE(b_->WaitFor("receiver capability cache ready", kStartWait));
        ASSERT_EQ(a_->Ask(std::string("placement ") + c.placement, "placement set"), "placement set");
        const std::size_t fromA = a_->Mark();
        ASSERT_EQ(a_->Ask("extend", "extend ", kStartWait), "extend 1");
        ASSERT_TRUE(a_->WaitFor("Extend display attached", kStartWait, fromA));
        ASSERT_NE(LayoutText(server_->Display()), before);
        const Platform::Display::ScreenLayout attached = [&] {
            Platform::Display::ScreenLayout layout;
            Platform::Display::CreateRandrTopology(server_->Display())->Read(layout);
            return layout;
        }();
        const std::uint32_t dummy1 = attached.FindOutput("DUMMY1")->id;

        std::vector<pid_t> watchers = ChildrenOf(a_->Pid());
        ASSERT_EQ(watchers.size(), 1u) << "one display watcher beside the instance";
        if (c.watcher == Watcher::KilledBefore) {
            const pid_t first = watchers[0];
            const std::size_t fromKill = a_->Mark();
            ::kill(first, SIGKILL);
            ASSERT_TRUE(TestSupport::WaitUntil([&] { return Ended(first); }, 10s));
            EXPECT_TRUE(a_->WaitFor("[VirtualDisplay] display watcher ended before the program pid=" +
                                        std::to_string(first) + " signal=9; starting it again",
                                    kStepWait, fromKill));
            ASSERT_TRUE(a_->WaitFor("[VirtualDisplay] display watcher started again pid=", kStepWait, fromKill));
            ASSERT_TRUE(TestSupport::WaitUntil(
                [&] {
                    watchers = ChildrenOf(a_->Pid());
                    return watchers.size() == 1 && watchers[0] != first;
                },
                kStepWait));
        }
        if (c.watcher == Watcher::Stopped) ::kill(watchers[0], SIGSTOP);
        const auto killed = std::chrono::steady_clock::now();
        a_->Kill();
        if (c.watcher != Watcher::Stopped) {
            EXPECT_TRUE(TestSupport::WaitUntil(
                [&] {
                    return LayoutText(server_->Display()) == before &&
                           TestSupport::OutputModes(*x_, dummy1).empty();
                },
                20s))
                << LayoutText(server_->Display());
            std::printf("[ figure   ] %s: layout back %lld ms after the SIGKILL\n", c.name,
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - killed)
                                                   .count()));
            EXPECT_FALSE(TestSupport::OutputStringProperty(*x_, dummy1, "PONDRELL_ADAPTER").has_value());
            for (const pid_t watcher : watchers) EXPECT_TRUE(Reaped(watcher, 20s)) << "the watcher ended with its work";
            EXPECT_TRUE(a_->WaitFor("[VirtualDisplay] restored the screen after the program's abnormal end", 1s));
            a_.reset();
            b_.reset();
            continue;
        }
        // Nothing put it back: the next start does.
        ::kill(watchers[0], SIGKILL);
        ASSERT_TRUE(Reaped(watchers[0], 10s));
        ASSERT_NE(LayoutText(server_->Display()), before);
        a_.reset();
        b_.reset();
        ASSERT_NO_FATAL_FAILURE(StartHosts());
        EXPECT_EQ(LayoutText(server_->Display()), before);
        EXPECT_TRUE(TestSupport::OutputModes(*x_, dummy1).empty());
        EXPECT_TRUE(a_->WaitFor("[VirtualDisplay] restored the screen left by an earlier run", 1s));
        EXPECT_TRUE(a_->WaitFor("[VirtualDisplayDriver] took down what an earlier run offered: output=DUMMY1", 1s));
        a_.reset();
        b_.reset();
    }
}

// The display goes while the Extend runs: the helper is killed (the service switches the
// device off and starts the helper again) or the service is restarted. The share ends by itself
// and says why, the screen is as before, and the next Extend works.
TEST_F(ShareExtendServiceTest, AnExtendWhoseDisplayIsGoneEndsAndSaysSoAndTheNextExtendWorks) {
    enum class Way { KillHelper, RestartService };
    struct Case {
        const char* name;
        const char* placement;
        Way way;
    };
    const Case cases[] = {
        {"helper killed, right", "right", Way::KillHelper},
        {"helper killed, left", "left", Way::KillHelper},
        {"service restarted, right", "right", Way::RestartService},
    };
    ASSERT_NO_FATAL_FAILURE(StartHosts());
    const std::string before = LayoutText(server_->Display());
    ASSERT_TRUE(b_->WaitFor("receiver capability cache ready", kStartWait));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(a_->Ask(std::string("placement ") + c.placement, "placement set"), "placement set");
        const std::size_t fromExtend = a_->Mark();
        ASSERT_EQ(a_->Ask("extend", "extend ", kStartWait), "extend 1");
        ASSERT_TRUE(a_->WaitFor("Extend display attached", kStartWait, fromExtend));
        ASSERT_TRUE(a_->WaitFor("media transport selected=", kStartWait, fromExtend));
        ASSERT_NE(LayoutText(server_->Display()), before);

        const std::size_t fromGone = a_->Mark();
        const std::size_t fromGoneB = b_->Mark();
        const auto gone = std::chrono::steady_clock::now();
        if (c.way == Way::KillHelper) {
            const std::optional<pid_t> helper = Helper();
            ASSERT_TRUE(helper.has_value());
            ::kill(*helper, SIGKILL);
        } else {
            StopService();
            ASSERT_NO_FATAL_FAILURE(StartService());
        }
        EXPECT_TRUE(a_->WaitFor("listener extendDisplayLost", kStepWait, fromGone));
        std::printf("[ figure   ] %s: share ended %lld ms after the display went\n", c.name,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone)
                            .count()));
        EXPECT_TRUE(a_->WaitFor("listener stopped", kStepWait, fromGone));
        EXPECT_EQ(a_->Ask("status", "status "), "status sending=0 receiving=0 pending=0 negotiating=0 transport=- "
                                                 "codec=- size=0x0");
        EXPECT_TRUE(a_->WaitFor("Extend display detached result=0", 1s, fromGone));
        EXPECT_EQ(LayoutText(server_->Display()), before);
        // The peer saw the share end.
        EXPECT_TRUE(b_->WaitFor("listener stopped", kStepWait, fromGoneB));
        if (c.way == Way::KillHelper) {
            ASSERT_TRUE(notify_->WaitFor("READY=1", kStepWait)) << "the service did not start the helper again";
        }
        if (HasFailure()) return;
    }
    // And once more, to its stop.
    const std::size_t fromLast = a_->Mark();
    ASSERT_EQ(a_->Ask("extend", "extend ", kStartWait), "extend 1");
    ASSERT_TRUE(a_->WaitFor("media transport selected=", kStartWait, fromLast));
    EXPECT_EQ(a_->Ask("stop", "share stopped", kStepWait), "share stopped");
    EXPECT_EQ(LayoutText(server_->Display()), before);
}

}  // namespace
}  // namespace Share::Test
