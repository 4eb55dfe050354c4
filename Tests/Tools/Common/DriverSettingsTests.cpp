/*
 * Runs the settings probe in a sandbox and checks which folder's vdd_settings.xml it edits under
 * different machine configurations. Each row writes machine.conf or leaves it out, and returns the
 * folder to look in. The shared body then starts the probe, compares the line it prints and reads
 * the edited file and its backup.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "Support/CaseName.h"
#include "Support/TextFiles.h"
#include "Support/Display/ToolSandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty vddPath still gives a VDDPATH line, so the value exists but is empty; that is a
// different case from having no file.
std::string MachineConfiguration(const std::string& vddPath) {
    return "[SOFTWARE\\Brindlewick\\VirtualDisplayDriver]\nVDDPATH=sz:" + vddPath + "\n";
}

struct FolderCase {
    std::string name;
    // Writes the machine configuration and gives the folder where the file must appear as
    // the test sees it (empty: nowhere).
    std::function<fs::path(const TestSupport::ToolSandbox&, const fs::path& own)> arrange;
    std::string output;
};

class DriverSettingsApply : public testing::TestWithParam<FolderCase> {};

TEST_P(DriverSettingsApply, EditsTheFileInTheConfiguredFolder) {
    // Checked before the sandbox is built, so that a run without root skips instead of failing.
    if (::geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    TestSupport::ToolSandbox sandbox;
    TestSupport::TempFolder own("pondrell-vddpath");
    // Must come before the probe starts, since this writes the configuration that the probe reads.
    const fs::path folder = GetParam().arrange(sandbox, own.Path());

    auto probe = sandbox.Start({DRIVER_SETTINGS_PROBE, "2560", "1440"});
    EXPECT_EQ(probe->ReadLine(20s).value_or("(nothing)"), GetParam().output);
    // The probe exits with 0 even when it prints result=5; a refusal shows only in its output.
    EXPECT_EQ(probe->Wait(20s), 0);
    if (folder.empty()) {
        // A refused configuration must not make the probe fall back to the default folder.
        EXPECT_FALSE(fs::exists(sandbox.DriverFolder() / "vdd_settings.xml"));
        return;
    }
    const std::string text = TestSupport::ReadTextFile(folder / "vdd_settings.xml");
    EXPECT_NE(text.find("<width>2560</width><height>1440</height><refresh_rate>60</refresh_rate>"),
              std::string::npos)
        << text;
    // The backup holds the text from before the edit, here the template that lies beside the
    // probe.
    EXPECT_EQ(TestSupport::ReadTextFile(folder / "vdd_settings.xml.pondrell.bak"),
              TestSupport::ReadTextFile(fs::path(DRIVER_SETTINGS_PROBE).parent_path() / "Drivers/VDD/vdd_settings.xml"));
}

INSTANTIATE_TEST_SUITE_P(
    MachineConfigurations, DriverSettingsApply,
    testing::Values(
        FolderCase{"VddPathSet",
                   [](const TestSupport::ToolSandbox& sandbox, const fs::path& own) {
                       // The driver folder inside own is not created here, yet the file is
                       // expected in it.
                       TestSupport::WriteTextFile(sandbox.Etc() / "machine.conf", MachineConfiguration((own / "driver").string()));
                       return own / "driver";
                   },
                   "result=0 changed=1"},
        FolderCase{"VddPathEmpty",
                   [](const TestSupport::ToolSandbox& sandbox, const fs::path&) {
                       TestSupport::WriteTextFile(sandbox.Etc() / "machine.conf", MachineConfiguration(""));
                       return sandbox.DriverFolder();
                   },
                   "result=0 changed=1"},
        FolderCase{"NoMachineConfiguration",
                   [](const TestSupport::ToolSandbox& sandbox, const fs::path&) { return sandbox.DriverFolder(); },
                   "result=0 changed=1"},
        FolderCase{"GroupWritableMachineConfiguration",
                   [](const TestSupport::ToolSandbox& sandbox, const fs::path& own) {
                       // The text is the same as in the first row; what differs is mode 0664,
                       // which lets the group write. The empty path tells the shared body to
                       // expect no file.
                       TestSupport::WriteTextFile(sandbox.Etc() / "machine.conf", MachineConfiguration((own / "driver").string()),
                                 0664);
                       return fs::path();
                   },
                   "result=5 changed=0"}),
    TestSupport::ByName{});

}  // namespace
