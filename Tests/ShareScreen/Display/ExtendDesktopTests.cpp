// Extend on a user's desktop: a window manager (openbox, xfwm4, or none), a panel with a tray
// (trayer's XEmbed tray, or lxqt-panel's StatusNotifier host, which follows the primary monitor
// by itself) holding a tray icon, and a window of the user's, on an Xorg dummy server with the
// driver's session half. Left of the primary display, the primary display moves right by the
// virtual display's width and the desktop goes with it: the window and the tray icon are read
// on the primary output's pixels during the share, and where they were after it, whether
// Detach or the undo of a program that died ends it; a window put on the virtual display
// during the share is on the user's monitor after it. Right of it, nothing moves.
// With two monitors, the primary on either, each side: the virtual display covers neither
// monitor (its pixels, what the capture sends, show none of the user's windows), each monitor
// keeps its windows, a maximised one and the tray with its reserved strip included, and the
// pointer stays on the user's monitor, where a new window that asks for no place opens;
// afterwards all is where it was.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>

#include "Support/Desktop/DBusDaemon.h"
#include "Support/Desktop/DesktopSession.h"
#include "Support/ProgramAsanOptions.h"
#include "Support/X11/UserWindows.h"
#include "VirtualDisplayDriverFixture.h"

#ifndef COLOUR_TRAY_ICON_PROGRAM
#error "COLOUR_TRAY_ICON_PROGRAM must name the tray icon program"
#endif
#ifndef TRAY_PROBE_PROGRAM
#error "TRAY_PROBE_PROGRAM must name the tray probe"
#endif

namespace {

using namespace VirtualDisplayDriverTesting;
using TestSupport::ColourBox;

constexpr std::uint32_t kWindowColour = 0xCC3300;
constexpr std::uint32_t kIconColour = 0x11EE22;
// A window the user opens on the virtual display during the share.
constexpr std::uint32_t kLaterColour = 0x3366CC;
// With two monitors: a window on the other monitor, and a maximised one.
constexpr std::uint32_t kSecondColour = 0x33AA99;
constexpr std::uint32_t kMaximisedColour = 0x9933CC;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Generous: desktops start slowly on a loaded machine.
constexpr auto kWait = 60s;

enum class Manager { None, Openbox, Xfwm4 };
enum class Panel { Trayer, LxqtPanel };
enum class End { Detach, ProgramDied };
enum class Monitors { One, PrimaryLeft, PrimaryRight };

struct DesktopCase {
    const char* name;
    Manager manager;
    Panel panel;
    std::uint32_t placement;  // 2 left, 1 right
    End end;
    // A second monitor beside the primary, on its right or its left.
    Monitors monitors = Monitors::One;
};

void PrintTo(const DesktopCase& c, std::ostream* out) { *out << c.name; }

// The desktop's programs on the display, on a bus and in session folders of their own; what
// they write goes to <name>.log in the folder.
class Desktop {
public:
    explicit Desktop(std::string display) : display_(std::move(display)) {
        TestSupport::MakeSessionFolders(folder_.Path());
        bus_ = std::make_unique<TestSupport::DBusDaemon>(folder_.Path());
    }

    void StartManager(Manager manager) {
        if (manager == Manager::Openbox) manager_ = Start("manager", {"openbox"});
        // Without its compositor, which leaves a new part of the screen unpainted on a server without a GPU.
        if (manager == Manager::Xfwm4) manager_ = Start("manager", {"xfwm4", "--compositor=off"});
    }

    // trayer along the bottom from the left, its width as its icons need; lxqt-panel along the
    // bottom with only its StatusNotifier host, items at its right end.
    // With `reserving`, trayer keeps windows out of its strip (on the toolkit's first monitor).
    void StartPanel(Panel panel, bool reserving = false) {
        if (panel == Panel::Trayer) {
            std::vector<std::string> command = {"trayer",   "--edge",   "bottom", "--align",       "left",
                                                "--widthtype", "request", "--height", "32", "--transparent", "false"};
            if (reserving) command.insert(command.end(), {"--SetPartialStrut", "true"});
            panel_ = Start("panel", command);
            return;
        }
        const fs::path config = folder_ / "panel.conf";
        std::ofstream(config) << "[General]\n__userfile__=true\npanels=panel1\n\n"
                                 "[panel1]\nposition=Bottom\npanelSize=32\niconSize=22\nplugins=statusnotifier\n"
                                 "alignment=-1\nhidable=false\nlineCount=1\nlockPanel=true\nwidth=100\n"
                                 "width-percent=true\n\n[statusnotifier]\ntype=statusnotifier\n";
        panel_ = Start("panel", {"lxqt-panel", "-c", config.string()});
    }

    void StartIcon() { icon_ = Start("icon", {COLOUR_TRAY_ICON_PROGRAM, "11EE22"}); }

    // What the tray probe finds: "tray host: XEmbed", "tray host: StatusNotifier", or else.
    std::string TrayHost() {
        auto probe = Start("probe", {TRAY_PROBE_PROGRAM, "--check"});
        probe->Wait(20s);
        std::ifstream log(folder_ / "probe.log");
        std::string last;
        for (std::string line; std::getline(log, line);) last = line;
        return last;
    }

    std::string Logs() const {
        std::string text;
        for (const char* name : {"manager", "panel", "icon"}) {
            std::ifstream in(folder_ / (std::string(name) + ".log"));
            text += std::string("--- ") + name + "\n" +
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return text;
    }

private:
    std::unique_ptr<TestSupport::ChildProcess> Start(const std::string& name, const std::vector<std::string>& command) {
        std::vector<std::string> argv = TestSupport::SessionEnvironment(folder_.Path(), display_, bus_->Address());
        // The sanitizer's options for Qt programs: the test's own would stop the tray probe and the icon.
        argv.insert(argv.end(), {"QT_QPA_PLATFORM=xcb", TestSupport::ProgramAsanOptions(), "LOG=" + (folder_ / (name + ".log")).string(), "/bin/sh",
                                 "-c", "exec \"$0\" \"$@\" >>\"$LOG\" 2>&1"});
        argv.insert(argv.end(), command.begin(), command.end());
        return std::make_unique<TestSupport::ChildProcess>(argv);
    }

    const std::string display_;
    TestSupport::TempFolder folder_{"pondrell-extend-desktop"};
    std::unique_ptr<TestSupport::DBusDaemon> bus_;
    std::unique_ptr<TestSupport::ChildProcess> manager_;
    std::unique_ptr<TestSupport::ChildProcess> panel_;
    std::unique_ptr<TestSupport::ChildProcess> icon_;
};

// Where each colour is on the screen; empty boxes for colours not shown.
struct Seen {
    std::optional<ColourBox> window;
    std::optional<ColourBox> icon;
    std::optional<ColourBox> later;
    bool operator==(const Seen&) const = default;
};

std::string Text(const std::optional<ColourBox>& box) { return box ? box->Text() : "nowhere"; }

std::string Text(const Seen& seen) {
    return "window " + Text(seen.window) + ", icon " + Text(seen.icon) + ", later window " + Text(seen.later);
}

std::optional<ColourBox> Moved(const std::optional<ColourBox>& box, int dx) {
    if (!box) return box;
    return ColourBox{box->left + dx, box->top, box->right + dx, box->bottom};
}

class ExtendDesktopTest : public VirtualDisplayDriverTest, public testing::WithParamInterface<DesktopCase> {
protected:
    void SetUp() override {
        const DesktopCase& c = GetParam();
        for (const char* program : {"/usr/bin/trayer", "/usr/bin/lxqt-panel", "/usr/bin/openbox", "/usr/bin/xfwm4"}) {
            if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
        }
        ASSERT_NO_FATAL_FAILURE(VirtualDisplayDriverTest::SetUp());
        if (IsSkipped()) return;
        if (c.monitors != Monitors::One) {
            ASSERT_TRUE(TestSupport::SwitchOnSecondMonitor(*x_, c.monitors == Monitors::PrimaryRight));
        }
        desktop_ = std::make_unique<Desktop>(server_->Display());
        desktop_->StartManager(c.manager);
        if (c.manager != Manager::None) {
            ASSERT_TRUE(WaitFor([&] { return WindowManagerRuns(); })) << "no window manager came up";
        }
        desktop_->StartPanel(c.panel, c.monitors != Monitors::One);
        const std::string host = c.panel == Panel::Trayer ? "tray host: XEmbed" : "tray host: StatusNotifier";
        ASSERT_TRUE(WaitFor([&] { return desktop_->TrayHost() == host; })) << "no " << host;
        desktop_->StartIcon();
        window_ = std::make_unique<TestSupport::UserWindow>(*x_, PrimaryX() + 901, 300, 300, 200, kWindowColour);
        // Shown, and in the same place on two looks in a row: the panel and the manager have
        // placed them.
        std::optional<Seen> last;
        ASSERT_TRUE(WaitFor([&] {
            const Seen seen = Look();
            const bool settled = seen.window && seen.icon && last == seen;
            last = seen;
            return settled;
        })) << Text(Look());
        if (c.manager != Manager::None) {
            ASSERT_TRUE(WaitFor([&] { return Framed(window_->Id()); })) << "the manager did not take the window";
        }
        barrier_ = Platform::Display::CreateX11DesktopWindows(server_->Display());
        windows_ = Platform::Display::CreateX11DesktopWindows(server_->Display());
    }

    void TearDown() override {
        if (HasFailure() && desktop_) std::cout << desktop_->Logs();
        later_.reset();
        maximised_.reset();
        second_.reset();
        window_.reset();
        VirtualDisplayDriverTest::TearDown();
        desktop_.reset();
    }

    // Polls a look at the screen until it holds.
    static bool WaitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

    Seen Look() {
        const ScreenLayout layout = Layout();
        const auto picture = TestSupport::ReadRoot(*x_, 0, 0, static_cast<std::uint16_t>(layout.width),
                                                   static_cast<std::uint16_t>(layout.height));
        if (!picture) return {};
        return {TestSupport::FindColour(*picture, 0, 0, kWindowColour), TestSupport::FindColour(*picture, 0, 0, kIconColour),
                TestSupport::FindColour(*picture, 0, 0, kLaterColour)};
    }

    // Waits until the screen shows `expected`; then, once every program on it has answered a
    // ping (and so made every move it was going to), it must still show it.
    void ExpectSeen(const Seen& expected) {
        EXPECT_TRUE(WaitFor([&] { return Look() == expected; })) << "expected " << Text(expected);
        std::vector<Platform::Display::DesktopWindow> all;
        ASSERT_EQ(barrier_->List(all), 0U);
        barrier_->AwaitPrograms(all, 20s);
        EXPECT_EQ(Text(Look()), Text(expected));
    }

    bool WindowManagerRuns() {
        const auto named = WindowProperty(x_->Root(), "_NET_SUPPORTING_WM_CHECK");
        return named && WindowProperty(*named, "_NET_SUPPORTING_WM_CHECK") == named;
    }

    std::optional<xcb_window_t> WindowProperty(xcb_window_t window, const char* name) {
        xcb_connection_t* c = x_->Get();
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        if (atom == nullptr) return std::nullopt;
        xcb_get_property_reply_t* reply =
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        std::free(atom);
        std::optional<xcb_window_t> value;
        if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) == 4) {
            value = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        }
        std::free(reply);
        return value;
    }

    bool Framed(xcb_window_t window) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(x_->Get(), xcb_query_tree(x_->Get(), window), nullptr);
        const bool framed = tree != nullptr && tree->parent != x_->Root();
        std::free(tree);
        return framed;
    }

    xcb_atom_t Atom(const char* name) {
        xcb_connection_t* c = x_->Get();
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
        std::free(reply);
        return atom;
    }

    // Asked of the window manager as a user's click on the maximise button would; kept below
    // the other windows, so that those on its monitor show.
    void Maximise(xcb_window_t window) {
        for (const auto& [first, second] : {std::pair{"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"},
                                            std::pair{"_NET_WM_STATE_BELOW", ""}}) {
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = Atom("_NET_WM_STATE");
            message.data.data32[0] = 1;
            message.data.data32[1] = Atom(first);
            message.data.data32[2] = *second != 0 ? Atom(second) : XCB_NONE;
            message.data.data32[3] = 2;
            xcb_send_event(x_->Get(), 0, x_->Root(),
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&message));
        }
        std::free(xcb_get_input_focus_reply(x_->Get(), xcb_get_input_focus(x_->Get()), nullptr));
    }

    bool Maximised(xcb_window_t window) {
        xcb_connection_t* c = x_->Get();
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, Atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64), nullptr);
        std::vector<xcb_atom_t> states;
        if (reply != nullptr && reply->format == 32) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            states.assign(atoms, atoms + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        const auto has = [&](const char* name) {
            return std::find(states.begin(), states.end(), Atom(name)) != states.end();
        };
        return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
    }

    Platform::Display::PointerPlace Pointer() {
        xcb_query_pointer_reply_t* reply =
            xcb_query_pointer_reply(x_->Get(), xcb_query_pointer(x_->Get(), x_->Root()), nullptr);
        const Platform::Display::PointerPlace place{reply != nullptr ? reply->root_x : -1,
                                                    reply != nullptr ? reply->root_y : -1};
        std::free(reply);
        return place;
    }

    std::int16_t PrimaryX() const { return GetParam().monitors == Monitors::PrimaryRight ? kWidth : 0; }

    std::unique_ptr<Desktop> desktop_;
    std::unique_ptr<TestSupport::UserWindow> window_;
    std::unique_ptr<TestSupport::UserWindow> later_;
    // With two monitors: a window on the other monitor, and a maximised one.
    std::unique_ptr<TestSupport::UserWindow> second_;
    std::unique_ptr<TestSupport::UserWindow> maximised_;
    // Pings every program on the screen.
    std::unique_ptr<Platform::Display::IDesktopWindows> barrier_;
};

TEST_P(ExtendDesktopTest, TheUsersDesktopStaysOnTheUsersMonitor) {
    const DesktopCase& c = GetParam();
    const std::string layoutBefore = LayoutText(Layout());
    const Seen before = Look();
    ASSERT_TRUE(before.window && before.icon);
    ASSERT_LT(before.window->right, kWidth);
    ASSERT_LT(before.icon->right, kWidth);

    MakeDisplay();
    ASSERT_TRUE(display_->Attach(kWidth, kHeight, c.placement)) << display_->LastError();
    const bool left = c.placement == 2;
    EXPECT_EQ(TestSupport::Placement(Layout(), Output("DUMMY0")), left ? "+1920+0 1920x1080" : "+0+0 1920x1080");
    // Left, on the primary output's pixels, each where it was on the monitor.
    ExpectSeen({Moved(before.window, left ? kWidth : 0), Moved(before.icon, left ? kWidth : 0), std::nullopt});

    // A window the user opens at the left of the screen: left, on the virtual display.
    later_ = std::make_unique<TestSupport::UserWindow>(*x_, 200, 300, 300, 200, kLaterColour);
    std::optional<ColourBox> later;
    ASSERT_TRUE(WaitFor([&] { return (later = Look().later).has_value(); }));
    const Seen during{Moved(before.window, left ? kWidth : 0), Moved(before.icon, left ? kWidth : 0), later};
    ExpectSeen(during);

    if (c.end == End::Detach) {
        display_->Detach();
    } else {
        // What the display watcher, or the next start, does after the program died.
        ShareScreen::PutBackDisplayLeftovers(server_->Display(), ShareScreen::LeftoverOwner::EndedProgram);
    }
    EXPECT_EQ(LayoutText(Layout()), layoutBefore);
    // The later window stays where the user put it, on the virtual display (now the user's
    // monitor), or comes back with the primary display if the manager put it there (xfwm4
    // counts only connected outputs as monitors, and the driver's connector reports none).
    ExpectSeen({before.window, before.icon, left && later->left >= kWidth ? Moved(later, -kWidth) : later});
}

// The output a point lies on, "none" when it is on none.
std::string OutputAt(const ScreenLayout& layout, int x, int y) {
    for (const auto& output : layout.outputs) {
        const auto* crtc = layout.FindCrtc(output.crtc);
        if (crtc != nullptr && crtc->Active() && x >= crtc->x && x < crtc->x + static_cast<int>(crtc->width) &&
            y >= crtc->y && y < crtc->y + static_cast<int>(crtc->height)) {
            return output.name;
        }
    }
    return "none";
}

// The outputs that are on and share a pixel.
std::string Overlapping(const ScreenLayout& layout) {
    std::string pairs;
    for (const auto& a : layout.crtcs) {
        for (const auto& b : layout.crtcs) {
            if (a.id < b.id && a.Active() && b.Active() && a.x < b.x + static_cast<int>(b.width) &&
                b.x < a.x + static_cast<int>(a.width) && a.y < b.y + static_cast<int>(b.height) &&
                b.y < a.y + static_cast<int>(a.height)) {
                pairs += std::to_string(a.id) + "/" + std::to_string(b.id) + " ";
            }
        }
    }
    return pairs;
}

class ExtendTwoMonitorsTest : public ExtendDesktopTest {
protected:
    static constexpr std::uint32_t kColours[] = {kWindowColour, kIconColour, kSecondColour, kMaximisedColour};
    using Boxes = std::vector<std::optional<ColourBox>>;

    // One pass over the screen for all the colours: a look is taken many times a second.
    Boxes LookAll() {
        const ScreenLayout layout = Layout();
        const auto picture = TestSupport::ReadRoot(*x_, 0, 0, static_cast<std::uint16_t>(layout.width),
                                                   static_cast<std::uint16_t>(layout.height));
        Boxes boxes(std::size(kColours));
        if (!picture) return boxes;
        const std::uint32_t* pixel = picture->pixels.data();
        for (int y = 0; y < picture->height; ++y) {
            for (int x = 0; x < picture->width; ++x, ++pixel) {
                for (std::size_t i = 0; i < std::size(kColours); ++i) {
                    if (*pixel != kColours[i]) continue;
                    auto& box = boxes[i];
                    if (!box) {
                        box = ColourBox{x, y, x, y};
                        continue;
                    }
                    box->left = std::min(box->left, x);
                    box->right = std::max(box->right, x);
                    box->top = std::min(box->top, y);
                    box->bottom = std::max(box->bottom, y);
                }
            }
        }
        return boxes;
    }

    static std::string Text(const Boxes& boxes) {
        std::string text;
        for (const auto& box : boxes) text += ::Text(box) + " ";
        return text;
    }

    // The windows as the window manager lists them, for a failure's message.
    std::string Windows() {
        std::vector<Platform::Display::DesktopWindow> all;
        barrier_->List(all);
        std::string text = "windows:";
        for (const auto& window : all) {
            text += " " + std::to_string(window.id) + " " + std::to_string(window.width) + "x" +
                    std::to_string(window.height) + "+" + std::to_string(window.x) + "+" + std::to_string(window.y);
        }
        return text + " layout " + LayoutText(Layout()) + " (window " + std::to_string(window_->Id()) +
               (second_ ? ", second " + std::to_string(second_->Id()) : "") +
               (maximised_ ? ", maximised " + std::to_string(maximised_->Id()) : "") + ")";
    }

    // Where each panel reserves its strip along the bottom, against where the panel is:
    // "panel 0..23 strip 0..23".
    std::string Strips() {
        std::vector<Platform::Display::DesktopWindow> all;
        std::vector<Platform::Display::ReservedStrip> strips;
        EXPECT_EQ(barrier_->List(all), 0U);
        EXPECT_EQ(barrier_->ListStrips(strips), 0U);
        std::string text;
        for (const auto& strip : strips) {
            for (const auto& window : all) {
                if (window.id != strip.id) continue;
                text += "panel " + std::to_string(window.x) + ".." + std::to_string(window.x + window.width - 1) +
                        " strip " + std::to_string(strip.values[10]) + ".." + std::to_string(strip.values[11]) + "; ";
            }
        }
        return text;
    }

    // As ExpectSeen: shown, and still so once every program has answered a ping.
    void ExpectAll(const Boxes& expected) {
        EXPECT_TRUE(WaitFor([&] { return LookAll() == expected; })) << "expected " << Text(expected) << Windows();
        std::vector<Platform::Display::DesktopWindow> all;
        ASSERT_EQ(barrier_->List(all), 0U);
        barrier_->AwaitPrograms(all, 20s);
        EXPECT_EQ(Text(LookAll()), Text(expected));
    }
};

TEST_P(ExtendTwoMonitorsTest, EachMonitorKeepsItsDesktopAndTheVirtualDisplayShowsNoneOfIt) {
    const DesktopCase& c = GetParam();
    const bool left = c.placement == 2;
    const std::int16_t primaryX = PrimaryX();
    const std::int16_t otherX = static_cast<std::int16_t>(kWidth - primaryX);
    second_ = std::make_unique<TestSupport::UserWindow>(*x_, otherX + 500, 200, 300, 200, kSecondColour);
    // Maximised on a monitor that moves, where one does: the primary on the left, else the other.
    maximised_ = std::make_unique<TestSupport::UserWindow>(*x_, (left ? primaryX : otherX) + 300, 400, 400, 300,
                                                           kMaximisedColour);
    ASSERT_TRUE(WaitFor([&] { return Framed(maximised_->Id()); })) << "the manager did not take the window";
    Maximise(maximised_->Id());
    ASSERT_TRUE(WaitFor([&] {
        const Boxes boxes = LookAll();
        return Maximised(maximised_->Id()) && boxes[3] && boxes[3]->right - boxes[3]->left > kWidth / 2;
    })) << Text(LookAll()) << Windows();
    xcb_warp_pointer(x_->Get(), XCB_NONE, x_->Root(), 0, 0, 0, 0, static_cast<std::int16_t>(primaryX + 960), 540);
    xcb_flush(x_->Get());
    std::optional<Boxes> last;
    ASSERT_TRUE(WaitFor([&] {
        const Boxes boxes = LookAll();
        const bool settled = std::all_of(boxes.begin(), boxes.end(), [](const auto& box) { return box.has_value(); }) &&
                             last == boxes;
        last = boxes;
        return settled;
    })) << Text(LookAll()) << Windows();
    const ScreenLayout layoutBefore = Layout();
    const std::string textBefore = LayoutText(layoutBefore);
    const Boxes before = LookAll();
    const Platform::Display::PointerPlace pointerBefore = Pointer();
    const std::string stripsBefore = Strips();
    ASSERT_EQ(OutputAt(layoutBefore, pointerBefore.x, pointerBefore.y), "DUMMY0");

    MakeDisplay();
    ASSERT_TRUE(display_->Attach(kWidth, kHeight, c.placement)) << display_->LastError();
    const ScreenLayout during = Layout();
    EXPECT_EQ(Overlapping(during), "") << LayoutText(during);
    // Each monitor's windows where they were on it: moved as far as the monitor.
    const auto shiftOf = [&](const std::string& output) {
        const auto* was = layoutBefore.FindCrtc(layoutBefore.FindOutput(output)->crtc);
        const auto* is = during.FindCrtc(during.FindOutput(output)->crtc);
        return is->x - was->x;
    };
    Boxes expected;
    for (const auto& box : before) {
        expected.push_back(Moved(box, shiftOf(OutputAt(layoutBefore, box->left, box->top))));
    }
    ExpectAll(expected);
    // The panel's strip where the panel is.
    const std::string strips = Strips();
    EXPECT_NE(strips, "");
    for (std::size_t at = 0; (at = strips.find("panel ", at)) != std::string::npos; ++at) {
        const std::size_t end = strips.find(';', at);
        const std::string entry = strips.substr(at + 6, end - at - 6);
        EXPECT_EQ(entry.substr(0, entry.find(' ')), entry.substr(entry.rfind(' ') + 1)) << strips;
    }
    EXPECT_TRUE(Maximised(maximised_->Id()));
    EXPECT_EQ(Pointer(), (Platform::Display::PointerPlace{pointerBefore.x + shiftOf("DUMMY0"), pointerBefore.y}));
    // What the capture sends: the virtual display's own pixels, none of them the user's.
    const auto* shown = during.FindCrtc(during.FindOutput(Platform::Text::WideToUtf8(display_->DeviceName()))->crtc);
    ASSERT_NE(shown, nullptr);
    const auto picture =
        TestSupport::ReadRoot(*x_, static_cast<std::int16_t>(shown->x), static_cast<std::int16_t>(shown->y),
                              static_cast<std::uint16_t>(shown->width), static_cast<std::uint16_t>(shown->height));
    ASSERT_TRUE(picture.has_value());
    for (const std::uint32_t colour : kColours) {
        EXPECT_EQ(::Text(TestSupport::FindColour(*picture, shown->x, shown->y, colour)), "nowhere")
            << std::hex << colour;
    }
    // A window that asks for no place opens on the user's monitor: the primary one under openbox,
    // the one that holds the pointer under xfwm4 (the same here).
    later_ = std::make_unique<TestSupport::UserWindow>(*x_, 0, 0, 300, 200, kLaterColour, false);
    std::optional<ColourBox> later;
    ASSERT_TRUE(WaitFor([&] { return (later = Look().later).has_value(); }));
    EXPECT_EQ(OutputAt(during, (later->left + later->right) / 2, (later->top + later->bottom) / 2), "DUMMY0")
        << later->Text();
    later_.reset();

    if (c.end == End::Detach) {
        display_->Detach();
    } else {
        ShareScreen::PutBackDisplayLeftovers(server_->Display(), ShareScreen::LeftoverOwner::EndedProgram);
    }
    EXPECT_EQ(LayoutText(Layout()), textBefore);
    ExpectAll(before);
    EXPECT_EQ(Strips(), stripsBefore);
    EXPECT_TRUE(Maximised(maximised_->Id()));
    EXPECT_EQ(Pointer(), pointerBefore);
}

// Each side once with each desktop, the primary on either monitor, each end.
INSTANTIATE_TEST_SUITE_P(
    TwoMonitors, ExtendTwoMonitorsTest,
    testing::Values(DesktopCase{"OpenboxTrayerLeftPrimaryLeft", Manager::Openbox, Panel::Trayer, 2, End::Detach,
                                Monitors::PrimaryLeft},
                    DesktopCase{"OpenboxTrayerRightPrimaryRightProgramDied", Manager::Openbox, Panel::Trayer, 1,
                                End::ProgramDied, Monitors::PrimaryRight},
                    DesktopCase{"Xfwm4LxqtPanelLeftPrimaryRightProgramDied", Manager::Xfwm4, Panel::LxqtPanel, 2,
                                End::ProgramDied, Monitors::PrimaryRight},
                    DesktopCase{"Xfwm4LxqtPanelRightPrimaryLeft", Manager::Xfwm4, Panel::LxqtPanel, 1, End::Detach,
                                Monitors::PrimaryLeft}),
    [](const testing::TestParamInfo<DesktopCase>& param) { return param.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Desktops, ExtendDesktopTest,
    testing::Values(DesktopCase{"OpenboxTrayerLeft", Manager::Openbox, Panel::Trayer, 2, End::Detach},
                    DesktopCase{"Xfwm4LxqtPanelLeft", Manager::Xfwm4, Panel::LxqtPanel, 2, End::Detach},
                    DesktopCase{"Xfwm4TrayerLeftProgramDied", Manager::Xfwm4, Panel::Trayer, 2, End::ProgramDied},
                    DesktopCase{"OpenboxLxqtPanelLeftProgramDied", Manager::Openbox, Panel::LxqtPanel, 2,
                                End::ProgramDied},
                    DesktopCase{"NoManagerTrayerLeft", Manager::None, Panel::Trayer, 2, End::Detach},
                    DesktopCase{"OpenboxTrayerRight", Manager::Openbox, Panel::Trayer, 1, End::Detach},
                    DesktopCase{"Xfwm4LxqtPanelRight", Manager::Xfwm4, Panel::LxqtPanel, 1, End::Detach}),
    [](const testing::TestParamInfo<DesktopCase>& param) { return param.param.name; });

}  // namespace
