/*
 * Runs the real service program as a child process and checks what it prints, notifies and
 * returns. One test registers a simulated device, starts the service beside the real helper, waits
 * for its ready notification and then stops it with SIGTERM. The test and the sandboxed programs
 * share the device registry folder, which is how the test sees what the helper did. The other test
 * needs no sandbox: it runs the program once per command line and compares the whole output and
 * the exit code.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DisplayService/ResultText.h"
#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"
#include "Support/ChildProcess.h"
#include "Support/Display/DeviceSteps.h"
#include "Support/Desktop/NotifySocket.h"
#include "Support/TempFolder.h"
#include "Support/TextFiles.h"
#include "Support/Display/ToolSandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Platform::Devices;

// Every process whose executable is the given file.
std::vector<pid_t> ProcessesOf(const fs::path& program) {
    // Compares the target of each /proc/PID/exe link with the given path, so the path must be
    // absolute and free of links to match.
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process can end between the listing and this read, and some links cannot be read. With
        // an error code the call then returns an empty path, which matches nothing, instead of
        // throwing.
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) == program) pids.push_back(std::stoi(name));
    }
    return pids;
}

// The installed service and helper in the tool sandbox, on the sandbox's registry, with
// NOTIFY_SOCKET on the test's datagram socket (no systemd here).
class ServiceInSandbox : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so notify_ is not used while it
        // is still null.
        if (::geteuid() != 0) GTEST_SKIP() << "the service runs as root only";
        ::chmod(install_.Path().c_str(), 0755);
        // Copies, not links: /proc/PID/exe names the resolved file, so only copies let ProcessesOf
        // tell this test's helper from one started elsewhere.
        fs::copy_file(DISPLAY_SERVICE_PROGRAM, install_ / "PondrellDisplayService");
        fs::copy_file(DISPLAY_HELPER_PROGRAM, install_ / "PondrellDisplayHelper");
        fs::create_directories(install_ / "Drivers/VDD");
        fs::copy_file(fs::path(DISPLAY_HELPER_PROGRAM).parent_path() / "Drivers/VDD/vdd_settings.xml",
                      install_ / "Drivers/VDD/vdd_settings.xml");
        notify_ = std::make_unique<TestSupport::NotifySocket>((state_ / "notify").string());
    }

    bool WaitForNotification(const std::string& wanted) { return notify_->WaitFor(wanted, 20s); }

    TestSupport::ToolSandbox sandbox_;
    TestSupport::TempFolder install_{"pondrell-service-install"};
    TestSupport::TempFolder state_{"pondrell-service-state"};
    std::unique_ptr<TestSupport::NotifySocket> notify_;
};

TEST_F(ServiceInSandbox, KeepsTheRealHelperRunningAndStopsWithItOnSigterm) {
    auto store = std::make_shared<FileDeviceStore>(sandbox_.Devices().string());
    SimulatedSetupApi api(store);
    const std::string id = TestSupport::RegisterDevice(api, {"Root\\ZelVDD"});
    TestSupport::WriteTextFile(state_ / "vdd.inf", "[Version]\n");
    bool reboot = false;
    // Done before the service starts, so the helper finds a registered device whose driver update
    // has succeeded. A failure ends the test here, as the later checks would mean nothing.
    ASSERT_EQ(api.UpdateDriverForPlugAndPlayDevices("Root\\ZelVDD", (state_ / "vdd.inf").string(), kInstallFlagForce,
                                                    reboot),
              0u);

    // The shell sets NOTIFY_SOCKET for the service alone and joins stderr to the output read
    // below. With exec the service takes over the shell's process, so a signal to that pid reaches
    // the service and not a waiting shell. "$0" is the argument after the script, the program's
    // path.
    auto service = sandbox_.Start({"/bin/sh", "-c",
                                   "NOTIFY_SOCKET=" + (state_ / "notify").string() + " exec \"$0\" 2>&1",
                                   (install_ / "PondrellDisplayService").string()});
    ASSERT_TRUE(WaitForNotification("READY=1"));
    EXPECT_EQ(ProcessesOf(install_ / "PondrellDisplayHelper").size(), 1u);
    DeviceRecord record;
    // Reads the record anew from the registry folder, since the change was made by another
    // process.
    ASSERT_EQ(store->Load(id, record), 0u);
    EXPECT_EQ(record.problem, kCmProbDisabled) << "the helper switched the device off as it started";

    ::kill(service->Pid(), SIGTERM);
    EXPECT_TRUE(WaitForNotification("STOPPING=1"));
    EXPECT_TRUE(WaitForNotification("STATUS=stopped error=0"));
    // The helper's own lines come first, then the service's.
    EXPECT_EQ(service->ReadLine(20s), "result=0");
    EXPECT_EQ(service->ReadLine(20s), "stopped");
    EXPECT_EQ(service->ReadLine(20s), "result=0");
    EXPECT_EQ(service->ReadLine(20s), "the service stopped");
    EXPECT_EQ(service->Wait(20s), 0);
    // The test did not start the helper itself and cannot wait on it, so it looks in /proc up to
    // 200 times, 25 ms apart: about 5 s.
    for (int i = 0; i < 200 && !ProcessesOf(install_ / "PondrellDisplayHelper").empty(); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(ProcessesOf(install_ / "PondrellDisplayHelper").empty());
}

TEST(DisplayServiceCommandLine, RefusesOtherArgumentsAndAnInstallOutsideThePrefix) {
    // Each case needs at least one argument, because the failure messages use args[0].
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;
    };
    // One text for every refused command line: an unknown word, two options at once, an option in
    // capitals or an extra argument after --help.
    const std::string wrong = "result=87\nexpects no argument or one of --install, --stop, --uninstall, --help\n";
    const std::vector<Case> cases = {
        {{"x"}, 87, wrong},
        {{"--install", "--stop"}, 87, wrong},
        {{"--INSTALL"}, 87, wrong},
        {{"--help", "x"}, 87, wrong},
        // The build tree is not under the install prefix.
        {{"--install"}, 5, "result=5\nrefused: run --install as root, on the installed program under " +
                               std::string(PONDRELL_INSTALL_PREFIX) +
                               " in folders only root can change (cmake --install, run as root, puts it there)\n"},
        {{"--help"}, 0, DisplayService::ServiceUsage() + "result=0\n"},
    };
    // The machine may have the service installed already, so the test compares before and after
    // instead of expecting no unit file.
    const bool unitExisted = fs::exists("/etc/systemd/system/PondrellScreenDisplay.service");
    for (const Case& c : cases) {
        // "$@" hands on each argument as it is, and exec makes the exit code the program's own.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", DISPLAY_SERVICE_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        TestSupport::ChildProcess service(argv);
        // Gathers the lines until ReadLine gives none and compares them as one text, so an extra
        // or missing line fails as well.
        std::string output;
        while (auto line = service.ReadLine(20s)) output += *line + "\n";
        EXPECT_EQ(service.Wait(20s), c.exitCode) << c.args[0];
        EXPECT_EQ(output, c.output) << c.args[0];
    }
    EXPECT_EQ(fs::exists("/etc/systemd/system/PondrellScreenDisplay.service"), unitExisted);
}

}  // namespace
