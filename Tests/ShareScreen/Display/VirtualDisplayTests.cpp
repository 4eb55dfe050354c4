// The virtual display's attach and detach logic on a display-control double and the
// topology fake.
#include "ShareScreen/Display/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "DisplayControl/DisplayControl.h"
#include "Platform/Display/DesktopWindows.h"
#include "Platform/Text/Utf.h"
#include "ShareScreen/Display/DisplayLeftovers.h"
#include "ShareScreen/Display/ExtendRecord.h"
#include "ShareScreen/Display/VirtualOutput.h"
#include "Support/FakeDisplayTopology.h"
#include "Support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using TestSupport::FakeDisplayTopology;

const std::string kPrefix = "[Pondrell Screen][VirtualDisplay] ";

// The helper's side as the virtual display sees it: scripted results, and on a successful
// enable the driver's output offers the mode.
struct ControlScript {
    std::uint32_t enableResult = 0;
    std::uint32_t disableResult = 0;
    std::function<void(const DisplayControl::DisplayMode&)> onEnable;
    std::function<void()> onDisable;
    Strings calls;
};

class ScriptedDisplayControl : public DisplayControl::IDisplayControl {
public:
    explicit ScriptedDisplayControl(std::shared_ptr<ControlScript> script) : script_(std::move(script)) {}
    std::uint32_t Enable(const DisplayControl::DisplayMode& mode) override {
        script_->calls.push_back("enable " + std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" +
                                 std::to_string(mode.refreshRate));
        if (script_->enableResult == 0 && script_->onEnable) {
            script_->onEnable(mode);
        }
        return script_->enableResult;
    }
    std::uint32_t Disable() override {
        script_->calls.push_back("disable");
        if (script_->onDisable) {
            script_->onDisable();
        }
        return script_->disableResult;
    }

private:
    std::shared_ptr<ControlScript> script_;
};

// The user's windows as a window manager lists and moves them. Its pings and moves go into
// `events` with the topology's changes, in the order they happen; before each of them, and
// whenever asked, every window must lie on a monitor (its centre on an active CRTC or a
// monitor area), else it is noted in `offMonitor`.
class FakeDesktopWindows : public Platform::Display::IDesktopWindows {
public:
    FakeDesktopWindows(std::shared_ptr<FakeDisplayTopology> topology, std::vector<Platform::Display::DesktopWindow> list)
        : windows(std::move(list)), topology_(std::move(topology)) {
        topology_->beforeChange = [this](const std::string& call) {
            CheckOnMonitors(call);
            if (!call.starts_with("record ")) events.push_back(call);
        };
    }

    std::uint32_t List(std::vector<Platform::Display::DesktopWindow>& out) override {
        out = windows;
        return 0;
    }

    void AwaitPrograms(const std::vector<Platform::Display::DesktopWindow>& which, std::chrono::milliseconds) override {
        std::string event = "await";
        for (const auto& window : which) event += " " + std::to_string(window.id);
        events.push_back(event);
    }

    std::uint32_t Move(const std::vector<Platform::Display::DesktopWindow>& moves) override {
        for (const auto& move : moves) {
            CheckOnMonitors("move");
            events.push_back("move " + std::to_string(move.id) + " +" + std::to_string(move.x) + "+" +
                             std::to_string(move.y));
            for (auto& window : windows) {
                if (window.id == move.id) {
                    window.x = move.x;
                    window.y = move.y;
                }
            }
        }
        return 0;
    }

    std::uint32_t ListStrips(std::vector<Platform::Display::ReservedStrip>& out) override {
        out = strips;
        return 0;
    }

    std::uint32_t SetStrips(const std::vector<Platform::Display::ReservedStrip>& changed) override {
        for (const auto& strip : changed) {
            std::string event = "strip " + std::to_string(strip.id);
            for (const std::uint32_t value : strip.values) event += " " + std::to_string(value);
            events.push_back(event);
            for (auto& kept : strips) {
                if (kept.id == strip.id) kept = strip;
            }
        }
        return 0;
    }

    std::uint32_t ReadPointer(Platform::Display::PointerPlace& place) override {
        if (!pointer) return Platform::Display::kErrorGenFailure;
        place = *pointer;
        return 0;
    }

    std::uint32_t MovePointer(const Platform::Display::PointerPlace& place) override {
        events.push_back("pointer +" + std::to_string(place.x) + "+" + std::to_string(place.y));
        pointer = place;
        return 0;
    }

    void CheckOnMonitors(const std::string& when) {
        const auto holds = [](std::int64_t x, std::int64_t y, std::int64_t left, std::int64_t top, std::uint32_t width,
                              std::uint32_t height) {
            return x >= left && x < left + width && y >= top && y < top + height;
        };
        for (const auto& window : windows) {
            const std::int64_t x = window.x + window.width / 2;
            const std::int64_t y = window.y + window.height / 2;
            bool shown = false;
            for (const auto& crtc : topology_->layout.crtcs) {
                shown = shown || (crtc.Active() && holds(x, y, crtc.x, crtc.y, crtc.width, crtc.height));
            }
            for (const auto& area : topology_->layout.monitors) {
                shown = shown || holds(x, y, area.x, area.y, area.width, area.height);
            }
            if (!shown) offMonitor.push_back("window " + std::to_string(window.id) + " before " + when);
        }
    }

    std::string Where(std::uint32_t id) const {
        for (const auto& window : windows) {
            if (window.id == id) return "+" + std::to_string(window.x) + "+" + std::to_string(window.y);
        }
        return "gone";
    }

    std::vector<Platform::Display::DesktopWindow> windows;
    std::vector<Platform::Display::ReservedStrip> strips;
    // None: the pointer is on another screen of the display.
    std::optional<Platform::Display::PointerPlace> pointer;
    Strings events;
    Strings offMonitor;

private:
    std::shared_ptr<FakeDisplayTopology> topology_;
};

class VddDisplayTest : public testing::Test {
protected:
    VddDisplayTest() {
        control->onEnable = [this](const DisplayControl::DisplayMode& mode) {
            topology->ExposeVirtualModes(
                {{static_cast<std::uint32_t>(mode.width), static_cast<std::uint32_t>(mode.height)}});
        };
        control->onDisable = [this] { topology->WithdrawVirtualModes(); };
    }

    std::unique_ptr<ShareScreen::IVirtualDisplay> Make() {
        return ShareScreen::CreateVddDisplay(
            {[this] { return std::make_unique<ScriptedDisplayControl>(control); }, topology,
             [this](std::chrono::milliseconds delay) { sleeps.push_back(delay); }, windows});
    }

    Strings Lines() const { return log.Matching(kPrefix); }

    // No output is spare: the enabled driver offers its monitor on the root window.
    void OfferMonitorAreaOnly() {
        control->onEnable = [this](const DisplayControl::DisplayMode& mode) {
            topology->layout.rootOffer = {"Virtual Display Driver", kMonitorName,
                                          {{Platform::Display::kNone, static_cast<std::uint32_t>(mode.width),
                                            static_cast<std::uint32_t>(mode.height), 60}}};
        };
        control->onDisable = [this] { topology->layout.rootOffer = {}; };
    }

    static constexpr const char* kMonitorName = "DISPLAY#ZEL1337#1&0&UID256";

    TestSupport::LogCapture log;
    std::shared_ptr<FakeDisplayTopology> topology = std::make_shared<FakeDisplayTopology>();
    std::shared_ptr<ControlScript> control = std::make_shared<ControlScript>();
    std::vector<std::chrono::milliseconds> sleeps;
    // None unless a test moves windows.
    std::shared_ptr<Platform::Display::IDesktopWindows> windows;
};

TEST_F(VddDisplayTest, WithoutTheHelperAttachFailsWithItsCodeAndTouchesNoDisplay) {
    control->enableResult = 1722;
    auto display = Make();
    EXPECT_FALSE(display->Attach(1920, 1080, 1));
    EXPECT_EQ(display->LastError(), "Display Service could not enable Virtual Display Driver error=1722");
    EXPECT_TRUE(topology->calls.empty());
    EXPECT_EQ(control->calls, (Strings{"enable 1920x1080@60"}));
    EXPECT_EQ(Lines(), (Strings{kPrefix + "RPC enable resolution=1920x1080 refreshRate=60 result=1722"}));
    display.reset();
    EXPECT_EQ(control->calls.size(), 1U);
}

struct PlacementCase {
    std::uint32_t placement;
    bool primaryFlagged;
    std::string origin;
    std::string virtualPlacement;
    std::string primaryPlacement;
    std::string side;
};

class VddDisplayPlacementTest : public VddDisplayTest, public testing::WithParamInterface<PlacementCase> {};

TEST_P(VddDisplayPlacementTest, AttachPlacesTheOutputBesideThePrimaryAndDetachPutsEverythingBack) {
    const PlacementCase& c = GetParam();
    if (c.primaryFlagged) {
        topology->layout.primaryOutput = FakeDisplayTopology::kPrimaryOutput;
    }
    const Platform::Display::ScreenLayout before = topology->layout;
    auto display = Make();
    ASSERT_TRUE(display->Attach(1920, 1080, c.placement)) << display->LastError();
    EXPECT_EQ(display->DeviceName(), L"DUMMY1");
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kVirtualOutput), c.virtualPlacement);
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kPrimaryOutput), c.primaryPlacement);
    EXPECT_EQ(topology->layout.width, 3840U);
    EXPECT_EQ(topology->layout.height, 1080U);
    // Readers that take the output at (0,0) for the primary would take the virtual one.
    EXPECT_EQ(topology->layout.primaryOutput, FakeDisplayTopology::kPrimaryOutput);
    EXPECT_EQ(Lines().back(), kPrefix + "Extend display attached placement=" + c.side +
                                  " resolution=1920x1080 origin=" + c.origin + " source=DUMMY1");

    log.Clear();
    display->Detach();
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kVirtualOutput), "off");
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kPrimaryOutput), "+0+0 1920x1080");
    EXPECT_EQ(topology->layout.width, 1920U);
    EXPECT_EQ(topology->layout.height, 1080U);
    EXPECT_EQ(topology->layout.primaryOutput, before.primaryOutput);
    EXPECT_EQ(control->calls, (Strings{"enable 1920x1080@60", "disable"}));
    EXPECT_EQ(Lines(), (Strings{kPrefix + "Extend display detached result=0", kPrefix + "RPC disable result=0"}));
    EXPECT_EQ(display->DeviceName(), L"");
}

INSTANTIATE_TEST_SUITE_P(
    Sides, VddDisplayPlacementTest,
    testing::Values(PlacementCase{1, false, "1920,0", "+1920+0 1920x1080", "+0+0 1920x1080", "Right"},
                    PlacementCase{1, true, "1920,0", "+1920+0 1920x1080", "+0+0 1920x1080", "Right"},
                    // X has no negative coordinates: the primary moves right instead.
                    PlacementCase{2, false, "-1920,0", "+0+0 1920x1080", "+1920+0 1920x1080", "Left"},
                    PlacementCase{2, true, "-1920,0", "+0+0 1920x1080", "+1920+0 1920x1080", "Left"},
                    // Any placement other than 2 is right.
                    PlacementCase{7, false, "1920,0", "+1920+0 1920x1080", "+0+0 1920x1080", "Right"}));

TEST_F(VddDisplayTest, DetachOnANewObjectDoesNothing) {
    auto display = Make();
    display->Detach();
    display.reset();
    EXPECT_TRUE(topology->calls.empty());
    EXPECT_TRUE(control->calls.empty());
    EXPECT_TRUE(Lines().empty());
}

TEST_F(VddDisplayTest, DestroyingAnAttachedObjectSwitchesTheOutputOffAndEndsTheSession) {
    auto display = Make();
    ASSERT_TRUE(display->Attach(1280, 720, 1)) << display->LastError();
    display.reset();
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kVirtualOutput), "off");
    EXPECT_EQ(topology->layout.width, 1920U);
    EXPECT_EQ(control->calls.back(), "disable");
}

TEST_F(VddDisplayTest, ASecondAttachAtAnotherSizeReplacesTheFirst) {
    auto display = Make();
    ASSERT_TRUE(display->Attach(1920, 1080, 2)) << display->LastError();
    ASSERT_TRUE(display->Attach(1280, 720, 1)) << display->LastError();
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kVirtualOutput), "+1920+0 1280x720");
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kPrimaryOutput), "+0+0 1920x1080");
    EXPECT_EQ(topology->layout.width, 3200U);
    EXPECT_EQ(control->calls, (Strings{"enable 1920x1080@60", "disable", "enable 1280x720@60"}));
}

struct MissingModeCase {
    const char* what;
    std::uint32_t frequency;
    std::string adapter;
};

class VddDisplayMissingModeTest : public VddDisplayTest, public testing::WithParamInterface<MissingModeCase> {};

TEST_P(VddDisplayMissingModeTest, AModeThatNeverAppearsFailsAfterTheWaitAndEndsTheSession) {
    control->onEnable = [this](const DisplayControl::DisplayMode&) {
        topology->ExposeVirtualModes({{1920, 1080}}, GetParam().frequency, GetParam().adapter);
    };
    auto display = Make();
    EXPECT_FALSE(display->Attach(1920, 1080, 1));
    EXPECT_EQ(display->LastError(), "Driver did not expose requested mode after RPC preparation: 1920x1080@60");
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(150, 100ms));
    EXPECT_TRUE(topology->Changes().empty());
    EXPECT_EQ(control->calls, (Strings{"enable 1920x1080@60", "disable"}));
    EXPECT_EQ(Lines().back(), kPrefix + "RPC disable result=0");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VddDisplayMissingModeTest,
    testing::Values(MissingModeCase{"NoAdapter", 60, ""},
                    // The adapter's name must be equal, not merely contain it.
                    MissingModeCase{"AdapterNameOnlyContained", 60, "Virtual Display Driver (legacy)"},
                    MissingModeCase{"ModeAt59Hz", 59, "Virtual Display Driver"}),
    [](const testing::TestParamInfo<MissingModeCase>& param) { return param.param.what; });

TEST_F(VddDisplayTest, WithoutAFreeCrtcAttachFailsAndLeavesTheLayoutAlone) {
    // The spare CRTC is not one the virtual output may use; the primary's is busy.
    topology->layout.outputs[1].possibleCrtcs = {FakeDisplayTopology::kPrimaryCrtc};
    const Platform::Display::ScreenLayout before = topology->layout;
    auto display = Make();
    EXPECT_FALSE(display->Attach(1920, 1080, 2));
    EXPECT_EQ(display->LastError(), "SetDisplayConfig could not activate virtual output, Win32 error=50");
    EXPECT_TRUE(topology->Changes().empty());
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kPrimaryOutput), "+0+0 1920x1080");
    EXPECT_EQ(topology->layout.width, before.width);
    EXPECT_EQ(control->calls.back(), "disable");
}

TEST_F(VddDisplayTest, AConfigurationChangedUnderneathIsReadAgainAndRetried) {
    topology->changeConfigurationOnNextSet = true;
    auto display = Make();
    ASSERT_TRUE(display->Attach(1920, 1080, 1)) << display->LastError();
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kVirtualOutput), "+1920+0 1920x1080");
    EXPECT_EQ(std::count(topology->calls.begin(), topology->calls.end(), "crtc 11 mode=2 +1920+0"), 2);
}

TEST_F(VddDisplayTest, ASizeTheServerDidNotApplyFailsAndTheGuardDetaches) {
    topology->appliedSizeOverride = std::make_pair(1280U, 720U);
    auto display = Make();
    EXPECT_FALSE(display->Attach(1920, 1080, 2));
    EXPECT_EQ(display->LastError(), "Windows did not apply the requested virtual display resolution");
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kVirtualOutput), "off");
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kPrimaryOutput), "+0+0 1920x1080");
    EXPECT_EQ(topology->layout.primaryOutput, Platform::Display::kNone);
    EXPECT_EQ(control->calls.back(), "disable");
    EXPECT_EQ(Lines(), (Strings{kPrefix + "RPC enable resolution=1920x1080 refreshRate=60 result=0",
                                kPrefix + "Extend display detached result=0", kPrefix + "RPC disable result=0"}));
}

// Without a spare output the driver offers its monitor on the root window: the share gets a
// monitor area beside the primary display, and Detach removes it and gives the size back.
TEST_F(VddDisplayTest, WithoutASpareOutputTheDriversMonitorAreaIsTheDisplay) {
    OfferMonitorAreaOnly();
    auto display = Make();
    ASSERT_TRUE(display->Attach(1280, 720, 1)) << display->LastError();
    EXPECT_EQ(display->DeviceName(), L"DISPLAY#ZEL1337#1&0&UID256");
    EXPECT_EQ(topology->Changes(), (Strings{"screen 3200x1080", "monitor DISPLAY#ZEL1337#1&0&UID256 +1920+0 1280x720",
                                            "primary 100"}));
    EXPECT_EQ(Lines().back(), kPrefix + "Extend display attached placement=Right resolution=1280x720 origin=1920,0 "
                                        "source=DISPLAY#ZEL1337#1&0&UID256");
    topology->calls.clear();
    display->Detach();
    EXPECT_EQ(topology->Changes(),
              (Strings{"delete monitor DISPLAY#ZEL1337#1&0&UID256", "primary 0", "screen 1920x1080"}));
    EXPECT_TRUE(topology->layout.monitors.empty());
}

// Detach puts back only what Attach changed: a primary display the user moved elsewhere
// during the share stays where the user put it.
TEST_F(VddDisplayTest, APrimaryTheUserMovedDuringTheShareStaysWhereTheUserPutIt) {
    topology->layout.primaryOutput = FakeDisplayTopology::kPrimaryOutput;
    auto display = Make();
    ASSERT_TRUE(display->Attach(1280, 720, 2)) << display->LastError();
    ASSERT_EQ(topology->Placement(FakeDisplayTopology::kPrimaryOutput), "+1280+0 1920x1080");
    Platform::Display::CrtcInfo moved = *topology->layout.FindCrtc(FakeDisplayTopology::kPrimaryCrtc);
    moved.x = 1600;
    topology->layout.width = 3520;
    ASSERT_EQ(topology->SetCrtc(moved, topology->layout.configTimestamp), 0U);

    display->Detach();
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kPrimaryOutput), "+1600+0 1920x1080");
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kVirtualOutput), "off");
    EXPECT_EQ(topology->layout.width, 3520U);
    EXPECT_EQ(topology->layout.primaryOutput, FakeDisplayTopology::kPrimaryOutput);
}

struct UndoFailure {
    const char* name;
    bool monitorArea;
    std::uint32_t placement;
    // The one change of Detach that fails once.
    std::string failingCall;
    // The screen after that Detach: every other step was still made.
    std::string leftOver;
};

enum class Retry { NextDetach, Destructor };

class VddDisplayUndoTest : public VddDisplayTest,
                           public testing::WithParamInterface<std::tuple<UndoFailure, Retry>> {};

TEST_P(VddDisplayUndoTest, AFailedUndoStepIsKeptAndRetriedUntilTheLayoutIsAsBefore) {
    const auto& [c, retry] = GetParam();
    if (c.monitorArea) {
        OfferMonitorAreaOnly();
    } else {
        // An output the undo could not switch off keeps the driver's mark, which the undo needs.
        control->onDisable = nullptr;
    }
    const std::string before = TestSupport::Describe(topology->layout);
    auto display = Make();
    ASSERT_TRUE(display->Attach(1280, 720, c.placement)) << display->LastError();
    ASSERT_NE(TestSupport::Describe(topology->layout), before);
    topology->Fail(c.failingCall, Platform::Display::kErrorGenFailure);

    log.Clear();
    display->Detach();
    EXPECT_EQ(TestSupport::Describe(topology->layout), c.leftOver);
    // The driver's session ends all the same.
    EXPECT_EQ(control->calls, (Strings{"enable 1280x720@60", "disable"}));
    EXPECT_EQ(Lines(), (Strings{kPrefix + "Extend display detached result=31", kPrefix + "RPC disable result=0"}));
    {
        // Should the program die now, its record holds what is still to undo.
        FakeDisplayTopology died = *topology;
        ShareScreen::RestoreRecordedLayout(died, ShareScreen::LeftoverOwner::EarlierRun);
        EXPECT_EQ(TestSupport::Describe(died.layout), before);
        EXPECT_EQ(died.record, "");
    }

    log.Clear();
    if (retry == Retry::NextDetach) {
        display->Detach();
    } else {
        display.reset();
    }
    EXPECT_EQ(TestSupport::Describe(topology->layout), before);
    EXPECT_EQ(Lines(), (Strings{kPrefix + "Extend display detached result=0"}));
    EXPECT_EQ(topology->record, "");
    EXPECT_EQ(control->calls.size(), 2U);
    // Nothing is left to retry.
    log.Clear();
    topology->calls.clear();
    display.reset();
    EXPECT_TRUE(topology->calls.empty());
    EXPECT_TRUE(Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, VddDisplayUndoTest,
    testing::Combine(
        testing::Values(
            UndoFailure{"MonitorAreaRemoval", true, 2, "delete monitor",
                        "screen 1920x1080 primary=0 DUMMY0 +0+0 1920x1080 DUMMY1 off "
                        "monitor DISPLAY#ZEL1337#1&0&UID256 +0+0 1280x720"},
            UndoFailure{"OutputSwitchOff", false, 1, "crtc 11 off",
                        "screen 3200x1080 primary=0 DUMMY0 +0+0 1920x1080 DUMMY1 +1920+0 1280x720"},
            // The virtual display and the primary flag stay while the primary display cannot go back.
            UndoFailure{"PrimaryMoveBack", false, 2, "crtc 10 mode=1 +0+0",
                        "screen 3200x1080 primary=100 DUMMY0 +1280+0 1920x1080 DUMMY1 +0+0 1280x720"},
            UndoFailure{"PrimaryFlagClear", false, 1, "primary 0",
                        "screen 1920x1080 primary=100 DUMMY0 +0+0 1920x1080 DUMMY1 off"},
            UndoFailure{"ScreenShrink", false, 1, "screen 1920x1080",
                        "screen 3200x1080 primary=0 DUMMY0 +0+0 1920x1080 DUMMY1 off"}),
        testing::Values(Retry::NextDetach, Retry::Destructor)),
    [](const testing::TestParamInfo<std::tuple<UndoFailure, Retry>>& param) {
        return std::string(std::get<0>(param.param).name) +
               (std::get<1>(param.param) == Retry::NextDetach ? "ThenDetach" : "ThenDestructor");
    });

// The program may die before any change Attach makes: the record on the screen is written
// before each, so whatever the moment, undoing the record gives the screen back as it was,
// and the record goes with it. A Detach leaves no record behind.
TEST_F(VddDisplayTest, AProgramThatDiesAtAnyMomentOfAttachLeavesARecordThatGivesTheScreenBack) {
    struct Case {
        const char* name;
        std::uint32_t placement;
        bool primaryFlagged;
        bool monitorArea;
    };
    for (const Case& c : {Case{"right", 1, false, false}, Case{"left", 2, false, false},
                          Case{"left, primary flagged", 2, true, false}, Case{"monitor area right", 1, false, true},
                          Case{"monitor area left", 2, false, true}}) {
        SCOPED_TRACE(c.name);
        topology = std::make_shared<FakeDisplayTopology>();
        control = std::make_shared<ControlScript>();
        control->onEnable = [this](const DisplayControl::DisplayMode& mode) {
            topology->ExposeVirtualModes(
                {{static_cast<std::uint32_t>(mode.width), static_cast<std::uint32_t>(mode.height)}});
        };
        if (c.monitorArea) OfferMonitorAreaOnly();
        if (c.primaryFlagged) topology->layout.primaryOutput = FakeDisplayTopology::kPrimaryOutput;
        const std::string before = TestSupport::Describe(topology->layout);
        // The screen as a program that died just before each change would leave it.
        std::vector<FakeDisplayTopology> deaths;
        topology->beforeChange = [&](const std::string&) { deaths.push_back(*topology); };
        auto display = Make();
        ASSERT_TRUE(display->Attach(1280, 720, c.placement)) << display->LastError();
        topology->beforeChange = nullptr;
        deaths.push_back(*topology);
        ASSERT_GE(deaths.size(), 3U);
        for (std::size_t i = 0; i < deaths.size(); ++i) {
            SCOPED_TRACE("died before change " + std::to_string(i));
            FakeDisplayTopology& screen = deaths[i];
            screen.beforeChange = nullptr;
            ShareScreen::RestoreRecordedLayout(screen, ShareScreen::LeftoverOwner::EarlierRun);
            EXPECT_EQ(TestSupport::Describe(screen.layout), before);
            EXPECT_EQ(screen.record, "");
        }
        display->Detach();
        EXPECT_EQ(topology->record, "");
        EXPECT_EQ(topology->calls.back(), "record removed");
    }
}

// A display whose device was switched off (the driver took its output and marks away) or
// whose output or monitor area went is gone; one the user only moved is not.
TEST_F(VddDisplayTest, AnAttachedDisplayIsGoneOnceItsOutputOrItsDriversMarkIsGone) {
    struct Case {
        const char* name;
        bool monitorArea;
        std::function<void(FakeDisplayTopology&)> change;
        bool gone;
    };
    const auto off = [](FakeDisplayTopology& screen) {
        Platform::Display::CrtcInfo crtc = *screen.layout.FindCrtc(FakeDisplayTopology::kSpareCrtc);
        crtc.mode = Platform::Display::kNone;
        ASSERT_EQ(screen.SetCrtc(crtc, screen.layout.configTimestamp), 0U);
    };
    const auto moved = [](FakeDisplayTopology& screen) {
        Platform::Display::CrtcInfo crtc = *screen.layout.FindCrtc(FakeDisplayTopology::kSpareCrtc);
        crtc.y = 100;
        screen.layout.height = 1180;
        ASSERT_EQ(screen.SetCrtc(crtc, screen.layout.configTimestamp), 0U);
    };
    const Case cases[] = {
        {"unchanged", false, [](FakeDisplayTopology&) {}, false},
        {"moved by the user", false, moved, false},
        {"output switched off", false, off, true},
        {"driver's mark taken off", false, [](FakeDisplayTopology& screen) { screen.WithdrawVirtualModes(); }, true},
        {"monitor area unchanged", true, [](FakeDisplayTopology&) {}, false},
        {"monitor area removed", true, [](FakeDisplayTopology& screen) { screen.layout.monitors.clear(); }, true},
        {"driver's offer taken off the root", true,
         [](FakeDisplayTopology& screen) { screen.layout.rootOffer = {}; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        topology = std::make_shared<FakeDisplayTopology>();
        control = std::make_shared<ControlScript>();
        control->onEnable = [this](const DisplayControl::DisplayMode& mode) {
            topology->ExposeVirtualModes(
                {{static_cast<std::uint32_t>(mode.width), static_cast<std::uint32_t>(mode.height)}});
        };
        if (c.monitorArea) OfferMonitorAreaOnly();
        auto display = Make();
        EXPECT_FALSE(display->Gone());
        ASSERT_TRUE(display->Attach(1280, 720, 1)) << display->LastError();
        c.change(*topology);
        EXPECT_EQ(display->Gone(), c.gone);
        display->Detach();
        EXPECT_FALSE(display->Gone());
    }
}

// The earlier attach's changes would be lost under a new one: it is refused until they are undone.
TEST_F(VddDisplayTest, AnAttachWhileTheEarlierUndoStillFailsChangesNothing) {
    // The output the undo could not switch off keeps the driver's mark, which the undo needs.
    control->onDisable = nullptr;
    const std::string before = TestSupport::Describe(topology->layout);
    auto display = Make();
    ASSERT_TRUE(display->Attach(1280, 720, 1)) << display->LastError();
    topology->Fail("crtc 11 off", Platform::Display::kErrorGenFailure, 2);
    display->Detach();
    const std::string leftOver = TestSupport::Describe(topology->layout);
    topology->calls.clear();

    EXPECT_FALSE(display->Attach(1920, 1080, 2));
    EXPECT_EQ(display->LastError(), "Unable to remove the earlier virtual display");
    EXPECT_EQ(topology->Changes(), (Strings{"crtc 11 off"}));
    EXPECT_EQ(TestSupport::Describe(topology->layout), leftOver);
    EXPECT_EQ(control->calls, (Strings{"enable 1280x720@60", "disable"}));

    display.reset();
    EXPECT_EQ(TestSupport::Describe(topology->layout), before);
}

// The user's desktop on the primary display: two windows and a panel along its bottom.
std::vector<Platform::Display::DesktopWindow> UsersDesktop() {
    return {{1, 100, 100, 400, 300}, {2, 1700, 900, 300, 200}, {3, 0, 1048, 1920, 32}};
}

struct DesktopUndoCase {
    const char* name;
    bool monitorArea;
    // The undo of the record a program that died left, instead of Detach.
    bool programDied;
    Strings attachEvents;
    Strings undoEvents;
};

class VddDisplayDesktopTest : public VddDisplayTest, public testing::WithParamInterface<DesktopUndoCase> {};

// Left of the primary display, the windows on it move with it once the layout is complete and
// their programs have taken it in; the undo brings them back before the primary display goes
// back, which it does before the virtual display goes: no window is ever on no monitor, and
// one opened on the virtual display during the share stays where it is, on the primary
// display once it is back.
TEST_P(VddDisplayDesktopTest, TheWindowsGoWithThePrimaryDisplayAndComeBackWithoutEverLeavingTheMonitors) {
    const DesktopUndoCase& c = GetParam();
    if (c.monitorArea) OfferMonitorAreaOnly();
    const std::string before = TestSupport::Describe(topology->layout);
    auto desktop = std::make_shared<FakeDesktopWindows>(topology, UsersDesktop());
    windows = desktop;
    auto display = Make();
    ASSERT_TRUE(display->Attach(1920, 1080, 2)) << display->LastError();
    EXPECT_EQ(desktop->events, c.attachEvents);
    EXPECT_EQ(Lines().back(), kPrefix + "Extend display attached placement=Left resolution=1920x1080 origin=-1920,0 "
                                        "source=" + Platform::Text::WideToUtf8(display->DeviceName()));
    EXPECT_EQ(log.Count(kPrefix + "moved 3 windows along with the primary display result=0"), 1U);
    desktop->windows.push_back({4, 300, 200, 200, 100});

    desktop->events.clear();
    if (c.programDied) {
        ShareScreen::RestoreRecordedLayout(*topology, ShareScreen::LeftoverOwner::EndedProgram, desktop.get());
    } else {
        display->Detach();
    }
    EXPECT_EQ(desktop->events, c.undoEvents);
    EXPECT_EQ(TestSupport::Describe(topology->layout), before);
    EXPECT_EQ(desktop->Where(1), "+100+100");
    EXPECT_EQ(desktop->Where(2), "+1700+900");
    EXPECT_EQ(desktop->Where(3), "+0+1048");
    EXPECT_EQ(desktop->Where(4), "+300+200");
    desktop->CheckOnMonitors("the end");
    EXPECT_EQ(desktop->offMonitor, Strings{});
}

const Strings kOutputAttach = {"screen 3840x1080", "crtc 11 mode=2 +0+0", "crtc 10 mode=1 +1920+0", "primary 100",
                               "await 1 2 3", "move 1 +2020+100", "move 2 +3620+900", "move 3 +1920+1048"};
// The windows are asked home again once the primary display is back.
const Strings kOutputUndo = {"move 1 +100+100", "move 2 +1700+900", "move 3 +0+1048", "crtc 10 mode=1 +0+0",
                             "move 1 +100+100", "move 2 +1700+900", "move 3 +0+1048", "crtc 11 off",
                             "primary 0", "screen 1920x1080"};
const Strings kAreaAttach = {"screen 3840x1080", "monitor DISPLAY#ZEL1337#1&0&UID256 +0+0 1920x1080",
                             "crtc 10 mode=1 +1920+0", "primary 100", "await 1 2 3", "move 1 +2020+100",
                             "move 2 +3620+900", "move 3 +1920+1048"};
const Strings kAreaUndo = {"move 1 +100+100", "move 2 +1700+900", "move 3 +0+1048", "crtc 10 mode=1 +0+0",
                           "move 1 +100+100", "move 2 +1700+900", "move 3 +0+1048",
                           "delete monitor DISPLAY#ZEL1337#1&0&UID256", "primary 0", "screen 1920x1080"};

INSTANTIATE_TEST_SUITE_P(
    Ends, VddDisplayDesktopTest,
    testing::Values(DesktopUndoCase{"OutputDetach", false, false, kOutputAttach, kOutputUndo},
                    DesktopUndoCase{"OutputProgramDied", false, true, kOutputAttach, kOutputUndo},
                    DesktopUndoCase{"MonitorAreaDetach", true, false, kAreaAttach, kAreaUndo},
                    DesktopUndoCase{"MonitorAreaProgramDied", true, true, kAreaAttach, kAreaUndo}),
    [](const testing::TestParamInfo<DesktopUndoCase>& param) { return param.param.name; });

// The output a window's centre lies on, or "none".
std::string MonitorOf(const Platform::Display::ScreenLayout& layout, const Platform::Display::DesktopWindow& window) {
    const std::int64_t x = window.x + window.width / 2;
    const std::int64_t y = window.y + window.height / 2;
    for (const auto& output : layout.outputs) {
        const auto* crtc = layout.FindCrtc(output.crtc);
        if (crtc != nullptr && crtc->Active() && x >= crtc->x && x < crtc->x + static_cast<std::int64_t>(crtc->width) &&
            y >= crtc->y && y < crtc->y + static_cast<std::int64_t>(crtc->height)) {
            return output.name;
        }
    }
    return "none";
}

std::string Monitors(const Platform::Display::ScreenLayout& layout, const FakeDesktopWindows& desktop) {
    std::string text;
    for (const auto& window : desktop.windows) {
        text += std::to_string(window.id) + " on " + MonitorOf(layout, window) + "; ";
    }
    const auto pointer = desktop.pointer.value_or(Platform::Display::PointerPlace{-1, -1});
    return text + "pointer on " + MonitorOf(layout, {0, pointer.x, pointer.y, 1, 1});
}

// Pairs of outputs that are on and share a pixel.
Strings Overlaps(const Platform::Display::ScreenLayout& layout) {
    Strings overlaps;
    for (const auto& a : layout.crtcs) {
        for (const auto& b : layout.crtcs) {
            if (a.id < b.id && a.Active() && b.Active() &&
                ShareScreen::Overlap({a.x, a.y, a.width, a.height}, {b.x, b.y, b.width, b.height})) {
                overlaps.push_back(std::to_string(a.id) + " and " + std::to_string(b.id));
            }
        }
    }
    return overlaps;
}

// Two monitors, the primary on either: the virtual display stands beside the primary on the
// side chosen, over neither monitor; the outputs that make room take their own windows, their
// panel's strip and the pointer, and the others none; Detach or the undo of a program that
// died puts all back.
TEST_F(VddDisplayTest, WithTwoMonitorsEachKeepsItsDesktopAndTheVirtualDisplayCoversNeither) {
    struct Case {
        const char* name;
        std::uint32_t placement;
        bool primaryRight;
        std::string during;
        // How far the windows, the pointer and the tray's strip on the primary move, and those on the other.
        std::int32_t primaryShift;
        std::int32_t otherShift;
    };
    const Case cases[] = {
        {"right, primary on the left", 1, false,
         "screen 5760x1080 primary=100 DUMMY0 +0+0 1920x1080 DUMMY1 +1920+0 1920x1080 DUMMY2 +3840+0 1920x1080", 0,
         1920},
        {"left, primary on the left", 2, false,
         "screen 5760x1080 primary=100 DUMMY0 +1920+0 1920x1080 DUMMY1 +0+0 1920x1080 DUMMY2 +3840+0 1920x1080", 1920,
         1920},
        {"left, primary on the right", 2, true,
         "screen 5760x1080 primary=100 DUMMY0 +3840+0 1920x1080 DUMMY1 +1920+0 1920x1080 DUMMY2 +0+0 1920x1080", 1920,
         0},
        {"right, primary on the right", 1, true,
         "screen 5760x1080 primary=100 DUMMY0 +1920+0 1920x1080 DUMMY1 +3840+0 1920x1080 DUMMY2 +0+0 1920x1080", 0, 0},
    };
    for (const Case& c : cases) {
        for (const bool programDied : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (programDied ? ", program died" : ", Detach"));
            topology = std::make_shared<FakeDisplayTopology>();
            control = std::make_shared<ControlScript>();
            control->onEnable = [this](const DisplayControl::DisplayMode& mode) {
                topology->ExposeVirtualModes(
                    {{static_cast<std::uint32_t>(mode.width), static_cast<std::uint32_t>(mode.height)}});
            };
            control->onDisable = [this] { topology->WithdrawVirtualModes(); };
            topology->AddUserOutput(1920, 0, 1920, 1080);
            topology->layout.primaryOutput = FakeDisplayTopology::kPrimaryOutput;
            const std::int32_t primaryX = c.primaryRight ? 1920 : 0;
            const std::int32_t otherX = c.primaryRight ? 0 : 1920;
            topology->layout.crtcs[0].x = primaryX;
            topology->layout.crtcs[2].x = otherX;
            const std::string before = TestSupport::Describe(topology->layout);
            // On the primary a window and a tray with its strip, on the other a window; the pointer on the primary.
            const std::vector<Platform::Display::DesktopWindow> start = {{1, primaryX + 100, 100, 400, 300},
                                                                         {2, otherX + 200, 300, 400, 300},
                                                                         {3, primaryX, 1048, 24, 32}};
            auto desktop = std::make_shared<FakeDesktopWindows>(topology, start);
            const auto left = static_cast<std::uint32_t>(primaryX);
            const Platform::Display::ReservedStrip strip{3, {0, 0, 0, 32, 0, 0, 0, 0, 0, 0, left, left + 23}, true};
            desktop->strips = {strip};
            desktop->pointer = Platform::Display::PointerPlace{primaryX + 960, 540};
            windows = desktop;
            const std::string monitorsBefore = Monitors(topology->layout, *desktop);
            auto display = Make();
            ASSERT_TRUE(display->Attach(1920, 1080, c.placement)) << display->LastError();

            EXPECT_EQ(TestSupport::Describe(topology->layout), c.during);
            EXPECT_EQ(Overlaps(topology->layout), Strings{});
            EXPECT_EQ(Monitors(topology->layout, *desktop), monitorsBefore);
            EXPECT_EQ(desktop->Where(1), "+" + std::to_string(primaryX + 100 + c.primaryShift) + "+100");
            EXPECT_EQ(desktop->Where(2), "+" + std::to_string(otherX + 200 + c.otherShift) + "+300");
            EXPECT_EQ(desktop->pointer->x, primaryX + 960 + c.primaryShift);
            EXPECT_EQ(desktop->strips[0].values[10], static_cast<std::uint32_t>(primaryX + c.primaryShift));
            EXPECT_EQ(desktop->strips[0].values[11], static_cast<std::uint32_t>(primaryX + c.primaryShift + 23));
            // The record names every output that moved.
            ShareScreen::ExtendRecord record;
            ASSERT_TRUE(ShareScreen::ParseExtendRecord(topology->record, record));
            EXPECT_EQ(record.changes.moved.size(), (c.primaryShift != 0 ? 1U : 0U) + (c.otherShift != 0 ? 1U : 0U));

            desktop->windows.push_back({4, 300, 200, 200, 100});
            if (programDied) {
                ShareScreen::RestoreRecordedLayout(*topology, ShareScreen::LeftoverOwner::EndedProgram, desktop.get());
            } else {
                display->Detach();
            }
            EXPECT_EQ(TestSupport::Describe(topology->layout), before);
            EXPECT_EQ(desktop->Where(1), "+" + std::to_string(primaryX + 100) + "+100");
            EXPECT_EQ(desktop->Where(2), "+" + std::to_string(otherX + 200) + "+300");
            EXPECT_EQ(desktop->Where(3), "+" + std::to_string(primaryX) + "+1048");
            EXPECT_EQ(desktop->pointer->x, primaryX + 960);
            EXPECT_EQ(desktop->strips[0], strip);
            desktop->CheckOnMonitors("the end");
            EXPECT_EQ(desktop->offMonitor, Strings{});
            EXPECT_EQ(topology->record, "");
            display.reset();
        }
    }
}

// Before the capture starts, the virtual display's area must be its own: an output or a
// monitor area that the user (or another program) put over it in the meantime fails the
// Attach, and the screen is given back.
TEST_F(VddDisplayTest, AnAreaAlsoShownByAnotherOutputOrMonitorFailsTheAttach) {
    struct Case {
        const char* name;
        std::function<void(FakeDisplayTopology&)> cover;
        std::string error;
    };
    const Case cases[] = {
        {"an output moved over it",
         [](FakeDisplayTopology& screen) { screen.layout.crtcs[2].x = 2000; },
         "The virtual display's area is also shown by output DUMMY2"},
        {"a monitor area over it",
         [](FakeDisplayTopology& screen) { screen.layout.monitors.push_back({"USER", 3000, 0, 800, 600, 0}); },
         "The virtual display's area is also shown by monitor USER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        topology = std::make_shared<FakeDisplayTopology>();
        control = std::make_shared<ControlScript>();
        control->onEnable = [this](const DisplayControl::DisplayMode& mode) {
            topology->ExposeVirtualModes(
                {{static_cast<std::uint32_t>(mode.width), static_cast<std::uint32_t>(mode.height)}});
        };
        control->onDisable = [this] { topology->WithdrawVirtualModes(); };
        topology->AddUserOutput(1920, 0, 1920, 1080);
        // The last change of the Attach: the primary flag.
        topology->beforeChange = [&](const std::string& call) {
            if (call == "primary 100") c.cover(*topology);
        };
        auto display = Make();
        EXPECT_FALSE(display->Attach(1920, 1080, 1));
        EXPECT_EQ(display->LastError(), c.error);
        EXPECT_EQ(topology->Placement(FakeDisplayTopology::kVirtualOutput), "off");
        EXPECT_EQ(control->calls, (Strings{"enable 1920x1080@60", "disable"}));
        EXPECT_EQ(log.Count("Extend display attached"), 0U);
        topology->beforeChange = nullptr;
    }
}

TEST_F(VddDisplayTest, RightOfThePrimaryDisplayNoWindowMoves) {
    auto desktop = std::make_shared<FakeDesktopWindows>(topology, UsersDesktop());
    windows = desktop;
    auto display = Make();
    ASSERT_TRUE(display->Attach(1920, 1080, 1)) << display->LastError();
    desktop->windows.push_back({4, 2200, 200, 200, 100});
    display->Detach();
    EXPECT_EQ(desktop->events, (Strings{"screen 3840x1080", "crtc 11 mode=2 +1920+0", "primary 100", "crtc 11 off",
                                        "primary 0", "screen 1920x1080"}));
    EXPECT_EQ(log.Count("windows along"), 0U);
}

// A virtual display larger than the primary one: a window opened on it where the primary
// display has no room comes back moved as little as fits it there.
TEST_F(VddDisplayTest, AWindowOnALargerVirtualDisplayIsFittedOntoThePrimaryDisplay) {
    auto desktop = std::make_shared<FakeDesktopWindows>(topology, UsersDesktop());
    windows = desktop;
    auto display = Make();
    ASSERT_TRUE(display->Attach(2560, 1440, 2)) << display->LastError();
    EXPECT_EQ(desktop->Where(1), "+2660+100");
    desktop->windows.push_back({4, 2200, 1100, 400, 300});
    desktop->windows.push_back({5, 100, 1200, 300, 200});
    desktop->windows.push_back({6, 500, 500, 300, 200});
    display->Detach();
    EXPECT_EQ(desktop->Where(1), "+100+100");
    EXPECT_EQ(desktop->Where(4), "+1520+780");
    EXPECT_EQ(desktop->Where(5), "+100+880");
    EXPECT_EQ(desktop->Where(6), "+500+500");
    EXPECT_EQ(desktop->offMonitor, Strings{});
}

// The primary display cannot go back: its windows stay with it, and the virtual display stays
// for the windows on it, until a later undo manages.
TEST_F(VddDisplayTest, WhileThePrimaryDisplayCannotGoBackItsWindowsAndTheVirtualDisplayStay) {
    // The driver's session ends with the failed Detach; its output, still on, keeps the mark.
    control->onDisable = nullptr;
    auto desktop = std::make_shared<FakeDesktopWindows>(topology, UsersDesktop());
    windows = desktop;
    auto display = Make();
    ASSERT_TRUE(display->Attach(1920, 1080, 2)) << display->LastError();
    desktop->windows.push_back({4, 300, 200, 200, 100});
    topology->Fail("crtc 10 mode=1 +0+0", Platform::Display::kErrorGenFailure);
    desktop->events.clear();
    display->Detach();
    EXPECT_EQ(desktop->events, (Strings{"move 1 +100+100", "move 2 +1700+900", "move 3 +0+1048", "crtc 10 mode=1 +0+0",
                                        "move 1 +2020+100", "move 2 +3620+900", "move 3 +1920+1048"}));
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kVirtualOutput), "+0+0 1920x1080");
    desktop->CheckOnMonitors("the failed undo's end");
    EXPECT_EQ(desktop->offMonitor, Strings{});

    display.reset();
    EXPECT_EQ(desktop->Where(1), "+100+100");
    EXPECT_EQ(desktop->Where(4), "+300+200");
    EXPECT_EQ(topology->Placement(FakeDisplayTopology::kVirtualOutput), "off");
    EXPECT_EQ(desktop->offMonitor, Strings{});
}

// The undo switches an output off only when it carries the driver's mark, is not the primary
// output and is not the last one on: a record or a mark on the screen is no proof, since any
// client of the display can write them.
TEST(UndoOutputCheckTest, OnlyTheDriversOwnOutputBesideAnotherMayBeSwitchedOff) {
    using ShareScreen::OutputVerdict;
    struct Case {
        const char* name;
        const char* output;
        bool virtualMarked;
        bool userMarked;
        bool virtualOn;
        bool userOn;
        std::uint32_t primary;
        OutputVerdict verdict;
    };
    const Case cases[] = {
        {"marked, beside the user's output", "DUMMY1", true, false, true, true, 0, OutputVerdict::DriversOutput},
        {"marked, the user's output flagged", "DUMMY1", true, false, true, true, FakeDisplayTopology::kPrimaryOutput,
         OutputVerdict::DriversOutput},
        {"unmarked", "DUMMY1", false, false, true, true, 0, OutputVerdict::NotTheDrivers},
        {"the user's output", "DUMMY0", true, false, true, true, 0, OutputVerdict::NotTheDrivers},
        {"marked and flagged primary", "DUMMY1", true, false, true, true, FakeDisplayTopology::kVirtualOutput,
         OutputVerdict::Primary},
        {"the user's output with a forged mark, flagged", "DUMMY0", true, true, true, true,
         FakeDisplayTopology::kPrimaryOutput, OutputVerdict::Primary},
        {"marked, the last one on", "DUMMY1", true, false, true, false, 0, OutputVerdict::LastActive},
        {"the user's output with a forged mark, the last one on", "DUMMY0", false, true, false, true, 0,
         OutputVerdict::LastActive},
        {"marked, off", "DUMMY1", true, false, false, true, 0, OutputVerdict::DriversOutput},
        {"no such output", "DUMMY9", true, false, true, true, 0, OutputVerdict::NoSuchOutput},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDisplayTopology screen;
        screen.ExposeVirtualModes({{1920, 1080}});
        Platform::Display::ScreenLayout& layout = screen.layout;
        layout.width = 3840;
        const auto drive = [&](std::uint32_t crtcId, std::uint32_t outputId, std::uint32_t mode, std::int32_t x) {
            auto& crtc = *std::find_if(layout.crtcs.begin(), layout.crtcs.end(),
                                       [&](const auto& each) { return each.id == crtcId; });
            crtc = {crtcId, x, 0, 1920, 1080, mode, 1, {outputId}};
            for (auto& output : layout.outputs) {
                if (output.id == outputId) output.crtc = crtcId;
            }
        };
        const auto off = [&](std::uint32_t crtcId) {
            auto& crtc = *std::find_if(layout.crtcs.begin(), layout.crtcs.end(),
                                       [&](const auto& each) { return each.id == crtcId; });
            crtc = {crtcId, 0, 0, 0, 0, Platform::Display::kNone, 1, {}};
            for (auto& output : layout.outputs) {
                if (output.crtc == crtcId) output.crtc = Platform::Display::kNone;
            }
        };
        if (c.virtualOn) drive(FakeDisplayTopology::kSpareCrtc, FakeDisplayTopology::kVirtualOutput, 2, 1920);
        if (!c.userOn) off(FakeDisplayTopology::kPrimaryCrtc);
        if (!c.virtualMarked) layout.outputs[1].adapter.clear();
        if (c.userMarked) layout.outputs[0].adapter = "Virtual Display Driver";
        layout.primaryOutput = c.primary;
        EXPECT_EQ(ShareScreen::JudgeOutputToSwitchOff(layout, c.output), c.verdict);
    }
}

// A record on the screen that names the user's own output (written by another client of the
// display, or left by something else) is undone without switching that output off.
TEST_F(VddDisplayTest, ARecordNamingTheUsersOutputLeavesItOn) {
    ShareScreen::AttachChanges changes;
    changes.outputOn = true;
    changes.screenGrown = true;
    changes.widthBefore = 1280;
    changes.heightBefore = 720;
    topology->record = ShareScreen::FormatExtendRecord({"DUMMY0", changes});
    const std::string before = TestSupport::Describe(topology->layout);
    ShareScreen::RestoreRecordedLayout(*topology, ShareScreen::LeftoverOwner::EarlierRun);
    EXPECT_EQ(TestSupport::Describe(topology->layout), before);
    EXPECT_EQ(topology->record, "");
    EXPECT_EQ(log.Count(kPrefix + "left output DUMMY0 on: it does not carry the driver's mark"), 1U);
}

}  // namespace
