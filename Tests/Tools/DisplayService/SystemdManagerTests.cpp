// The service's systemd backend under ManageService, against a stand-in systemd manager on a
// private dbus-daemon that takes the system bus's place.
#include "DisplayService/SystemdServiceManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "DisplayService/ManageService.h"
#include "DisplayService/UnitFile.h"
#include "Support/ChildProcess.h"
#include "Support/Command.h"
#include "Support/Desktop/DBusDaemon.h"
#include "Support/TempFolder.h"
#include "Support/TextFiles.h"

#ifndef FAKE_SYSTEMD_PROGRAM
#error "FAKE_SYSTEMD_PROGRAM must name the stand-in service manager"
#endif
#ifndef DISPLAY_SERVICE_PROGRAM
#error "DISPLAY_SERVICE_PROGRAM must name the service program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// Must match the file name WriteUnitFile gives the unit, as UnitFile() looks for it under this
// name.
const std::string kUnit = "PondrellScreenDisplay.service";

class FakeSystemd {
public:
    FakeSystemd(const std::string& address, const fs::path& unitFolder)
        : process_({FAKE_SYSTEMD_PROGRAM, address, unitFolder.string()}) {
        EXPECT_EQ(Next(), "ready");
    }
    // Waiting for the acknowledgement makes sure the setting holds before the next bus call. The
    // very next line is taken as the answer, so reports still unread at that point would make the
    // check fail.
    void Tell(const std::string& command) {
        process_.Write(command + "\n");
        EXPECT_EQ(Next(), "ok " + command);
    }
    // The calls reported since the last time.
    std::vector<std::string> Calls() {
        process_.Write("sync\n");
        std::vector<std::string> calls;
        for (std::string line = Next(); line != "sync" && line != "<nothing>"; line = Next()) calls.push_back(line);
        return calls;
    }

private:
    std::string Next() { return process_.ReadLine(10s).value_or("<nothing>"); }

    TestSupport::ChildProcess process_;
};

class SystemdBackend : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
        fs::create_directories(units_);
        fs::permissions(prefix_.Path(), fs::perms(0755));
        fs::create_directories(prefix_ / "lib");
        options_.programPath = (prefix_ / "lib" / "PondrellDisplayService").string();
        options_.installPrefix = prefix_.Path().string();
        options_.sleep = [this](std::chrono::milliseconds) { ++sleeps_; };
    }

    std::uint32_t Run(const std::string& option) {
        DisplayService::SystemdServiceManager manager(units_.string());
        return DisplayService::ManageService(option, manager, options_);
    }
    // An installed unit in the given state, as systemd would have it after an earlier install.
    void Installed(const std::string& activeState) {
        // The file and the manager's state are set separately, and a run looks at both, so they
        // have to be kept in step.
        ASSERT_EQ(DisplayService::WriteUnitFile(units_.string(), options_.programPath), 0u);
        fake_.Tell("state " + activeState);
    }
    fs::path UnitFile() const { return units_ / kUnit; }

    TestSupport::TempFolder folder_{"pondrell-systemd"};
    TestSupport::DBusDaemon bus_{folder_.Path()};
    fs::path units_ = folder_ / "units";
    FakeSystemd fake_{bus_.Address(), folder_ / "units"};
    TestSupport::TempFolder prefix_{"pondrell-prefix"};
    DisplayService::ManageOptions options_;
    int sleeps_ = 0;
};

TEST_F(SystemdBackend, InstallWritesTheUnitBeforeReloadingEnablesItAndWaitsUntilItIsActive) {
    EXPECT_EQ(Run("--install"), 0u);
    // "file=yes" tells that the unit file existed when the call came in, which proves it was
    // written before the reload.
    EXPECT_THAT(fake_.Calls(), ElementsAre("Reload file=yes", "EnableUnitFiles " + kUnit + " runtime=0 force=1 file=yes",
                                           "StartUnit " + kUnit + " replace"));
    EXPECT_EQ(TestSupport::ReadTextFile(UnitFile()), DisplayService::UnitFileText(options_.programPath));
    EXPECT_EQ(sleeps_, 1) << "one poll saw it activating";
}

TEST_F(SystemdBackend, InstallOverARunningServiceStopsItFirstAndStartsItAgain) {
    Installed("active");
    EXPECT_EQ(Run("--install"), 0u);
    // An earlier unit file exists here, so "file=yes" says nothing about the new one; what counts
    // is that the stop comes before everything else.
    EXPECT_THAT(fake_.Calls(),
                ElementsAre("StopUnit " + kUnit + " replace", "Reload file=yes",
                            "EnableUnitFiles " + kUnit + " runtime=0 force=1 file=yes", "StartUnit " + kUnit + " replace"));
}

TEST_F(SystemdBackend, StopAndUninstallStopTheRunningServiceThenDisableAndRemoveIt) {
    Installed("active");
    EXPECT_EQ(Run("--stop"), 0u);
    EXPECT_THAT(fake_.Calls(), ElementsAre("StopUnit " + kUnit + " replace"));
    EXPECT_EQ(sleeps_, 2) << "a stop pending, then stopped";

    EXPECT_EQ(Run("--uninstall"), 0u);
    // No second StopUnit, as the service has already stopped. "file=no" shows that the file was
    // removed before the reload; the other order would leave the manager with a unit that is gone.
    EXPECT_THAT(fake_.Calls(), ElementsAre("DisableUnitFiles " + kUnit + " runtime=0", "Reload file=no"));
    EXPECT_FALSE(fs::exists(UnitFile()));

    // Gone: nothing to stop or remove.
    EXPECT_EQ(Run("--stop"), 0u);
    EXPECT_EQ(Run("--uninstall"), 0u);
    EXPECT_THAT(fake_.Calls(), IsEmpty());
}

TEST_F(SystemdBackend, AFailedServiceIsStoppedAlreadyAndGetsNoStopCall) {
    Installed("failed");
    EXPECT_EQ(Run("--stop"), 0u);
    EXPECT_THAT(fake_.Calls(), IsEmpty());
}

TEST_F(SystemdBackend, HowAStartEndsIsTheInstallsResult) {
    struct Case {
        std::string onStart;
        std::uint32_t result;
        int sleeps;
    };
    const Case cases[] = {
        {"exit 3", 3, 1},      // its own exit code
        {"killed", 1062, 1},   // ended by a signal: stopped without a code
        {"never", 1460, 100},  // activating through every poll
        {"active", 0, 1},
    };
    for (const Case& c : cases) {
        // The case before may have left the service active or activating; an active one would be
        // stopped first and change the polls counted.
        fake_.Tell("state inactive");
        fake_.Tell("on-start " + c.onStart);
        // The counter runs on through the whole test, so each case starts it again.
        sleeps_ = 0;
        EXPECT_EQ(Run("--install"), c.result) << c.onStart;
        EXPECT_EQ(sleeps_, c.sleeps) << c.onStart;
        // Reading the calls also empties the list for the next case. Only the last one is
        // compared: however the start ends, nothing is called after it.
        EXPECT_EQ(fake_.Calls().back(), "StartUnit " + kUnit + " replace") << c.onStart;
    }
}

TEST_F(SystemdBackend, AStopThatNeverEndsTimesOut) {
    Installed("active");
    fake_.Tell("on-stop hang");
    EXPECT_EQ(Run("--uninstall"), 1460u);
    // Neither DisableUnitFiles nor Reload follows: an uninstall removes nothing until the service
    // has stopped.
    EXPECT_THAT(fake_.Calls(), ElementsAre("StopUnit " + kUnit + " replace")) << "a pending stop is not asked again";
    EXPECT_TRUE(fs::exists(UnitFile()));
}

// One refused bus call: the method that fails, the D-Bus error it fails with, the option whose run
// reaches that method and the code the run must return.
struct ManagerError {
    std::string method;
    std::string error;
    std::string option;
    std::uint32_t result;
};

class SystemdBackendError : public SystemdBackend, public testing::WithParamInterface<ManagerError> {};

TEST_P(SystemdBackendError, BecomesTheServiceControlCode) {
    const ManagerError& c = GetParam();
    // A stop or an uninstall needs a running service to reach the failing call, whereas an install
    // starts from nothing, so that no stop comes before the call under test.
    if (c.option != "--install") Installed("active");
    fake_.Tell("fail " + c.method + " " + c.error);
    EXPECT_EQ(Run(c.option), c.result);
    if (c.option == "--uninstall") {
        EXPECT_TRUE(fs::exists(UnitFile())) << "a refused uninstall keeps the unit file";
    }
}

// Both kinds of refused access become 5 and a lack of memory becomes 8. The two LoadUnit cases
// belong together: an unknown unit counts as stopped and gives 0, but a lookup that failed for
// another reason must stay an error, or a running service would be reported as stopped.
INSTANTIATE_TEST_SUITE_P(
    Errors, SystemdBackendError,
    testing::Values(
        ManagerError{"StartUnit", "org.freedesktop.DBus.Error.AccessDenied", "--install", 5},
        ManagerError{"EnableUnitFiles", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "--install", 5},
        ManagerError{"Reload", "org.freedesktop.DBus.Error.NoMemory", "--install", 8},
        ManagerError{"StopUnit", "org.freedesktop.DBus.Error.AccessDenied", "--stop", 5},
        ManagerError{"DisableUnitFiles", "org.freedesktop.DBus.Error.AccessDenied", "--uninstall", 5},
        ManagerError{"LoadUnit", "org.freedesktop.systemd1.NoSuchUnit", "--stop", 0},  // unknown: nothing to stop
        ManagerError{"LoadUnit", "org.freedesktop.DBus.Error.NoMemory", "--stop", 8}));

TEST_F(SystemdBackend, WithoutABusNothingIsWrittenAndTheCodeIsTheSocketsError) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (folder_ / "missing").string()).c_str(), 1);
    // No socket lies at that path, and connecting to a missing path fails with ENOENT, which is 2.
    // The options share this result because each has to reach the bus before it does anything
    // else.
    for (const char* option : {"--install", "--stop", "--uninstall"}) {
        EXPECT_EQ(Run(option), 2u) << option;
    }
    EXPECT_FALSE(fs::exists(UnitFile()));
}

TEST_F(SystemdBackend, TheProgramStopsTheServiceOnTheSystemBus) {
    Installed("active");
    const TestSupport::CommandResult stop = TestSupport::RunCommand({DISPLAY_SERVICE_PROGRAM, "--stop"});
    EXPECT_EQ(stop.exitCode, 0);
    EXPECT_EQ(stop.errors, "result=0\nstopped: PondrellScreenDisplay.service does not run (or is not installed)\n");
    EXPECT_THAT(fake_.Calls(), ElementsAre("StopUnit " + kUnit + " replace"));
}

}  // namespace
