// A Mirror received on a desktop: the receiving host runs a window manager (xfwm4) and a
// panel along the top edge of its screen (lxqt-panel, a 32 px strut), as a user's desktop
// does. The received picture must cover the whole monitor, over the panel: its first row on
// the monitor's first row, its last row on the monitor's last, and the sender's pointer
// where it is on the sender's screen. Read back from the receiver's X server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ShareHost.h"
#include "Support/Command.h"
#include "Support/Desktop/DesktopSession.h"
#include "Support/Net/NetNamespace.h"
#include "Support/X11/XorgDummyServer.h"

#include "Support/X11/ArgbCursor.h"
#include <X11/Xatom.h>

namespace Share::Test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kPanelHeight = 32;
// The sender's picture: this many rows of one colour at the top, of another at the bottom,
// grey between them.
constexpr int kBand = 8;
constexpr std::uint32_t kTop = 0xE62828;
constexpr std::uint32_t kBottom = 0x2828E6;
constexpr std::uint32_t kGrey = 0x808080;
constexpr int kCursorSide = 24;
// Generous: the sanitizer build on a loaded machine is several times slower.
constexpr auto kStartWait = 60s;
constexpr auto kStepWait = 30s;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Within what a video codec leaves of a flat colour.
bool Near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 48) return false;
    }
    return true;
}

bool IsMagenta(std::uint32_t rgb) {
    return ((rgb >> 16) & 0xFF) > 180 && ((rgb >> 8) & 0xFF) < 90 && (rgb & 0xFF) > 180;
}

std::vector<unsigned char> MarkedPicture() {
    std::vector<unsigned char> bgrx(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        const std::uint32_t rgb = y < kBand ? kTop : y >= kHeight - kBand ? kBottom : kGrey;
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* pixel = &bgrx[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            pixel[0] = static_cast<unsigned char>(rgb);
            pixel[1] = static_cast<unsigned char>(rgb >> 8);
            pixel[2] = static_cast<unsigned char>(rgb >> 16);
        }
    }
    return bgrx;
}

// A desktop on an X server, in a namespace: xfwm4, lxqt-panel along the top edge of the
// primary monitor, and a bus of their own. What they write goes to <name>.log in its folder.
class Desktop {
public:
    Desktop(const TestSupport::NetNamespace& ns, std::string display) : ns_(ns), display_(std::move(display)) {
        bus_ = std::make_unique<TestSupport::DBusDaemon>(folder_.Path());
        TestSupport::MakeSessionFolders(folder_.Path());
        const fs::path config = folder_ / "panel.conf";
        std::ofstream(config) << "[General]\n__userfile__=true\npanels=panel1\n\n"
                                 "[panel1]\nposition=Top\npanelSize=" << kPanelHeight
                              << "\niconSize=22\nplugins=statusnotifier\nalignment=-1\nhidable=false\n"
                                 "lineCount=1\nlockPanel=true\nwidth=100\nwidth-percent=true\n\n"
                                 "[statusnotifier]\ntype=statusnotifier\n";
        windowManager_ = Start("xfwm4", {"xfwm4"});
        panel_ = Start("lxqt-panel", {"lxqt-panel", "-c", config.string()});
    }

    // Waits until the window manager keeps the panel's strip out of the work area: both run
    // and a window placed there now goes below the panel.
    bool WaitForPanelStrut() const {
        const auto deadline = std::chrono::steady_clock::now() + kStartWait;
        while (std::chrono::steady_clock::now() < deadline) {
            if (WorkAreaTop() == kPanelHeight) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // The top of the root window's first work area (_NET_WORKAREA), -1 while there is none.
    long WorkAreaTop() const {
        long top = -1;
        ns_.Run([&] {
            TestSupport::RunWithDisplay(display_, [&] {
                TestSupport::XTestClient screen;
                Display* x = screen.connection().display();
                const Atom workArea = XInternAtom(x, "_NET_WORKAREA", True);
                if (workArea == None) return;
                Atom type = None;
                int format = 0;
                unsigned long count = 0;
                unsigned long after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(x, screen.connection().root(), workArea, 0, 4, False, XA_CARDINAL, &type,
                                       &format, &count, &after, &data) == Success &&
                    data != nullptr && format == 32 && count >= 4) {
                    top = reinterpret_cast<const long*>(data)[1];
                }
                if (data != nullptr) XFree(data);
            });
        });
        return top;
    }

    std::string Logs() const {
        std::string text;
        for (const char* name : {"xfwm4", "lxqt-panel"}) {
            std::ifstream in(folder_ / (std::string(name) + ".log"));
            text += std::string("--- ") + name + "\n" +
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }

private:
    std::unique_ptr<TestSupport::ChildProcess> Start(const std::string& name, const std::vector<std::string>& command) {
        std::vector<std::string> argv = TestSupport::SessionEnvironment(folder_.Path(), display_, bus_->Address());
        argv.insert(argv.end(), {"QT_QPA_PLATFORM=xcb", "LOG=" + (folder_ / (name + ".log")).string(), "/bin/sh",
                                 "-c", "exec \"$0\" \"$@\" >>\"$LOG\" 2>&1"});
        argv.insert(argv.end(), command.begin(), command.end());
        return std::make_unique<TestSupport::ChildProcess>(argv, TestSupport::ChildOptions{ns_.Path(), std::nullopt, {}});
    }

    const TestSupport::NetNamespace& ns_;
    const std::string display_;
    TestSupport::TempFolder folder_{"pondrell-desktop"};
    std::unique_ptr<TestSupport::DBusDaemon> bus_;
    std::unique_ptr<TestSupport::ChildProcess> windowManager_;
    std::unique_ptr<TestSupport::ChildProcess> panel_;
};

// Where the marked rows of the picture lie on a monitor of the receiver's screen.
struct Placement {
    int firstTop = -1;     // the first screen row of the top colour, -1 when none
    int lastBottom = -1;   // the last screen row of the bottom colour, -1 when none
    bool greyMiddle = false;

    bool operator==(const Placement&) const = default;
    std::string Text() const {
        std::ostringstream text;
        text << "top colour from row " << firstTop << ", bottom colour to row " << lastBottom
             << (greyMiddle ? ", grey middle" : ", no grey middle");
        return text.str();
    }
};

// Rows whose samples across the monitor all have the colour.
Placement PlacementOn(const std::vector<std::uint32_t>& screen, int screenWidth, const Rect& monitor) {
    const auto rowIs = [&](int y, std::uint32_t colour) {
        for (int i = 1; i < 16; ++i) {
            const int x = monitor.x + monitor.width * i / 16;
            if (!Near(screen[static_cast<std::size_t>(y) * screenWidth + x], colour)) return false;
        }
        return true;
    };
    Placement placement;
    for (int y = monitor.y; y < monitor.y + monitor.height; ++y) {
        if (placement.firstTop < 0 && rowIs(y, kTop)) placement.firstTop = y;
        if (rowIs(y, kBottom)) placement.lastBottom = y;
    }
    placement.greyMiddle = rowIs(monitor.y + monitor.height / 2, kGrey);
    return placement;
}

class ShareDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/xfwm4", "/usr/bin/lxqt-panel"}) {
            if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed";
        }
        hosts_ = std::make_unique<TestSupport::LinkedHosts>();
    }

    void TearDown() override {
        if (!HasFailure()) return;
        if (a_) PrintLastLines(*a_, "A", 60);
        if (b_) PrintLastLines(*b_, "B", 60);
        if (desktop_) std::cout << desktop_->Logs();
    }

    // B on the desktop on `display` (in B's namespace); A on an Xvfb of its own showing the
    // marked picture with a magenta pointer at `pointer`. Each knows the other's endpoint.
    void StartHosts(const std::string& display, Rect pointer) {
        desktop_ = std::make_unique<Desktop>(hosts_->b, display);
        ASSERT_TRUE(desktop_->WaitForPanelStrut()) << "no window manager kept the panel's strip";
        a_ = std::make_unique<ShareHost>(hosts_->a, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}});
        b_ = std::make_unique<ShareHost>(hosts_->b, ShareHostOptions{SHARE_PEER_PROGRAM, kWidth, kHeight, {}, {}},
                                         ShareHostPlace{display, {}});
        ASSERT_TRUE(Introduce(*a_, *b_, *hosts_));
        a_->OnScreen([&](TestSupport::XTestClient& screen) {
            screen.PutBgra(0, 0, kWidth, kHeight, MarkedPicture());
            Display* x = screen.connection().display();
            const std::vector<std::uint32_t> magenta(kCursorSide * kCursorSide, 0xFFFF00FFu);
            XDefineCursor(x, screen.connection().root(),
                          TestSupport::MakeArgbCursor(x, magenta, kCursorSide, kCursorSide, 0, 0));
            screen.WarpPointer(pointer.x, pointer.y);
        });
    }

    void Mirror() {
        ASSERT_TRUE(b_->WaitFor("receiver capability cache ready", kStartWait));
        const std::size_t fromA = a_->Mark();
        const std::size_t fromB = b_->Mark();
        ASSERT_EQ(a_->Ask("mirror", "mirror ", kStartWait), "mirror 1");
        ASSERT_TRUE(b_->WaitFor("StartReceiver", kStartWait, fromB));
        ASSERT_TRUE(a_->WaitFor("video negotiation committed", kStepWait, fromA));
    }

    std::vector<std::uint32_t> ScreenOfB(int width, int height) const {
        std::vector<std::uint32_t> pixels;
        b_->OnScreen([&](TestSupport::XTestClient& screen) { pixels = screen.RootPixels(0, 0, width, height); });
        return pixels;
    }

    // Waits until B's screen shows the whole picture on the monitor, first row on its first,
    // last row on its last, with the sender's pointer at `pointer` (on B's screen), and checks
    // that it does; the screen of the last look.
    std::vector<std::uint32_t> ExpectPictureCovers(int screenWidth, int screenHeight, const Rect& monitor,
                                                   const Rect& pointer) const {
        const Placement covering{monitor.y, monitor.y + monitor.height - 1, true};
        std::vector<std::uint32_t> screen;
        Placement placement;
        Rect corner{-1, -1, 0, 0};
        const auto near = [](int a, int b) { return std::abs(a - b) <= 8; };
        const auto deadline = std::chrono::steady_clock::now() + kStartWait;
        while (std::chrono::steady_clock::now() < deadline) {
            screen = ScreenOfB(screenWidth, screenHeight);
            if (screen.size() == static_cast<std::size_t>(screenWidth) * screenHeight) {
                placement = PlacementOn(screen, screenWidth, monitor);
                corner = CursorCorner(screen, screenWidth, monitor);
                if (placement == covering && near(corner.x, pointer.x) && near(corner.y, pointer.y)) break;
            }
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(placement.firstTop, covering.firstTop) << placement.Text();
        EXPECT_EQ(placement.lastBottom, covering.lastBottom) << placement.Text();
        EXPECT_TRUE(placement.greyMiddle) << placement.Text();
        EXPECT_NEAR(corner.x, pointer.x, 8);
        EXPECT_NEAR(corner.y, pointer.y, 8);
        return screen;
    }

    // The top left corner of the magenta pixels on the monitor, or -1, -1.
    static Rect CursorCorner(const std::vector<std::uint32_t>& screen, int screenWidth, const Rect& monitor) {
        Rect corner{-1, -1, 0, 0};
        for (int y = monitor.y; y < monitor.y + monitor.height; ++y) {
            for (int x = monitor.x; x < monitor.x + monitor.width; ++x) {
                if (!IsMagenta(screen[static_cast<std::size_t>(y) * screenWidth + x])) continue;
                if (corner.y < 0) corner.y = y;
                if (corner.x < 0 || x < corner.x) corner.x = x;
            }
        }
        return corner;
    }

    std::unique_ptr<TestSupport::LinkedHosts> hosts_;
    std::unique_ptr<Desktop> desktop_;
    std::unique_ptr<ShareHost> a_;
    std::unique_ptr<ShareHost> b_;
};

TEST_F(ShareDesktopTest, APictureReceivedUnderATopPanelCoversTheWholeScreen) {
    const TestSupport::XvfbServer screenOfB(kWidth, kHeight, 24, TestSupport::ChildOptions{hosts_->b.Path(), std::nullopt, {}});
    const Rect pointer{400, 300, 0, 0};
    ASSERT_NO_FATAL_FAILURE(StartHosts(screenOfB.DisplayName(), pointer));
    ASSERT_NO_FATAL_FAILURE(Mirror());

    ExpectPictureCovers(kWidth, kHeight, Rect{0, 0, kWidth, kHeight}, pointer);
}

// The monitor the picture goes to is the primary one, here on the right of another of a
// different size: the window manager makes the window full screen there and nowhere else.
TEST_F(ShareDesktopTest, OnTwoMonitorsThePictureCoversThePrimaryOneOverItsPanel) {
    SKIP_WITHOUT_XORG_DUMMY();
    const TestSupport::XorgDummyServer server;
    const auto xrandr = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"env", "DISPLAY=" + server.Display(), "xrandr"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        TestSupport::RunCommandOrThrow(argv);
    };
    // DUMMY0 (1920x1080) moves right of a new 1280x720 DUMMY1 and stays primary.
    xrandr({"--newmode", "pondrell1280", "74.25", "1280", "1390", "1430", "1650", "720", "725", "730", "750"});
    xrandr({"--addmode", "DUMMY1", "pondrell1280"});
    xrandr({"--output", "DUMMY1", "--mode", "pondrell1280", "--left-of", "DUMMY0", "--output", "DUMMY0", "--primary"});
    const int screenWidth = 1280 + 1920;
    const int screenHeight = 1080;
    const Rect primary{1280, 0, 1920, 1080};
    const Rect other{0, 0, 1280, 720};

    const Rect pointer{400, 300, 0, 0};
    ASSERT_NO_FATAL_FAILURE(StartHosts(server.Display(), pointer));
    ASSERT_NO_FATAL_FAILURE(Mirror());

    // Scaled by 1.5 into the primary monitor.
    const auto screen = ExpectPictureCovers(screenWidth, screenHeight, primary,
                                            Rect{primary.x + pointer.x * 3 / 2, primary.y + pointer.y * 3 / 2, 0, 0});
    const Placement onOther = PlacementOn(screen, screenWidth, other);
    EXPECT_EQ(onOther, Placement{}) << "on the other monitor: " << onOther.Text();
}

}  // namespace
}  // namespace Share::Test
