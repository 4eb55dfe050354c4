#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/ExitCode.h"
#include "DriverInstaller/DriverPackage.h"
#include "DriverInstaller/ResultText.h"
#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"
#include "Support/Display/DeviceSteps.h"
#include "Support/ReachableProgram.h"
#include "Support/TempFolder.h"
#include "Support/TextFiles.h"
#include "Support/Display/ToolSandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Platform::Devices;

// Every file of a folder with its bytes.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files[entry.path().filename()] = TestSupport::ReadTextFile(entry.path());
    }
    return files;
}

struct Outcome {
    std::uint32_t result = 0;  // from the "result=" line
    int exitCode = -1;

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << "result=" << outcome.result << " exit " << outcome.exitCode;
}

// What a run must give for a Win32 result: that line and the tools' exit code for it.
Outcome Expected(std::uint32_t result) { return {result, Tools::ExitCodeFor(result)}; }

// The installer as root in the tool sandbox, on the sandbox's device registry, with a copy
// of the shipped driver package beside the test.
class InstallerInSandbox : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the installer runs as root only";
        fs::copy_file(PONDRELL_DRIVER_PACKAGE, inf_);
    }

    // The installer's run, as root or, with runAs, as that user through setpriv (from a copy
    // that user can reach wherever the build lies).
    Outcome Install(const std::vector<std::string>& args, const std::vector<std::string>& runAs = {}) {
        std::optional<TestSupport::ReachableProgram> copy;
        if (!runAs.empty()) copy.emplace(DRIVER_INSTALLER_PROGRAM);
        std::vector<std::string> argv = runAs;
        argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                 copy ? copy->Path().string() : std::string(DRIVER_INSTALLER_PROGRAM)});
        argv.insert(argv.end(), args.begin(), args.end());
        auto installer = sandbox_.Start(argv);
        Outcome outcome;
        std::vector<std::string> lines;
        while (auto line = installer->ReadLine(20s)) lines.push_back(*line);
        outcome.exitCode = installer->Wait(20s).value_or(-1);
        // Two lines: the result and what it means, as the program explains it from its folder.
        EXPECT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
        if (lines.empty() || lines[0].rfind("result=", 0) != 0) {
            ADD_FAILURE() << "no result line: " << testing::PrintToString(lines);
            return outcome;
        }
        outcome.result = static_cast<std::uint32_t>(std::stoul(lines[0].substr(7)));
        const fs::path program = copy ? copy->Path() : fs::path(DRIVER_INSTALLER_PROGRAM);
        lastMeaning_ = lines.size() > 1 ? lines[1] : std::string();
        EXPECT_EQ(lastMeaning_,
                  DriverInstaller::ExplainInstallerResult(outcome.result, args, program.parent_path().string()));
        return outcome;
    }

    std::vector<DeviceRecord> Devices() {
        std::vector<StoredDevice> stored;
        EXPECT_EQ(store_->List(stored), 0u);
        std::vector<DeviceRecord> records;
        for (const auto& device : stored) records.push_back(device.record);
        return records;
    }

    // A device with these hardware IDs, its driver recorded when withDriver.
    std::string AddDevice(const std::string& hardwareId, bool withDriver) {
        const std::string id = TestSupport::RegisterDevice(*api_, {hardwareId});
        if (withDriver) {
            bool reboot = false;
            EXPECT_EQ(api_->UpdateDriverForPlugAndPlayDevices(hardwareId, inf_.string(), kInstallFlagForce, reboot),
                      0u);
        }
        return id;
    }

    void SetKnobs(const SimulationKnobs& knobs) { ASSERT_EQ(store_->SaveKnobs(knobs), 0u); }

    TestSupport::ToolSandbox sandbox_;
    std::string lastMeaning_;  // the line after the last run's result
    TestSupport::TempFolder temp_{"pondrell-installer"};
    fs::path inf_ = temp_ / "vdd.inf";
    std::shared_ptr<FileDeviceStore> store_ = std::make_shared<FileDeviceStore>(sandbox_.Devices().string());
    std::shared_ptr<SimulatedSetupApi> api_ = std::make_shared<SimulatedSetupApi>(store_);
};

TEST_F(InstallerInSandbox, AnythingButOneArgumentIsRefusedAndAnUnknownInfCreatesNothing) {
    struct Case {
        std::vector<std::string> args;
        std::uint32_t result;
    };
    // "--CHECK" is no option: the check compares with case, so it is a path that does not exist.
    const Case cases[] = {{{}, 87}, {{"--check", inf_.string()}, 87}, {{inf_.string(), inf_.string()}, 87},
                          {{"--CHECK"}, 2}, {{(temp_ / "missing.inf").string()}, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(Install(c.args), Expected(c.result)) << testing::PrintToString(c.args);
    }
    EXPECT_TRUE(Devices().empty());
}

TEST_F(InstallerInSandbox, HelpPrintsTheUsageAndNamesTheShippedPackage) {
    auto installer = sandbox_.Start({"/bin/sh", "-c", "exec \"$0\" --help 2>&1", DRIVER_INSTALLER_PROGRAM});
    std::string output;
    while (auto line = installer->ReadLine(20s)) output += *line + "\n";
    EXPECT_EQ(installer->Wait(20s), 0);
    const std::string folder = fs::path(DRIVER_INSTALLER_PROGRAM).parent_path().string();
    EXPECT_EQ(output, DriverInstaller::InstallerUsage(folder) + "result=0\n");
    EXPECT_NE(output.find(folder + "/VirtualDisplayDriver.inf"), std::string::npos) << output;
    EXPECT_TRUE(fs::is_regular_file(folder + "/VirtualDisplayDriver.inf")) << "the package lies beside the installer";
    EXPECT_TRUE(Devices().empty());
}

// Only a package that installs the "Virtual Display Driver" for Root\ZelVDD makes a device;
// every other leaves the registry as it was.
TEST_F(InstallerInSandbox, OnlyAPackageOfTheVirtualDisplayDriverInstallsIt) {
    const std::string shipped = TestSupport::ReadTextFile(PONDRELL_DRIVER_PACKAGE);
    const auto replaced = [&shipped](const std::string& from, const std::string& to) {
        std::string text = shipped;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file of that name
        std::uint32_t result;
    };
    const Case cases[] = {
        {"missing", std::nullopt, 2},
        {"empty", "", DriverInstaller::kErrorWrongInfStyle},
        {"wrong hardware ID", replaced("Root\\ZelVDD", "Root\\OtherVDD"), DriverInstaller::kErrorNoCompatibleDrivers},
        {"another driver's name", replaced("\"Virtual Display Driver\"", "\"Other Display\""),
         DriverInstaller::kErrorNoCompatibleDrivers},
        {"not a display INF", replaced("Class=Display", "Class=Net"), DriverInstaller::kErrorWrongInfStyle},
        {"not INF at all", "<vdd_settings/>\n", DriverInstaller::kErrorGeneralSyntax},
        {"valid", shipped, 0},
    };
    for (const Case& c : cases) {
        const fs::path package = temp_ / (std::string(c.name) + ".inf");
        if (c.text) TestSupport::WriteTextFile(package, *c.text);
        EXPECT_EQ(Install({package.string()}), Expected(c.result)) << c.name << ": " << lastMeaning_;
        EXPECT_EQ(Devices().size(), c.result == 0 ? 1u : 0u) << c.name;
    }
    EXPECT_NE(lastMeaning_.find("installed"), std::string::npos) << lastMeaning_;
}

TEST_F(InstallerInSandbox, InstallsOneDisabledDeviceWithItsDriverAndASecondRunChangesNothing) {
    EXPECT_EQ(Install({"--check"}), Expected(1168));
    // What to do next: the command that creates the device from the shipped package.
    const std::string folder = fs::path(DRIVER_INSTALLER_PROGRAM).parent_path().string();
    EXPECT_EQ(lastMeaning_, "no virtual display device is installed; create it as root with: " + folder +
                                "/PondrellDriverInstaller " + folder + "/VirtualDisplayDriver.inf");
    EXPECT_EQ(Install({inf_.string()}), Expected(0));

    const auto devices = Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].hardwareIds, std::vector<std::string>{"Root\\ZelVDD"});
    EXPECT_EQ(devices[0].driverKey, std::string(kDisplayClassGuid) + "\\0000");
    EXPECT_EQ(devices[0].infPath, inf_.string());
    EXPECT_EQ(devices[0].problem, kCmProbDisabled);
    EXPECT_EQ(devices[0].status & kDnHasProblem, kDnHasProblem);

    const auto before = Snapshot(sandbox_.Devices());
    EXPECT_EQ(Install({inf_.string()}), Expected(183));
    EXPECT_EQ(Install({"--check"}), Expected(183));
    EXPECT_EQ(Snapshot(sandbox_.Devices()), before);
}

TEST_F(InstallerInSandbox, AHardwareIdInAnotherCaseWithADriverCountsAsInstalled) {
    AddDevice("ROOT\\zelvdd", true);
    const auto before = Snapshot(sandbox_.Devices());
    EXPECT_EQ(Install({"--check"}), Expected(183));
    EXPECT_EQ(Install({inf_.string()}), Expected(183));
    EXPECT_EQ(Snapshot(sandbox_.Devices()), before);
}

// A driverless device left by a failed run is not installed; the new device, not the
// leftover listed before it, is the one switched off.
TEST_F(InstallerInSandbox, ADriverlessLeftoverGetsANewDeviceBesideItAndOnlyTheNewOneIsSwitchedOff) {
    const std::string leftover = AddDevice("Root\\ZelVDD", false);
    EXPECT_EQ(Install({"--check"}), Expected(1168));
    EXPECT_EQ(Install({inf_.string()}), Expected(0));

    const auto devices = Devices();
    ASSERT_EQ(devices.size(), 2u);
    for (const DeviceRecord& device : devices) {
        if (device.instanceId == leftover) {
            EXPECT_NE(device.problem, kCmProbDisabled) << "the leftover was switched";
        } else {
            EXPECT_EQ(device.problem, kCmProbDisabled) << "the new device was left on";
            EXPECT_FALSE(device.driverKey.empty());
        }
    }
}

TEST_F(InstallerInSandbox, AFailedDriverInstallRemovesTheNewDevice) {
    fs::create_directory(temp_ / "folder.inf");
    EXPECT_EQ(Install({(temp_ / "folder.inf").string()}), Expected(2)) << "a folder is no INF file";
    EXPECT_TRUE(Devices().empty());

    SimulationKnobs knobs;
    knobs.nextInstallFailCode = 0xE000022B;
    SetKnobs(knobs);
    EXPECT_EQ(Install({inf_.string()}), Expected(0xE000022B));
    EXPECT_TRUE(Devices().empty());
    // The knob was used up: the next run installs.
    EXPECT_EQ(Install({inf_.string()}), Expected(0));
    EXPECT_EQ(Devices().size(), 1u);
}

TEST_F(InstallerInSandbox, ANeededRestartIsReportedWithTheDeviceSwitchedOff) {
    SimulationKnobs knobs;
    knobs.nextInstallNeedsReboot = true;
    SetKnobs(knobs);
    EXPECT_EQ(Install({inf_.string()}), Expected(3010));
    const auto devices = Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].problem, kCmProbDisabled);
    EXPECT_FALSE(devices[0].driverKey.empty());
}

// An unreadable record ends the enumeration with its code: never "installed" or "not found".
TEST_F(InstallerInSandbox, ARegistryReadErrorIsTheResult) {
    AddDevice("PCI\\VEN_1234", false);
    TestSupport::WriteTextFile(sandbox_.Devices() / "ROOT#DISPLAY#0001.json", "{ not a record");
    const auto before = Snapshot(sandbox_.Devices());
    EXPECT_EQ(Install({"--check"}), Expected(13));
    EXPECT_EQ(Install({inf_.string()}), Expected(13));
    EXPECT_EQ(Snapshot(sandbox_.Devices()), before);
}

TEST_F(InstallerInSandbox, WithoutRootTheRegistryRefusesTheInstall) {
    const std::vector<std::string> nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ::chmod(temp_.Path().c_str(), 0755);
    EXPECT_EQ(Install({"--check"}, nobody), Expected(1168));
    EXPECT_EQ(Install({inf_.string()}, nobody), Expected(5));
    EXPECT_TRUE(Devices().empty());
}

}  // namespace
