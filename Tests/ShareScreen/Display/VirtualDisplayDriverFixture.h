/*
 * Sets up an X server, a simulated device installation and a running session driver, so that tests
 * can attach a virtual display end to end. The driver and the device API share the devices folder,
 * and the driver starts or stops its monitor as the device is enabled or disabled. SetUp leaves
 * the device installed but disabled and the driver watching; a test then calls MakeDisplay and
 * attaches, or switches the device itself.
 */
#pragma once

// The virtual display with the driver's session half on an Xorg dummy server (sixteen
// connector outputs, DUMMY0 on) and the simulated device registry, without the test-only
// fake driver.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Logging/Logger.h"
#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"
#include "Platform/Display/DesktopWindows.h"
#include "Platform/Display/DisplayTopology.h"
#include "Platform/VirtualDriver/DriverScreen.h"
#include "Platform/VirtualDriver/SessionDriver.h"
#include "Platform/Text/Utf.h"
#include "ShareScreen/Display/DisplayLeftovers.h"
#include "ShareScreen/Display/ExtendRecord.h"
#include "ShareScreen/Display/VirtualDisplay.h"
#include "ShareScreen/Display/VirtualOutput.h"
#include "Support/Display/DeviceSteps.h"
#include "Support/FakeDisplayTopology.h"
#include "Support/Display/FakeVddRig.h"
#include "Support/LogCapture.h"
#include "Support/X11/RandrOutputs.h"
#include "Support/Display/RegistryDisplayControl.h"
#include "Support/X11/RootWindow.h"
#include "Support/TempFolder.h"
#include "Support/WaitUntil.h"
#include "Support/X11/XorgDummyServer.h"

namespace VirtualDisplayDriverTesting {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Platform::Devices::StateChange;
using Platform::Display::ScreenLayout;
using TestSupport::XConnection;

inline const std::string kDriver = "[Pondrell Screen][VirtualDisplayDriver] ";

// What Detach must give back: each output's placement, the screen size and the primary flag.
inline std::string LayoutText(const ScreenLayout& layout) {
    // Tests compare this text before and after a share, for example "1920x1080 primary=0; DUMMY0
    // +0+0 1920x1080; DUMMY1 off". The primary is printed as an output id, and outputs keep the
    // layout's order, so a reordering would count as a difference.
    std::string text = std::to_string(layout.width) + "x" + std::to_string(layout.height) +
                       " primary=" + std::to_string(layout.primaryOutput);
    for (const auto& output : layout.outputs) {
        text += "; " + output.name + " " + TestSupport::Placement(layout, output.id);
    }
    for (const auto& monitor : layout.monitors) {
        text += "; monitor " + monitor.name;
    }
    return text;
}

class VirtualDisplayDriverTest : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_XORG_DUMMY();
        server_ = std::make_unique<TestSupport::XorgDummyServer>();
        fs::create_directories(vdd_);
        // The driver finds its settings folder through this entry, and MakeDisplay's control is
        // given vdd_settings.xml in the same folder, so both sides must keep using vdd_.
        TestSupport::WriteReadableFile(conf_,
                                       "[SOFTWARE\\Brindlewick\\VirtualDisplayDriver]\nVDDPATH=sz:" + vdd_.string() + "\n");
        TestSupport::WriteReadableFile(folder_ / "vdd.inf", "[Version]\n");
        instanceId_ = TestSupport::RegisterDevice(api_, {"Root\\ZelVDD"});
        bool reboot = false;
        ASSERT_EQ(api_.UpdateDriverForPlugAndPlayDevices("Root\\ZelVDD", (folder_ / "vdd.inf").string(),
                                                         Platform::Devices::kInstallFlagForce, reboot),
                  0U);
        // The driver must first see a disabled device, so that its first start comes from the
        // test's own enable or Attach.
        ASSERT_EQ(TestSupport::SwitchDevice(api_, instanceId_, StateChange::Disable), 0U);
        x_ = std::make_unique<XConnection>(server_->Display());
        topology_ = Platform::Display::CreateRandrTopology(server_->Display());
        driver_ = std::make_unique<Platform::VirtualDriver::SessionDriver>(
            Platform::VirtualDriver::SessionDriverOptions{server_->Display(), devices_.string(), conf_.string(), Logging::Log,
                                                          [this] { ++looks_; }});
        // Without this wait a test could switch the device before the driver watches the registry.
        // A failure here is fatal, so the test body does not run.
        ASSERT_TRUE(log_.WaitFor(kDriver + "watching registry=")) << "the driver did not start";
    }

    void TearDown() override {
        // The display goes first, while the driver still runs to answer its detach. The driver
        // must then end here: members are destroyed in reverse order of declaration, so looks_
        // would otherwise be gone before driver_, whose callback increments it.
        display_.reset();
        driver_.reset();
    }

    // extraResolutions is XML for the settings file, such as a whole resolution element. A test
    // that wants windows moved must set windows_ before this call.
    void MakeDisplay(const std::string& extraResolutions = "") {
        display_ = ShareScreen::CreateVddDisplay(
            {[this, extraResolutions] {
                 return std::make_unique<TestSupport::RegistryDisplayControl>(api_, instanceId_, vdd_ / "vdd_settings.xml",
                                                                              extraResolutions);
             },
             Platform::Display::CreateRandrTopology(server_->Display()),
             [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }, windows_});
    }

    ScreenLayout Layout() {
        ScreenLayout layout;
        // An EXPECT, since a fatal ASSERT cannot be used in a function that returns a value; after
        // a failed read the caller still gets the layout as it stands.
        EXPECT_EQ(topology_->Read(layout), 0U);
        return layout;
    }

    // An unknown name gives 0, the X protocol's None, without failing the test by itself.
    xcb_randr_output_t Output(const std::string& name) { return TestSupport::FindOutput(*x_, name).value_or(0); }

    TestSupport::LogCapture log_;
    TestSupport::TempFolder folder_{"pondrell-vdd-session"};
    // The three paths are built from folder_ and store_ from devices_, so they must stay declared
    // after what they use.
    const fs::path devices_ = folder_ / "devices";
    const fs::path vdd_ = folder_ / "vdd";
    const fs::path conf_ = folder_ / "machine.conf";
    std::shared_ptr<Platform::Devices::FileDeviceStore> store_ =
        std::make_shared<Platform::Devices::FileDeviceStore>(devices_.string());
    Platform::Devices::SimulatedSetupApi api_{store_};
    std::string instanceId_;
    // Declared before the connection, topology, driver and display, so the server is destroyed
    // after all of them.
    std::unique_ptr<TestSupport::XorgDummyServer> server_;
    std::unique_ptr<XConnection> x_;
    std::unique_ptr<Platform::Display::IDisplayTopology> topology_;
    std::unique_ptr<Platform::VirtualDriver::SessionDriver> driver_;
    std::unique_ptr<ShareScreen::IVirtualDisplay> display_;
    // What MakeDisplay's display moves windows with; none unless a test sets it.
    std::shared_ptr<Platform::Display::IDesktopWindows> windows_;
    // The driver's looks at the registry so far.
    std::atomic<int> looks_{0};
};

}  // namespace VirtualDisplayDriverTesting
