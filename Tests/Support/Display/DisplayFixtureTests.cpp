// The display fixtures themselves: the Xorg dummy server, the tool sandbox and the fake driver.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"
#include "DeviceSteps.h"
#include "Support/X11/RandrOutputs.h"
#include "Support/TempFolder.h"
#include "ToolSandbox.h"
#include "Support/X11/XorgDummyServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Platform::Devices;
using TestSupport::XConnection;

// A missing file reads as an empty string, so a comparison with its expected text fails without an
// exception.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the mode is set.
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), 0644);
}

std::string SettingsXml(const std::vector<std::pair<int, int>>& sizes) {
    std::string xml = "<?xml version=\"1.0\"?>\n<vdd_settings>\n  <resolutions>\n";
    // The height is padded with blanks on purpose of the format: the driver's reader has to accept
    // them, as the tests expect plain sizes such as 1920x1080 back.
    for (const auto& [w, h] : sizes) {
        xml += "    <resolution><width>" + std::to_string(w) + "</width><height> " + std::to_string(h) +
               " </height><refresh_rate>60</refresh_rate></resolution>\n";
    }
    return xml +
           "  </resolutions>\n  <global><g_refresh_rate>60</g_refresh_rate></global>\n</vdd_settings>\n";
}

// Looks for the path in the mounts of the test process's own namespace, not those of a tool.
bool Mounted(const std::string& path) {
    return ReadText("/proc/self/mountinfo").find(path) != std::string::npos;
}

TEST(XorgDummyServerTests, StartsWithTheFirstOutputAloneAndStopsWithTheObject) {
    SKIP_WITHOUT_XORG_DUMMY();
    // The pid is kept outside the block, so it can still be probed after the server object is
    // gone.
    pid_t pid = 0;
    {
        const TestSupport::XorgDummyServer server;
        pid = server.Pid();
        const XConnection x(server.Display());
        EXPECT_EQ(TestSupport::ScreenSize(x), std::make_pair(std::uint16_t{1920}, std::uint16_t{1080}));
        const auto primary = TestSupport::FindOutput(x, "DUMMY0");
        ASSERT_TRUE(primary.has_value());
        EXPECT_NE(TestSupport::OutputCrtc(x, *primary), 0u);
        // A CRTC of 0 means that the output shows nothing; a low and a high spare number are
        // sampled.
        for (const char* spare : {"DUMMY1", "DUMMY15"}) {
            const auto output = TestSupport::FindOutput(x, spare);
            ASSERT_TRUE(output.has_value()) << spare;
            EXPECT_EQ(TestSupport::OutputCrtc(x, *output), 0u) << spare;
        }
    }
    // Signal 0 only probes for the process. A zombie would still be found, so the failure also
    // proves the reaping.
    EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped
}

TEST(ToolSandboxTests, ToolsSeeTheTestFoldersAndTheMachineKeepsItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
    const TestSupport::ToolSandbox sandbox;
    WriteText(sandbox.Etc() / "machine.conf", "[s]\n");
    // The steps are joined with &&, so exit code 0 proves that the read and both writes worked
    // inside the sandbox.
    auto tool =
        sandbox.Start({"/bin/sh", "-c",
                       "cat /etc/PondrellScreen/machine.conf && echo made > /var/lib/PondrellScreen/probe && "
                       "echo made > /run/PondrellScreen/probe"});
    EXPECT_EQ(tool->ReadLine(10s), "[s]");
    EXPECT_EQ(tool->Wait(10s), 0);
    EXPECT_EQ(ReadText(sandbox.Lib() / "probe"), "made\n");
    EXPECT_EQ(ReadText(sandbox.Run() / "probe"), "made\n");
    // The same absolute paths, seen from the test's namespace, must not have received the probes.
    EXPECT_FALSE(fs::exists("/var/lib/PondrellScreen/probe"));
    EXPECT_FALSE(fs::exists("/run/PondrellScreen/probe"));
    EXPECT_FALSE(Mounted(sandbox.Lib().string()));
}

// The test changes devices through api_, whose store lies in the devices_ folder; the driver
// program runs as a separate process on that same folder and the same X server. Tests wait for the
// lines the driver prints before they look at the results over their own X connection.
class FakeDriverTests : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_XORG_DUMMY();
        server_ = std::make_unique<TestSupport::XorgDummyServer>();
        // The settings, configuration and INF files are written before the driver starts, so it
        // never runs without them.
        fs::create_directories(vddFolder_);
        WriteText(conf_,
                  "[SOFTWARE\\Brindlewick\\VirtualDisplayDriver]\nVDDPATH=sz:" + vddFolder_.string() + "\n");
        WriteText(inf_, "[Version]\n");
        WriteSizes({{1920, 1080}, {2560, 1440}});
        driver_ = std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{
            FAKE_VDD_DRIVER_PROGRAM, server_->Display(), devices_.string(), conf_.string()});
        // Waiting for "ready" keeps a test from installing a device before the driver is up.
        ASSERT_EQ(driver_->ReadLine(20s), "ready");
        x_ = std::make_unique<XConnection>(server_->Display());
        // 0 stands for an output that was not found; each test asserts against it first.
        output_ = TestSupport::FindOutput(*x_, "DUMMY1").value_or(0);
    }

    void TearDown() override {
        // driver_ is null when SetUp skipped. Ending the driver here lets it shut down while the X
        // server still runs.
        if (driver_) driver_->Terminate();
    }

    void WriteSizes(const std::vector<std::pair<int, int>>& sizes) {
        WriteText(vddFolder_ / "vdd_settings.xml", SettingsXml(sizes));
    }

    // Registers the device, then installs the driver for its hardware ID. The ID returned is empty
    // if the registration failed.
    std::string Installed() {
        const std::string id = TestSupport::RegisterDevice(api_, {"Root\\ZelVDD"});
        bool reboot = false;
        EXPECT_EQ(
            api_.UpdateDriverForPlugAndPlayDevices("Root\\ZelVDD", inf_.string(), kInstallFlagForce, reboot),
            0u);
        return id;
    }

    std::uint32_t Status(const std::string& id) {
        DeviceRecord record;
        EXPECT_EQ(store_->Load(id, record), 0u);
        return record.status;
    }

    // "WxH" of each of the driver's modes on DUMMY1, each checked for exactly 60 Hz.
    std::vector<std::string> OfferedModes() {
        std::vector<std::string> sizes;
        for (const auto& mode : TestSupport::OutputModes(*x_, output_)) {
            // The refresh rate is the dot clock divided by the total pixels of a frame. Totals of
            // 2200 by 1125 need a clock of exactly 148500000 for 60 Hz.
            EXPECT_EQ(mode.dotClock, std::uint32_t{mode.hTotal} * mode.vTotal * 60u) << mode.name;
            sizes.push_back(std::to_string(mode.width) + "x" + std::to_string(mode.height));
        }
        return sizes;
    }

    // The order of the members matters: the paths are built from temp_, store_ from devices_ and
    // api_ from store_. Destruction runs backwards, so the X connection and the driver go before
    // the server, and the folder goes last.
    TestSupport::TempFolder temp_{"pondrell-fake-driver"};
    fs::path devices_ = temp_ / "devices";
    fs::path vddFolder_ = temp_ / "vdd";
    fs::path conf_ = temp_ / "machine.conf";
    fs::path inf_ = temp_ / "vdd.inf";
    std::shared_ptr<FileDeviceStore> store_ = std::make_shared<FileDeviceStore>(devices_.string());
    SimulatedSetupApi api_{store_};
    std::unique_ptr<TestSupport::XorgDummyServer> server_;
    std::unique_ptr<TestSupport::ChildProcess> driver_;
    std::unique_ptr<XConnection> x_;
    xcb_randr_output_t output_ = 0;
};

TEST_F(FakeDriverTests, OffersTheSettingsFileModesWhileTheDeviceIsEnabled) {
    ASSERT_NE(output_, 0u);
    // Installing the driver enables the device; the driver starts it.
    const std::string id = Installed();
    // This line is the signal that the driver has finished starting; the checks below would race
    // with it otherwise.
    ASSERT_EQ(driver_->ReadLine(20s), "started " + id + " 1920x1080,2560x1440");
    EXPECT_EQ(Status(id), kDnStarted);
    EXPECT_EQ(OfferedModes(), (std::vector<std::string>{"1920x1080", "2560x1440"}));
    EXPECT_EQ(TestSupport::OutputStringProperty(*x_, output_, "PONDRELL_ADAPTER"), "Virtual Display Driver");
    const auto monitor = TestSupport::OutputStringProperty(*x_, output_, "PONDRELL_MONITOR");
    ASSERT_TRUE(monitor.has_value());
    EXPECT_NE(monitor->find("DISPLAY#ZEL1337#"), std::string::npos);

    // An offered mode can be shown beside the primary output.
    const auto mode = TestSupport::FindMode(*x_, "VDD 2560x1440");
    ASSERT_TRUE(mode.has_value());
    // The screen must grow first, since RandR refuses a CRTC that reaches beyond it. Side by side
    // the outputs need 1920 + 2560 = 4480 pixels, and the taller one sets the height of 1440.
    ASSERT_TRUE(TestSupport::SetScreenSize(*x_, 1920 + 2560, 1440));
    const xcb_randr_crtc_t crtc = TestSupport::FreeCrtc(*x_, output_);
    ASSERT_NE(crtc, 0u);
    ASSERT_TRUE(TestSupport::SetCrtc(*x_, crtc, mode->id, output_, 1920, 0));
    EXPECT_EQ(TestSupport::OutputCrtc(*x_, output_), crtc);

    // Disabling takes it all away; a resolution added meanwhile is offered at the next enable.
    ASSERT_EQ(TestSupport::SwitchDevice(api_, id, StateChange::Disable), 0u);
    // The status is checked before and after the driver's "stopped" line, so the driver's own
    // clean-up must not change it.
    EXPECT_EQ(Status(id), kDnHasProblem);
    ASSERT_EQ(driver_->ReadLine(20s), "stopped " + id);
    EXPECT_TRUE(OfferedModes().empty());
    EXPECT_EQ(TestSupport::OutputCrtc(*x_, output_), 0u);
    EXPECT_FALSE(TestSupport::OutputStringProperty(*x_, output_, "PONDRELL_ADAPTER").has_value());
    EXPECT_FALSE(TestSupport::OutputStringProperty(*x_, output_, "PONDRELL_MONITOR").has_value());
    EXPECT_EQ(Status(id), kDnHasProblem);
    WriteSizes({{1920, 1080}, {2560, 1440}, {3840, 2160}});
    ASSERT_EQ(TestSupport::SwitchDevice(api_, id, StateChange::Enable), 0u);
    ASSERT_EQ(driver_->ReadLine(20s), "started " + id + " 1920x1080,2560x1440,3840x2160");
    EXPECT_EQ(OfferedModes(), (std::vector<std::string>{"1920x1080", "2560x1440", "3840x2160"}));
    EXPECT_EQ(Status(id), kDnStarted);
}

TEST_F(FakeDriverTests, NeverStartKeepsTheDeviceUnstartedAndOffersNothing) {
    ASSERT_NE(output_, 0u);
    // The knobs are saved before the device exists, so its ID has to be predicted. The store is
    // empty, so the first generated number is 0000, which the assertion after Installed confirms.
    SimulationKnobs knobs;
    knobs.devices["ROOT\\DISPLAY\\0000"].neverStart = true;
    ASSERT_EQ(store_->SaveKnobs(knobs), 0u);
    const std::string id = Installed();
    ASSERT_EQ(id, "ROOT\\DISPLAY\\0000");
    ASSERT_EQ(driver_->ReadLine(20s), "not starting " + id);
    // The status stays 0, not kDnStarted, even though the driver has seen the device.
    EXPECT_EQ(Status(id), 0u);
    EXPECT_TRUE(OfferedModes().empty());
}

}  // namespace
