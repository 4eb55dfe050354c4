// The tray program under real desktop tray hosts (lxqt-panel's StatusNotifier host, trayer's
// XEmbed tray), each started after the program on its own display and bus, driven through
// the pointer and the keyboard as a user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TrayProgramFixture.h"

namespace {

using namespace std::chrono_literals;
using namespace TrayProgramTesting;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
// Both hosts sit along the bottom edge, lower than this.
constexpr int kStripHeight = 40;

struct Spot {
    int x = 0;
    int y = 0;
};

class TrayDesktopHostTest : public TrayProgramTest {
protected:
    // A program of the desktop on the tray program's display and bus; what it writes goes to
    // <name>.log in the test's folder.
    std::unique_ptr<ChildProcess> StartOnDesktop(const std::string& name, const std::vector<std::string>& command) {
        std::vector<std::string> argv =
            TestSupport::SessionEnvironment(folder_.Path(), xvfb_->DisplayName(), bus_->Address());
        argv.insert(argv.end(), {"QT_QPA_PLATFORM=xcb", "LOG=" + (folder_ / (name + ".log")).string(), "/bin/sh", "-c",
                                 "exec \"$0\" \"$@\" >>\"$LOG\" 2>&1"});
        argv.insert(argv.end(), command.begin(), command.end());
        return std::make_unique<ChildProcess>(argv, ChildOptions{namespace_->Path(), std::nullopt, {}});
    }

    // lxqt-panel along the bottom with only its StatusNotifier plugin, so that the strip shows
    // nothing but the items.
    std::unique_ptr<ChildProcess> StartLxqtPanel() {
        const auto config = folder_ / "panel.conf";
        std::ofstream(config) << "[General]\n__userfile__=true\npanels=panel1\n\n"
                                 "[panel1]\nposition=Bottom\npanelSize=32\niconSize=22\nplugins=statusnotifier\n"
                                 "alignment=-1\nhidable=false\nlineCount=1\nlockPanel=true\nwidth=100\n"
                                 "width-percent=true\n\n[statusnotifier]\ntype=statusnotifier\n";
        return StartOnDesktop("lxqt-panel", {"lxqt-panel", "-c", config.string()});
    }

    // Until the probe of the desktop sees the host of `kind` ("StatusNotifier", "XEmbed").
    void WaitForTrayHost(const std::string& kind) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        std::string check;
        while (check != "tray host: " + kind && std::chrono::steady_clock::now() < end) {
            auto probe = StartOnDesktop("check", {TRAY_PROBE_PROGRAM, "--check"});
            probe->Wait(20s);
            std::ifstream log(folder_ / "check.log");
            for (std::string line; std::getline(log, line);) check = line;
            if (check != "tray host: " + kind) std::this_thread::sleep_for(200ms);
        }
        ASSERT_EQ(check, "tray host: " + kind);
    }

    // How often the program's day logs hold `text`, read once it has ended.
    std::size_t LogCount(const std::string& text) const {
        const std::string logs = DayLogs();
        std::size_t count = 0;
        for (auto at = logs.find(text); at != std::string::npos; at = logs.find(text, at + text.size())) ++count;
        return count;
    }

    static constexpr char kWaitingLine[] = "[UI] tray icon waits for a system tray: none is running yet";

    std::unique_ptr<ChildProcess> StartTrayer() {
        return StartOnDesktop("trayer", {"trayer", "--edge", "bottom", "--align", "left", "--widthtype", "request",
                                         "--height", "32", "--transparent", "false"});
    }

    // xdotool's commands on the display, e.g. {"mousemove", "10", "10", "click", "3"}.
    void Xdotool(const std::vector<std::string>& commands) {
        std::vector<std::string> argv = {"env", "DISPLAY=" + xvfb_->DisplayName(), "xdotool"};
        argv.insert(argv.end(), commands.begin(), commands.end());
        ChildProcess tool(argv, ChildOptions{namespace_->Path(), std::nullopt, {}});
        ASSERT_EQ(tool.Wait(20s), 0);
    }

    std::vector<std::uint32_t> Screen() {
        std::vector<std::uint32_t> pixels;
        OnScreen([&](TestSupport::XTestClient& screen) { pixels = screen.RootPixels(0, 0, kScreenWidth, kScreenHeight); });
        return pixels;
    }

    // The icon's centre once it is drawn in the host's strip: the box of the pixels that
    // differ from the strip's commonest colour (the root window's, around the host), as
    // large as an icon and with the many colours of a drawn one, and in the same place on two
    // looks in a row (the host may still be placing it).
    std::optional<Spot> IconInStrip() {
        std::optional<Spot> last;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            const std::vector<std::uint32_t> screen = Screen();
            if (screen.size() == static_cast<std::size_t>(kScreenWidth) * kScreenHeight) {
                std::map<std::uint32_t, int> counts;
                for (int y = kScreenHeight - kStripHeight; y < kScreenHeight; ++y) {
                    for (int x = 0; x < kScreenWidth; ++x) ++counts[screen[y * kScreenWidth + x]];
                }
                std::uint32_t common = 0;
                int most = 0;
                for (const auto& [colour, count] : counts) {
                    if (count > most) {
                        common = colour;
                        most = count;
                    }
                }
                int left = kScreenWidth;
                int right = -1;
                int top = kScreenHeight;
                int bottom = -1;
                for (int y = kScreenHeight - kStripHeight; y < kScreenHeight; ++y) {
                    for (int x = 0; x < kScreenWidth; ++x) {
                        if (screen[y * kScreenWidth + x] == common) continue;
                        left = std::min(left, x);
                        right = std::max(right, x);
                        top = std::min(top, y);
                        bottom = std::max(bottom, y);
                    }
                }
                const int width = right - left + 1;
                const int height = bottom - top + 1;
                std::optional<Spot> spot;
                if (counts.size() >= 8 && width >= 12 && width <= 48 && height >= 12 && height <= kStripHeight) {
                    spot = Spot{(left + right) / 2, (top + bottom) / 2};
                }
                if (spot && last && spot->x == last->x && spot->y == last->y) return spot;
                last = spot;
            }
            std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;
    }

    // lxqt-panel closes a menu of its own again at once when it opens within about a tenth of a
    // second of its previous menu closing: the focus change of the new menu's keyboard grab
    // reaches its toolkit as the panel losing activation, and losing activation closes popups.
    // The program sees only the opening and the closing; a person's next click comes later than
    // that, so a click on the icon waits until a menu closed this long ago.
    static constexpr std::chrono::milliseconds kReopenAfterClose{1000};

    // A click of `button` on the icon, as a person would make it after a menu closed.
    void ClickIcon(const Spot& icon, int button) {
        std::this_thread::sleep_until(menuClosedAt_ + kReopenAfterClose);
        Xdotool({"mousemove", std::to_string(icon.x), std::to_string(icon.y), "click", std::to_string(button)});
    }

    // How many pixels still differ from `before` once the menu is gone (0), or at the bound.
    std::size_t MenuGone(const std::vector<std::uint32_t>& before) {
        const std::size_t changed = ScreenChangeFrom(before, [](std::size_t count) { return count == 0; });
        if (changed == 0) menuClosedAt_ = std::chrono::steady_clock::now();
        return changed;
    }

    // A click on the icon opens the menu (a box of a dozen entries); Escape with the pointer
    // away closes it again.
    void ExpectClickOpensTheMenu(const Spot& icon, const std::vector<std::uint32_t>& before, int button) {
        ClickIcon(icon, button);
        EXPECT_GE(ScreenChangeFrom(before, [](std::size_t changed) { return changed >= 2000; }), 2000u)
            << "no menu after a click of button " << button;
        Xdotool({"mousemove", "600", "400", "key", "Escape"});
        EXPECT_EQ(MenuGone(before), 0u) << "the menu stayed after Escape";
    }

    // Up picks the menu's last entry, Quit.
    void QuitThroughTheMenu(const Spot& icon, int button, ChildProcess& program) {
        const std::vector<std::uint32_t> before = Screen();
        ClickIcon(icon, button);
        ASSERT_GE(ScreenChangeFrom(before, [](std::size_t changed) { return changed >= 2000; }), 2000u);
        Xdotool({"key", "Up", "Return"});
        EXPECT_EQ(program.Wait(20s), 0);
    }

    std::chrono::steady_clock::time_point menuClosedAt_{};
};

TEST_F(TrayDesktopHostTest, LxqtPanelStartedLaterShowsTheIconAndBothClicksOpenTheMenu) {
    auto program = Start();
    ASSERT_TRUE(WaitForLines(*program, {kWaitingLine, "[Discovery] Windows DNS-SD started"}));
    auto panel = StartLxqtPanel();
    ASSERT_TRUE(WaitForLine(*program, "[UI] tray icon update state=no-devices hasConnectableDevices=NO result=YES"));
    const std::optional<Spot> icon = IconInStrip();
    ASSERT_TRUE(icon) << "no icon drawn in the panel";
    const std::vector<std::uint32_t> before = Screen();
    // The item's own menu for a left click, the panel's copy of it for a right click.
    ExpectClickOpensTheMenu(*icon, before, 1);
    ExpectClickOpensTheMenu(*icon, before, 3);
    // A menu that changed since the panel last showed it (here a check mark) still opens:
    // from the bottom, Quit, About, Check for Updates..., Performance Priority, Show Video Info.
    ClickIcon(*icon, 3);
    ASSERT_GE(ScreenChangeFrom(before, [](std::size_t changed) { return changed >= 2000; }), 2000u);
    Xdotool({"key", "Up", "Up", "Up", "Up", "Up", "Return", "mousemove", "600", "400"});
    ASSERT_TRUE(WaitForLine(*program, "[UI] Show Video Info enabled=YES"));
    ASSERT_EQ(MenuGone(before), 0u);
    ExpectClickOpensTheMenu(*icon, before, 3);
    QuitThroughTheMenu(*icon, 3, *program);
    EXPECT_EQ(LogCount(kWaitingLine), 1u);
    EXPECT_EQ(LogCount("tray icon add failed"), 0u);
}

TEST_F(TrayDesktopHostTest, TrayerStartedLaterDocksTheIconAndBothClicksOpenTheMenu) {
    auto program = Start();
    ASSERT_TRUE(WaitForLines(*program, {kWaitingLine, "[Discovery] Windows DNS-SD started"}));
    auto tray = StartTrayer();
    ASSERT_TRUE(WaitForLine(*program, "[UI] tray icon update state=no-devices hasConnectableDevices=NO result=YES"));
    const std::optional<Spot> icon = IconInStrip();
    ASSERT_TRUE(icon) << "no icon drawn in the tray";
    const std::vector<std::uint32_t> before = Screen();
    ExpectClickOpensTheMenu(*icon, before, 1);
    ExpectClickOpensTheMenu(*icon, before, 3);
    QuitThroughTheMenu(*icon, 1, *program);
    EXPECT_EQ(LogCount(kWaitingLine), 1u);
    EXPECT_EQ(LogCount("tray icon add failed"), 0u);
}

// A desktop whose only tray is an XEmbed one is a desktop: the launch script starts the
// program there, not its demonstration.
TEST_F(TrayDesktopHostTest, LaunchScriptStartsTheProgramBesideAnXEmbedTrayOnly) {
    auto tray = StartTrayer();
    WaitForTrayHost("XEmbed");
    auto program = Start({}, {PONDRELL_LAUNCH_SCRIPT, PONDRELL_BUILD_FOLDER});
    EXPECT_TRUE(WaitForLine(*program, "[UI] tray icon update state=no-devices hasConnectableDevices=NO result=YES"));
    EXPECT_TRUE(IconInStrip());
    EXPECT_EQ(Terminate(*program), 0);
    // A tray that is there is never reported missing, nor the icon's add as failed.
    EXPECT_EQ(LogCount("tray icon waits"), 0u);
    EXPECT_EQ(LogCount("tray icon add failed"), 0u);
}

// The same for a panel whose tray is a StatusNotifier host, with the program started alone.
TEST_F(TrayDesktopHostTest, ProgramStartedBesideARunningLxqtPanelReportsNoMissingTray) {
    auto panel = StartLxqtPanel();
    WaitForTrayHost("StatusNotifier");
    auto program = Start();
    ASSERT_TRUE(WaitForLine(*program, "[UI] tray icon update state=no-devices hasConnectableDevices=NO result=YES"));
    EXPECT_TRUE(IconInStrip());
    EXPECT_EQ(Terminate(*program), 0);
    EXPECT_EQ(LogCount("tray icon waits"), 0u);
    EXPECT_EQ(LogCount("tray icon add failed"), 0u);
}

}  // namespace
