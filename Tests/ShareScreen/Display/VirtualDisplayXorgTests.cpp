// The virtual display on an Xorg dummy server with the fake driver and the simulated device
// registry; a display-control double switches the registry record in the helper's place.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DisplayControl/DisplayControl.h"
#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"
#include "Platform/Display/DisplayTopology.h"
#include "ShareScreen/Display/VirtualDisplay.h"
#include "Support/Display/DeviceSteps.h"
#include "Support/FakeDisplayTopology.h"
#include "Support/Display/FakeVddRig.h"
#include "Support/LogCapture.h"
#include "Support/X11/RandrOutputs.h"
#include "Support/Display/RegistryDisplayControl.h"
#include "Support/X11/RootWindow.h"
#include "Support/X11/XorgDummyServer.h"

#ifndef FAKE_VDD_DRIVER_PROGRAM
#error "FAKE_VDD_DRIVER_PROGRAM must name the fake driver program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Platform::Devices::StateChange;
using TestSupport::ColourWindow;
using TestSupport::RootPixel;
using TestSupport::XConnection;

using TestSupport::RegistryDisplayControl;

// Gives 0 both when the server sends no reply and when no output is flagged, so callers can't tell
// the two apart. The reply is allocated by xcb and belongs to the caller, hence the free.
xcb_randr_output_t PrimaryFlag(const XConnection& x) {
    xcb_randr_get_output_primary_reply_t* reply =
        xcb_randr_get_output_primary_reply(x.Get(), xcb_randr_get_output_primary(x.Get(), x.Root()), nullptr);
    const xcb_randr_output_t output = reply != nullptr ? reply->output : 0;
    std::free(reply);
    return output;
}

// Members are destroyed in reverse order, so display_, declared last, goes before the registry,
// the rig and the connection it works with. topology_ stays null here; each test sets it before
// calling Placement.
class VirtualDisplayXorgTest : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_XORG_DUMMY();
        rig_ = std::make_unique<TestSupport::FakeVddRig>(FAKE_VDD_DRIVER_PROGRAM, "pondrell-vdd");
        store_ = std::make_shared<Platform::Devices::FileDeviceStore>(rig_->devices.string());
        api_ = std::make_unique<Platform::Devices::SimulatedSetupApi>(store_);
        // Installed, then switched off as the installer leaves it.
        instanceId_ = TestSupport::RegisterDevice(*api_, {"Root\\ZelVDD"});
        bool reboot = false;
        ASSERT_EQ(api_->UpdateDriverForPlugAndPlayDevices("Root\\ZelVDD", rig_->inf.string(),
                                                          Platform::Devices::kInstallFlagForce, reboot),
                  0U);
        // The rfind with position 0 is a prefix test, and value_or turns a timeout into an empty
        // string that fails it. Reading the line also takes it off the driver's output, so later
        // checks see only their own start.
        ASSERT_EQ(rig_->Driver().ReadLine(20s).value_or("").rfind("started ", 0), 0U);
        ASSERT_EQ(TestSupport::SwitchDevice(*api_, instanceId_, StateChange::Disable), 0U);
        ASSERT_EQ(rig_->Driver().ReadLine(20s), "stopped " + instanceId_);
        x_ = std::make_unique<XConnection>(rig_->Display());
        // An output that isn't found becomes 0, which is no valid RandR output.
        dummy0_ = TestSupport::FindOutput(*x_, "DUMMY0").value_or(0);
        dummy1_ = TestSupport::FindOutput(*x_, "DUMMY1").value_or(0);
    }

    // The control factory captures this fixture, so the display has to be gone before any member
    // is destroyed.
    void TearDown() override { display_.reset(); }

    // The display gets a topology of its own, apart from the topology_ the tests read with, so the
    // checks don't rest on state it keeps. Delays are slept for real. The factory builds a new
    // control at each call, over the same registry and instance.
    void MakeDisplay() {
        display_ = ShareScreen::CreateVddDisplay(
            {[this] {
                 return std::make_unique<RegistryDisplayControl>(*api_, instanceId_,
                                                                 rig_->vddFolder / "vdd_settings.xml");
             },
             Platform::Display::CreateRandrTopology(rig_->Display()),
             [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }, nullptr});
    }

    // Reads the layout afresh on each call, so it shows the server's state at that moment: "+x+y
    // WxH" for a lit output, "off" for a dark one.
    std::string Placement(xcb_randr_output_t output) {
        Platform::Display::ScreenLayout layout;
        topology_->Read(layout);
        return TestSupport::Placement(layout, output);
    }

    // Compares the whole line, so the modes must match exactly and no extra mode may be listed.
    // Calls must follow the driver's own order of starts and stops, as each one consumes a line.
    void ExpectStarted(const std::string& modes) {
        EXPECT_EQ(rig_->Driver().ReadLine(20s), "started " + instanceId_ + " " + modes);
    }
    void ExpectStopped() { EXPECT_EQ(rig_->Driver().ReadLine(20s), "stopped " + instanceId_); }

    TestSupport::LogCapture log_;
    std::unique_ptr<TestSupport::FakeVddRig> rig_;
    std::shared_ptr<Platform::Devices::FileDeviceStore> store_;
    std::unique_ptr<Platform::Devices::SimulatedSetupApi> api_;
    std::string instanceId_;
    std::unique_ptr<XConnection> x_;
    std::unique_ptr<Platform::Display::IDisplayTopology> topology_;
    xcb_randr_output_t dummy0_ = 0;
    xcb_randr_output_t dummy1_ = 0;
    std::unique_ptr<ShareScreen::IVirtualDisplay> display_;
};

TEST_F(VirtualDisplayXorgTest, AttachRightShowsTheDriversOutputBesideThePrimaryAndTheScreenGrows) {
    topology_ = Platform::Display::CreateRandrTopology(rig_->Display());
    MakeDisplay();
    ASSERT_TRUE(display_->Attach(1920, 1080, 1)) << display_->LastError();
    ExpectStarted("1920x1080");
    EXPECT_EQ(display_->DeviceName(), L"DUMMY1");
    EXPECT_EQ(Placement(dummy1_), "+1920+0 1920x1080");
    EXPECT_EQ(Placement(dummy0_), "+0+0 1920x1080");
    // Two screens of 1920 side by side give 1920 + 1920 = 3840 across, while the height stays
    // 1080.
    EXPECT_EQ(TestSupport::ScreenSize(*x_), std::make_pair(std::uint16_t{3840}, std::uint16_t{1080}));
    EXPECT_EQ(log_.Count("[Pondrell Screen][VirtualDisplay] Extend display attached placement=Right "
                         "resolution=1920x1080 origin=1920,0 source=DUMMY1"),
              1U);
    {
        // The new area is real screen: a window painted there reads back in its colour.
        const ColourWindow window(*x_, 2000, 100, 64, 0x3366CC);
        EXPECT_EQ(RootPixel(*x_, 2010, 110), 0x3366CCU);
    }

    display_->Detach();
    ExpectStopped();
    EXPECT_EQ(Placement(dummy1_), "off");
    EXPECT_EQ(TestSupport::ScreenSize(*x_), std::make_pair(std::uint16_t{1920}, std::uint16_t{1080}));
    // Columns count from 0, so 1919 is the last one of the shrunken screen and 1920 the first
    // outside it, where no pixel can be read.
    EXPECT_FALSE(RootPixel(*x_, 1920, 0).has_value());
    EXPECT_TRUE(RootPixel(*x_, 1919, 0).has_value());
}

TEST_F(VirtualDisplayXorgTest, AttachLeftMovesThePrimaryRightAndDetachPutsItBack) {
    topology_ = Platform::Display::CreateRandrTopology(rig_->Display());
    MakeDisplay();
    // The server flags its first output primary by itself.
    const xcb_randr_output_t primaryBefore = PrimaryFlag(*x_);
    ASSERT_EQ(primaryBefore, dummy0_);
    // X screen coordinates start at 0, so nothing can be placed left of the primary at -1280. The
    // new output takes 0 and the primary moves to 1280 instead.
    ASSERT_TRUE(display_->Attach(1280, 720, 2)) << display_->LastError();
    ExpectStarted("1280x720");
    EXPECT_EQ(Placement(dummy1_), "+0+0 1280x720");
    EXPECT_EQ(Placement(dummy0_), "+1280+0 1920x1080");
    EXPECT_EQ(PrimaryFlag(*x_), dummy0_);
    // The log keeps the origin relative to the primary: 0 - 1280 = -1280, though the server holds
    // 0 and 1280.
    EXPECT_EQ(log_.Count("origin=-1280,0 source=DUMMY1"), 1U);

    display_->Detach();
    ExpectStopped();
    EXPECT_EQ(Placement(dummy0_), "+0+0 1920x1080");
    EXPECT_EQ(Placement(dummy1_), "off");
    EXPECT_EQ(TestSupport::ScreenSize(*x_), std::make_pair(std::uint16_t{1920}, std::uint16_t{1080}));
    EXPECT_EQ(PrimaryFlag(*x_), primaryBefore);
    // Once disabled the driver's marks and modes are gone.
    EXPECT_FALSE(TestSupport::OutputStringProperty(*x_, dummy1_, "PONDRELL_ADAPTER").has_value());
    EXPECT_TRUE(TestSupport::OutputModes(*x_, dummy1_).empty());

    // A second Attach at another size after a Detach.
    ASSERT_TRUE(display_->Attach(1920, 1080, 1)) << display_->LastError();
    // Only the new size may appear; a 1280x720 left over from the first Attach would change the
    // line and fail here.
    ExpectStarted("1920x1080");
    EXPECT_EQ(Placement(dummy1_), "+1920+0 1920x1080");
    // No Detach this time: destroying the display must itself stop the driver and turn the output
    // off. The reset in TearDown then finds nothing to do.
    display_.reset();
    ExpectStopped();
    EXPECT_EQ(Placement(dummy1_), "off");
}

}  // namespace
