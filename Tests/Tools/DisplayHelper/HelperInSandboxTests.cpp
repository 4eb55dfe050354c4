#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Common/UniqueFd.h"
#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"
#include "Support/ChildProcess.h"
#include "Support/DeviceSteps.h"
#include "Support/RandrOutputs.h"
#include "Support/TempFolder.h"
#include "Support/TextFiles.h"
#include "Support/ToolSandbox.h"
#include "Support/XorgDummyServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Platform::Devices;

bool Signalled(int eventFd, std::chrono::milliseconds timeout) {
    pollfd entry{eventFd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

// The helper as installed (program, settings template and the allowed client beside it), run
// in the tool sandbox on the sandbox's device registry and machine configuration.
class HelperInSandbox : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root only";
        ::chmod(install_.Path().c_str(), 0755);
        fs::copy_file(DISPLAY_HELPER_PROGRAM, install_ / "PondrellDisplayHelper");
        fs::create_directories(install_ / "Drivers/VDD");
        fs::copy_file(fs::path(DISPLAY_HELPER_PROGRAM).parent_path() / "Drivers/VDD/vdd_settings.xml",
                      install_ / "Drivers/VDD/vdd_settings.xml");
        fs::copy_file(DISPLAY_CONTROL_TEST_CLIENT, install_ / "PondrellScreen");
        TestSupport::WriteTextFile(sandbox_.Etc() / "machine.conf",
                  "[SOFTWARE\\Brindlewick\\VirtualDisplayDriver]\nVDDPATH=sz:" + vddFolder_.string() + "\n");
    }

    void TearDown() override {
        if (helper_) helper_->Kill();
    }

    // A device with the driver installed, as the installer leaves it.
    std::string InstallDevice() {
        const std::string id = TestSupport::RegisterDevice(*api_, {"Root\\ZelVDD"});
        TestSupport::WriteTextFile(temp_ / "vdd.inf", "[Version]\n");
        bool reboot = false;
        EXPECT_EQ(api_->UpdateDriverForPlugAndPlayDevices("Root\\ZelVDD", (temp_ / "vdd.inf").string(),
                                                          kInstallFlagForce, reboot),
                  0u);
        return id;
    }

    DeviceRecord Device(const std::string& id) {
        DeviceRecord record;
        EXPECT_EQ(store_->Load(id, record), 0u);
        return record;
    }

    void StartHelper() {
        helper_ = sandbox_.Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", (install_ / "PondrellDisplayHelper").string(),
                                  std::to_string(stop_.Get()), std::to_string(ready_.Get())});
        ASSERT_TRUE(Signalled(ready_.Get(), 20s)) << "the helper did not get ready";
    }

    // The fake driver on `server` inside the sandbox, a device with its driver, and the helper
    // ready; the helper's start switches the device off.
    void StartDriverDeviceAndHelper(const TestSupport::XorgDummyServer& server,
                                    std::unique_ptr<TestSupport::ChildProcess>& driver, std::string& id) {
        driver = sandbox_.Start({FAKE_VDD_DRIVER_PROGRAM, server.Display(), kDefaultRegistryFolder,
                                 "/etc/PondrellScreen/machine.conf"});
        ASSERT_EQ(driver->ReadLine(20s), "ready");
        id = InstallDevice();
        ASSERT_EQ(driver->ReadLine(20s), "started " + id + " ");
        StartHelper();
        ASSERT_EQ(driver->ReadLine(20s), "stopped " + id);
    }

    std::unique_ptr<TestSupport::ChildProcess> StartClient() {
        return std::make_unique<TestSupport::ChildProcess>(std::vector<std::string>{
            (install_ / "PondrellScreen").string(), (sandbox_.Run() / "PondrellScreen.DisplayControl.v1").string()});
    }

    static std::string Ask(TestSupport::ChildProcess& client, const std::string& command) {
        client.Write(command + "\n");
        return client.ReadLine(30s).value_or("(no answer)");
    }

    // Stops the helper through its stop eventfd; its output and exit code.
    std::pair<std::string, int> StopHelper() {
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(stop_.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
        std::string output;
        while (auto line = helper_->ReadLine(20s)) output += *line + "\n";
        const int exitCode = helper_->Wait(20s).value_or(-1);
        helper_.reset();
        return {output, exitCode};
    }

    TestSupport::ToolSandbox sandbox_;
    TestSupport::TempFolder install_{"pondrell-helper-install"};
    TestSupport::TempFolder temp_{"pondrell-helper-state"};
    fs::path vddFolder_ = temp_ / "vdd";
    std::shared_ptr<FileDeviceStore> store_ = std::make_shared<FileDeviceStore>(sandbox_.Devices().string());
    std::shared_ptr<SimulatedSetupApi> api_ = std::make_shared<SimulatedSetupApi>(store_);
    Tools::UniqueFd stop_{::eventfd(0, 0)};
    Tools::UniqueFd ready_{::eventfd(0, 0)};
    std::unique_ptr<TestSupport::ChildProcess> helper_;
};

TEST_F(HelperInSandbox, WithoutADeviceAnOpenFailsWithNotFoundAndAStopExitsCleanly) {
    StartHelper();
    auto client = StartClient();
    EXPECT_EQ(Ask(*client, "enable 1920 1080 60"), "1168");
    // The settings file was still prepared for the driver.
    EXPECT_NE(TestSupport::ReadTextFile(vddFolder_ / "vdd_settings.xml").find("<width>1920</width>"), std::string::npos);
    client->CloseInput();
    EXPECT_EQ(client->Wait(10s), 0);
    EXPECT_EQ(StopHelper(), std::make_pair(std::string("result=0\n"), 0));
}

TEST_F(HelperInSandbox, ASettingsFileWithADoctypeIsRefusedAndTheDeviceStaysOff) {
    const std::string id = InstallDevice();
    fs::create_directories(vddFolder_);
    const std::string doctype =
        "<!DOCTYPE vdd_settings [<!ENTITY x SYSTEM \"file:///etc/shadow\">]><vdd_settings>&x;</vdd_settings>";
    TestSupport::WriteTextFile(vddFolder_ / "vdd_settings.xml", doctype);
    StartHelper();
    EXPECT_EQ(Device(id).problem, kCmProbDisabled) << "the helper switches the device off as it starts";
    auto client = StartClient();
    EXPECT_EQ(Ask(*client, "enable 1920 1080 60"), "1610");
    EXPECT_EQ(TestSupport::ReadTextFile(vddFolder_ / "vdd_settings.xml"), doctype);
    EXPECT_EQ(Device(id).problem, kCmProbDisabled);
    EXPECT_EQ(StopHelper(), std::make_pair(std::string("result=0\n"), 0));
}

TEST_F(HelperInSandbox, AFailingInitialSwitchOffIsTheExitCode) {
    const std::string id = InstallDevice();
    SimulationKnobs knobs;
    knobs.devices[id].failPropertyChange = 1460;
    ASSERT_EQ(store_->SaveKnobs(knobs), 0u);
    helper_ = sandbox_.Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", (install_ / "PondrellDisplayHelper").string(),
                              std::to_string(stop_.Get()), std::to_string(ready_.Get())});
    EXPECT_EQ(helper_->ReadLine(20s), "result=1460");
    EXPECT_EQ(helper_->Wait(20s), 253);
    EXPECT_FALSE(Signalled(ready_.Get(), 0ms));
    helper_.reset();
}

// The whole path on the fake driver: a session's mode is written, the device is started and
// the mode offered; the client's death switches the device off.
TEST_F(HelperInSandbox, ASessionOffersItsModeUntilTheClientDies) {
    SKIP_WITHOUT_XORG_DUMMY();
    TestSupport::XorgDummyServer server;
    std::unique_ptr<TestSupport::ChildProcess> driver;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(StartDriverDeviceAndHelper(server, driver, id));

    auto client = StartClient();
    EXPECT_EQ(Ask(*client, "enable 2560 1440 60"), "0");
    EXPECT_EQ(driver->ReadLine(20s), "started " + id + " 1920x1080,2560x1440");
    EXPECT_EQ(Device(id).status, kDnStarted);
    const TestSupport::XConnection x(server.Display());
    const auto output = TestSupport::FindOutput(x, "DUMMY1");
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(TestSupport::OutputModes(x, *output).size(), 2u);

    client->Kill();
    EXPECT_EQ(driver->ReadLine(20s), "stopped " + id);
    EXPECT_EQ(Device(id).problem, kCmProbDisabled);

    // A refused settings file fails only that open; the next one is served.
    TestSupport::WriteTextFile(vddFolder_ / "vdd_settings.xml", "<!DOCTYPE vdd_settings><vdd_settings/>");
    client = StartClient();
    EXPECT_EQ(Ask(*client, "enable 2560 1440 60"), "1610");
    EXPECT_EQ(Device(id).problem, kCmProbDisabled);
    fs::remove(vddFolder_ / "vdd_settings.xml");
    EXPECT_EQ(Ask(*client, "enable 2560 1440 60"), "0");
    EXPECT_EQ(driver->ReadLine(20s), "started " + id + " 1920x1080,2560x1440");

    // A stop with an open session switches the device off; a failing switch-off is the exit.
    SimulationKnobs knobs;
    knobs.devices[id].failPropertyChange = kErrorInvalidClassInstaller;
    ASSERT_EQ(store_->SaveKnobs(knobs), 0u);
    EXPECT_EQ(StopHelper(), std::make_pair(std::string("result=3758096909\n"), 255));
    EXPECT_EQ(Device(id).status, kDnStarted);
    driver->Terminate();
}

TEST_F(HelperInSandbox, AStopWithAnOpenSessionSwitchesTheDeviceOff) {
    SKIP_WITHOUT_XORG_DUMMY();
    TestSupport::XorgDummyServer server;
    std::unique_ptr<TestSupport::ChildProcess> driver;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(StartDriverDeviceAndHelper(server, driver, id));
    auto client = StartClient();
    EXPECT_EQ(Ask(*client, "enable 1920 1080 60"), "0");
    EXPECT_EQ(driver->ReadLine(20s), "started " + id + " 1920x1080");
    EXPECT_EQ(StopHelper(), std::make_pair(std::string("result=0\n"), 0));
    EXPECT_EQ(driver->ReadLine(20s), "stopped " + id);
    EXPECT_EQ(Device(id).problem, kCmProbDisabled);
    driver->Terminate();
}

}  // namespace
