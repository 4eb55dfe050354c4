#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/Driver.h"
#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"
#include "Support/ChildProcess.h"
#include "Support/Display/DeviceSteps.h"
#include "Support/X11/RandrOutputs.h"
#include "Support/Display/RecordingEventSink.h"
#include "Support/TempFolder.h"
#include "Support/TextFiles.h"
#include "Support/X11/XorgDummyServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Platform::Devices;

// The helper's Driver on a file registry that the fake driver watches, with the settings file
// in the folder the fake driver reads.
class DriverOnXorg : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_XORG_DUMMY();
        server_ = std::make_unique<TestSupport::XorgDummyServer>();
        fs::create_directories(vddFolder_);
        TestSupport::WriteTextFile(conf_, "[SOFTWARE\\Brindlewick\\VirtualDisplayDriver]\nVDDPATH=sz:" + vddFolder_.string() + "\n");
        TestSupport::WriteTextFile(inf_, "[Version]\n");
        driver_ = std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{
            FAKE_VDD_DRIVER_PROGRAM, server_->Display(), devices_.string(), conf_.string()});
        ASSERT_EQ(driver_->ReadLine(20s), "ready");
        x_ = std::make_unique<TestSupport::XConnection>(server_->Display());
        output_ = TestSupport::FindOutput(*x_, "DUMMY1").value_or(0);
        ASSERT_NE(output_, 0u);
    }

    void TearDown() override {
        if (driver_) driver_->Terminate();
    }

    std::vector<std::string> OfferedModes() {
        std::vector<std::string> sizes;
        for (const auto& mode : TestSupport::OutputModes(*x_, output_)) {
            sizes.push_back(std::to_string(mode.width) + "x" + std::to_string(mode.height));
        }
        return sizes;
    }

    TestSupport::TempFolder temp_{"pondrell-driver-xorg"};
    fs::path devices_ = temp_ / "devices";
    fs::path vddFolder_ = temp_ / "vdd";
    fs::path conf_ = temp_ / "machine.conf";
    fs::path inf_ = temp_ / "vdd.inf";
    std::shared_ptr<SimulatedSetupApi> api_ =
        std::make_shared<SimulatedSetupApi>(std::make_shared<FileDeviceStore>(devices_.string()));
    std::unique_ptr<TestSupport::XorgDummyServer> server_;
    std::unique_ptr<TestSupport::ChildProcess> driver_;
    std::unique_ptr<TestSupport::XConnection> x_;
    xcb_randr_output_t output_ = 0;
};

TEST_F(DriverOnXorg, ANewModeTurnsTheDeviceOffAndTheNextEnableOffersIt) {
    const fs::path target = vddFolder_ / "vdd_settings.xml";
    Driver driver(Driver::Parts{
        api_, [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); },
        std::make_shared<TestSupport::RecordingEventSink>(),
        [&] { return MakeFileSettings(target, VDD_SETTINGS_TEMPLATE); }});

    // Installed and then switched off, as the installer and the helper's start leave it.
    const std::string id = TestSupport::RegisterDevice(*api_, {"Root\\ZelVDD"});
    ASSERT_FALSE(id.empty());
    bool reboot = false;
    ASSERT_EQ(api_->UpdateDriverForPlugAndPlayDevices("Root\\ZelVDD", inf_.string(), kInstallFlagForce, reboot), 0u);
    ASSERT_EQ(driver_->ReadLine(20s), "started " + id + " ");  // no settings file yet: nothing offered
    ASSERT_EQ(driver.SetEnabled(false), 0);
    ASSERT_EQ(driver_->ReadLine(20s), "stopped " + id);

    // The first session writes the file from the template; the device stays off until enabled.
    ASSERT_EQ(driver.PrepareMode({1920, 1080, 60}), 0);
    EXPECT_TRUE(fs::exists(target));
    ASSERT_EQ(driver.SetEnabled(true), 0);
    ASSERT_EQ(driver_->ReadLine(20s), "started " + id + " 1920x1080");
    EXPECT_EQ(OfferedModes(), std::vector<std::string>{"1920x1080"});

    // A listed mode changes nothing; a new one turns the device off.
    ASSERT_EQ(driver.PrepareMode({1920, 1080, 60}), 0);
    EXPECT_EQ(OfferedModes(), std::vector<std::string>{"1920x1080"});
    ASSERT_EQ(driver.PrepareMode({2560, 1440, 60}), 0);
    ASSERT_EQ(driver_->ReadLine(20s), "stopped " + id);
    EXPECT_TRUE(OfferedModes().empty());

    // The driver reads the file again at the next enable.
    ASSERT_EQ(driver.SetEnabled(true), 0);
    ASSERT_EQ(driver_->ReadLine(20s), "started " + id + " 1920x1080,2560x1440");
    EXPECT_EQ(OfferedModes(), (std::vector<std::string>{"1920x1080", "2560x1440"}));
    EXPECT_EQ(driver.InstanceId(), id);
}

}  // namespace
