// The virtual display's attach and detach logic on a display-control double and the
// topology fake.
#include "ShareScreen/Display/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "DisplayControl/DisplayControl.h"
#include "ShareScreen/Display/DisplayLeftovers.h"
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

class VddDisplayTest : public testing::Test {
protected:
    VddDisplayTest() {
        control->onEnable = [this](const DisplayControl::DisplayMode& mode) {
            topology->ExposeVirtualModes({{static_cast<std::uint32_t>(mode.width), static_cast<std::uint32_t>(mode.height)}});
        };
        control->onDisable = [this] { topology->WithdrawVirtualModes(); };
    }

    std::unique_ptr<ShareScreen::IVirtualDisplay> Make() {
        return ShareScreen::CreateVddDisplay(
            {[this] { return std::make_unique<ScriptedDisplayControl>(control); }, topology,
             [this](std::chrono::milliseconds delay) { sleeps.push_back(delay); }});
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
            UndoFailure{"PrimaryMoveBack", false, 2, "crtc 10 mode=1 +0+0",
                        "screen 3200x1080 primary=0 DUMMY0 +1280+0 1920x1080 DUMMY1 off"},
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

}  // namespace
