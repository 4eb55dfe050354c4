/*
 * Drives ManageService against a scripted service manager that does no real work, and checks three
 * things: the returned code, the order of the manager calls and the number of sleeps. The fixture
 * gives each test a fresh prefix folder, options and fake; a test sets results and states, calls
 * Run with an option and compares the recorded calls. State queries are left out of that record,
 * so the expected call lists do not depend on how often the state is polled. The last test uses no
 * fake: it writes a unit file into a folder of its own and checks the text, the mode and the
 * replacement.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DisplayService/ManageService.h"
#include "DisplayService/UnitFile.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using DisplayService::ServiceRunState;
using testing::ElementsAre;

// Records every call; Query answers from a script, repeating its last entry.
class FakeServiceManager final : public DisplayService::IServiceManager {
public:
    std::uint32_t Open() override { return Record("open", openResult); }
    std::uint32_t Install(const std::string& path) override { return Record("install " + path, 0); }
    std::uint32_t Start() override { return Record("start", startResult); }
    std::uint32_t Stop() override { return Record("stop", stopResult); }
    std::uint32_t Delete() override { return Record("delete", 0); }
    // The front entry is dropped only while another follows it, so {Running, Stopped} answers
    // Running once and Stopped from then on. The script must hold at least one entry, since
    // front() on an empty deque is undefined.
    std::uint32_t Query(ServiceRunState& state, std::uint32_t& exitCode) override {
        ++queries;
        state = states.front().first;
        exitCode = states.front().second;
        if (states.size() > 1) states.pop_front();
        return 0;
    }

    std::uint32_t openResult = 0;
    std::uint32_t startResult = 0;
    std::uint32_t stopResult = 0;
    std::deque<std::pair<ServiceRunState, std::uint32_t>> states = {{ServiceRunState::Running, 0}};
    std::vector<std::string> calls;
    int queries = 0;

private:
    std::uint32_t Record(const std::string& call, std::uint32_t result) {
        calls.push_back(call);
        return result;
    }
};

class ManageService : public testing::Test {
protected:
    void SetUp() override {
        // An install is refused when the folder of the program is open to group writes, as the
        // 0775 case below shows, so the prefix gets a fixed mode.
        fs::permissions(prefix_.Path(), fs::perms(0755));
        fs::create_directories(prefix_ / "bin");
        // No program file is made here: the install is judged by its path and folders.
        options_.programPath = (prefix_ / "bin" / "PondrellDisplayService").string();
        options_.installPrefix = prefix_.Path().string();
        // Counts instead of waiting, so a hundred polls take no time and a test can tell how many
        // there were.
        options_.sleep = [this](std::chrono::milliseconds) { ++sleeps_; };
    }
    std::uint32_t Run(const std::string& option) { return DisplayService::ManageService(option, manager_, options_); }

    TestSupport::TempFolder prefix_{"pondrell-prefix"};
    DisplayService::ManageOptions options_;
    FakeServiceManager manager_;
    int sleeps_ = 0;
};

TEST_F(ManageService, InstallCreatesStartsAndWaitsUntilRunning) {
    // 1060 from Open does not end an install: it goes on without a stop. All three states are thus
    // left for the wait after the start, where each of the two pending answers costs one sleep and
    // Running ends the wait.
    manager_.openResult = 1060;
    manager_.states = {{ServiceRunState::StartPending, 0}, {ServiceRunState::StartPending, 0}, {ServiceRunState::Running, 0}};
    EXPECT_EQ(Run("--install"), 0u);
    EXPECT_THAT(manager_.calls, ElementsAre("open", "install " + options_.programPath, "start"));
    EXPECT_EQ(sleeps_, 2);
}

TEST_F(ManageService, InstallOnARunningServiceStopsItFirst) {
    // The script in order: Running asks for the stop, StopPending keeps the wait going, Stopped
    // lets the install go on, and the last Running ends the wait after the start.
    manager_.states = {{ServiceRunState::Running, 0}, {ServiceRunState::StopPending, 0}, {ServiceRunState::Stopped, 0},
                       {ServiceRunState::Running, 0}};
    // A start answered with 1056 still counts as success here, because the state polled afterwards
    // is Running.
    manager_.startResult = 1056;
    EXPECT_EQ(Run("--install"), 0u);
    EXPECT_THAT(manager_.calls, ElementsAre("open", "stop", "install " + options_.programPath, "start"));
}

TEST_F(ManageService, InstallResults) {
    // Stopped answers the look before the install, so no stop is needed; StartPending then repeats
    // until the wait gives up after 100 sleeps.
    manager_.states = {{ServiceRunState::Stopped, 0}, {ServiceRunState::StartPending, 0}};
    EXPECT_EQ(Run("--install"), 1460u) << "never running";
    EXPECT_EQ(sleeps_, 100);

    // The one entry answers both the look before the install and the poll after the start. Its
    // exit code is 0, which must not pass for success, so 1062 is returned; the next script ends
    // with 1168, which comes back unchanged.
    manager_.states = {{ServiceRunState::Stopped, 0}};
    EXPECT_EQ(Run("--install"), 1062u) << "stopped without a code of its own";
    manager_.states = {{ServiceRunState::Stopped, 0}, {ServiceRunState::Stopped, 1168}};
    EXPECT_EQ(Run("--install"), 1168u) << "stopped with its code";
}

TEST_F(ManageService, InstallFromOutsideThePrefixOrAnOpenFolderChangesNothing) {
    options_.programPath = "/tmp/elsewhere/PondrellDisplayService";
    EXPECT_EQ(Run("--install"), 5u);
    options_.programPath = (prefix_ / "bin" / "PondrellDisplayService").string();
    fs::permissions(prefix_ / "bin", fs::perms(0775));
    EXPECT_EQ(Run("--install"), 5u);
    // One "open" per run: the refusal comes before a stop, an install or a start.
    EXPECT_THAT(manager_.calls, ElementsAre("open", "open"));
}

TEST_F(ManageService, StopAndUninstall) {
    // For a stop or an uninstall, 1060 from Open means there is nothing to do and gives 0, while
    // another code such as 5 is handed back.
    manager_.openResult = 1060;
    EXPECT_EQ(Run("--stop"), 0u);
    EXPECT_EQ(Run("--uninstall"), 0u);
    manager_.openResult = 5;
    EXPECT_EQ(Run("--stop"), 5u);
    EXPECT_THAT(manager_.calls, ElementsAre("open", "open", "open"));

    manager_.calls.clear();
    manager_.openResult = 0;
    manager_.stopResult = 1061;
    manager_.states = {{ServiceRunState::Running, 0}, {ServiceRunState::Stopped, 0}};
    EXPECT_EQ(Run("--uninstall"), 0u) << "1061 from a stop is taken";
    EXPECT_THAT(manager_.calls, ElementsAre("open", "stop", "delete"));

    manager_.calls.clear();
    // The polled state decides, not the answer to the stop: the service stays Running, so the
    // uninstall times out.
    manager_.stopResult = 1062;
    manager_.states = {{ServiceRunState::Running, 0}};
    EXPECT_EQ(Run("--uninstall"), 1460u) << "never stopped: not deleted";
    // Only the missing delete is checked; the number of stop calls is left open.
    EXPECT_EQ(std::count(manager_.calls.begin(), manager_.calls.end(), "delete"), 0);
}

TEST(ServiceUnitFile, ExactContentMode0644AndAtomicReplace) {
    TestSupport::TempFolder folder("pondrell-unit");
    const fs::path unit = folder / "PondrellScreenDisplay.service";
    ASSERT_EQ(DisplayService::WriteUnitFile(folder.Path().string(), "/opt/old/PondrellDisplayService"), 0u);
    // Opened before the second write and read after it. A write into the same file would show the
    // new text through this stream; a file put in its place leaves the open one as it was.
    std::ifstream old(unit);
    ASSERT_EQ(DisplayService::WriteUnitFile(folder.Path().string(), "/opt/pondrell/bin/PondrellDisplayService"), 0u);

    std::ostringstream text;
    text << std::ifstream(unit).rdbuf();
    EXPECT_EQ(text.str(),
              "[Unit]\n"
              "Description=Controls the Pondrell virtual display through authenticated local RPC.\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/pondrell/bin/PondrellDisplayService\"\n"
              "User=root\n"
              "Restart=on-failure\n"
              "RestartSec=3\n"
              "KillMode=control-group\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    std::ostringstream before;
    before << old.rdbuf();
    EXPECT_NE(before.str().find("/opt/old/"), std::string::npos) << "a reader of the old file keeps the old unit";
    struct stat info {};
    ASSERT_EQ(::stat(unit.c_str(), &info), 0);
    // The mask keeps the setuid, setgid and sticky bits too, so an extra one fails the check.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.Path()), fs::directory_iterator()), 1) << "no temporary left";
}

}  // namespace
