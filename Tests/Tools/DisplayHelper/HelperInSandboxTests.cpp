/*
 * Runs the real helper program as a child process in the tool sandbox and checks it from outside:
 * by a client's answers, the device registry, the settings file and the exit code. Two inherited
 * eventfds connect test and helper, one that the helper signals when ready and one that tells it
 * to stop. On the Xorg fixture a fake driver follows the same devices and prints a line when one
 * starts or stops; reading those lines in order keeps the tests in step with it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Common/UniqueFd.h"
#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"
#include "Platform/Display/DisplayTopology.h"
#include "Support/ChildProcess.h"
#include "Support/Display/DeviceSteps.h"
#include "Support/FakeDisplayTopology.h"
#include "Support/X11/RandrOutputs.h"
#include "Support/X11/RootWindow.h"
#include "Support/TempFolder.h"
#include "Support/TextFiles.h"
#include "Support/Display/ToolSandbox.h"
#include "Support/X11/XorgDummyServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Platform::Devices;

// Polling does not consume the eventfd's count, so a signal can be looked at again. A timeout of 0
// ms asks about this moment; running out of time or an error gives false.
bool Signalled(int eventFd, std::chrono::milliseconds timeout) {
    pollfd entry{eventFd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

// Each open descriptor of a process and what it refers to ("socket:[123]", a path, ...).
std::map<int, std::string> DescriptorsOf(pid_t pid) {
    std::map<int, std::string> descriptors;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        // An entry can vanish between the listing and this read, so a failure gives ? instead of
        // an exception.
        descriptors[std::stoi(entry.path().filename().string())] = error ? "?" : target.string();
    }
    return descriptors;
}

// The refresh rate of the mode the output shows; 0 when it is off.
std::uint32_t ShownRefreshRate(const Platform::Display::ScreenLayout& layout, const std::string& name) {
    const Platform::Display::OutputInfo* output = layout.FindOutput(name);
    const Platform::Display::CrtcInfo* crtc = output != nullptr ? layout.FindCrtc(output->crtc) : nullptr;
    if (crtc == nullptr) return 0;
    for (const auto& mode : output->modes) {
        if (mode.id == crtc->mode) return mode.frequency;
    }
    return 0;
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
        // The test client is installed under the name PondrellScreen beside the helper, because
        // that is the client the helper allows.
        fs::copy_file(DISPLAY_CONTROL_TEST_CLIENT, install_ / "PondrellScreen");
        // Points the helper's driver folder at this test's own folder, which does not exist yet.
        TestSupport::WriteTextFile(sandbox_.Etc() / "machine.conf",
                  "[SOFTWARE\\Brindlewick\\VirtualDisplayDriver]\nVDDPATH=sz:" + vddFolder_.string() + "\n");
    }

    void TearDown() override {
        // A helper is still set here when a test ended early; StopHelper clears it.
        if (helper_) helper_->Kill();
    }

    // A device with the driver installed, as the installer leaves it.
    std::string InstallDevice() {
        const std::string id = TestSupport::RegisterDevice(*api_, {"Root\\ZelVDD"});
        TestSupport::WriteTextFile(temp_ / "vdd.inf", "[Version]\n");
        bool reboot = false;
        // EXPECT instead of ASSERT, as a failing ASSERT returns without a value and so needs a
        // function returning void.
        EXPECT_EQ(api_->UpdateDriverForPlugAndPlayDevices("Root\\ZelVDD", (temp_ / "vdd.inf").string(),
                                                          kInstallFlagForce, reboot),
                  0u);
        return id;
    }

    // Loads from the store on every call, since the helper changes the record from another
    // process.
    DeviceRecord Device(const std::string& id) {
        DeviceRecord record;
        EXPECT_EQ(store_->Load(id, record), 0u);
        return record;
    }

    void StartHelper() {
        // The shell joins stderr to stdout so that the result lines can be read, and exec then
        // puts the helper in the shell's place under the same process id. $0 is the program and $@
        // the two eventfd numbers, stop before ready.
        helper_ = sandbox_.Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", (install_ / "PondrellDisplayHelper").string(),
                                  std::to_string(stop_.Get()), std::to_string(ready_.Get())});
        ASSERT_TRUE(Signalled(ready_.Get(), 20s)) << "the helper did not get ready";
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
        // An eventfd takes an eight-byte integer and adds it to its count, so writing one makes it
        // readable.
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(stop_.Get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
        std::string output;
        // The result lines; what they mean is the helper's process tests' concern.
        while (auto line = helper_->ReadLine(20s)) {
            if (line->rfind("result=", 0) == 0) output += *line + "\n";
        }
        // The output is read before the wait, so the helper cannot block on a full pipe while it
        // exits. -1 stands for a helper that did not exit in time.
        const int exitCode = helper_->Wait(20s).value_or(-1);
        helper_.reset();
        return {output, exitCode};
    }

    TestSupport::ToolSandbox sandbox_;
    TestSupport::TempFolder install_{"pondrell-helper-install"};
    TestSupport::TempFolder temp_{"pondrell-helper-state"};
    // Built from temp_, so it must be declared after it; likewise the store needs sandbox_ and the
    // setup API needs the store.
    fs::path vddFolder_ = temp_ / "vdd";
    std::shared_ptr<FileDeviceStore> store_ = std::make_shared<FileDeviceStore>(sandbox_.Devices().string());
    std::shared_ptr<SimulatedSetupApi> api_ = std::make_shared<SimulatedSetupApi>(store_);
    // Made without EFD_CLOEXEC: the helper gets both by number and needs them still open after
    // exec.
    Tools::UniqueFd stop_{::eventfd(0, 0)};
    Tools::UniqueFd ready_{::eventfd(0, 0)};
    std::unique_ptr<TestSupport::ChildProcess> helper_;
};

// The fake driver on an Xorg dummy server of the test's own, a device with its driver, and
// the helper ready; the helper's start switches the device off.
class HelperOnXorg : public HelperInSandbox {
protected:
    void SetUp() override {
        SKIP_WITHOUT_XORG_DUMMY();
        HelperInSandbox::SetUp();
        // A skip inside the base SetUp returns from that function alone, so it has to be checked
        // here before a server is started.
        if (IsSkipped()) return;
        server_ = std::make_unique<TestSupport::XorgDummyServer>();
        driver_ = sandbox_.Start({FAKE_VDD_DRIVER_PROGRAM, server_->Display(), kDefaultRegistryFolder,
                                  "/etc/PondrellScreen/machine.conf"});
        ASSERT_EQ(driver_->ReadLine(20s), "ready");
        id_ = InstallDevice();
        // The list of modes after the last space is empty, as no settings file has been written
        // yet.
        ASSERT_EQ(driver_->ReadLine(20s), "started " + id_ + " ");
        StartHelper();
        // Taking this line here lets a test's first read return the line that its own action
        // causes.
        ASSERT_EQ(driver_->ReadLine(20s), "stopped " + id_);
    }

    std::unique_ptr<TestSupport::XorgDummyServer> server_;
    std::unique_ptr<TestSupport::ChildProcess> driver_;
    std::string id_;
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
    // Property changes on this device now fail with 1460, and the switch-off at the helper's start
    // is one of them.
    knobs.devices[id].failPropertyChange = 1460;
    ASSERT_EQ(store_->SaveKnobs(knobs), 0u);
    // Not done through StartHelper, which waits for a ready signal that this start must not give.
    helper_ = sandbox_.Start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", (install_ / "PondrellDisplayHelper").string(),
                              std::to_string(stop_.Get()), std::to_string(ready_.Get())});
    EXPECT_EQ(helper_->ReadLine(20s), "result=1460");
    EXPECT_EQ(helper_->Wait(20s), 253);
    EXPECT_FALSE(Signalled(ready_.Get(), 0ms));
    helper_.reset();
}

// The whole path on the fake driver: a session's mode is written, the device is started and
// the mode offered; the client's death switches the device off.
TEST_F(HelperOnXorg, ASessionOffersItsModeUntilTheClientDies) {

    auto client = StartClient();
    EXPECT_EQ(Ask(*client, "enable 2560 1440 60"), "0");
    // 1920x1080 comes from the template that the missing file was made from, and 2560x1440 was
    // added for this session.
    EXPECT_EQ(driver_->ReadLine(20s), "started " + id_ + " 1920x1080,2560x1440");
    EXPECT_EQ(Device(id_).status, kDnStarted);
    const TestSupport::XConnection x(server_->Display());
    const auto output = TestSupport::FindOutput(x, "DUMMY1");
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(TestSupport::OutputModes(x, *output).size(), 2u);

    // The client is killed without asking for a switch-off, so what follows is the helper's own
    // answer to losing it.
    client->Kill();
    EXPECT_EQ(driver_->ReadLine(20s), "stopped " + id_);
    EXPECT_EQ(Device(id_).problem, kCmProbDisabled);

    // A refused settings file fails only that open; the next one is served.
    TestSupport::WriteTextFile(vddFolder_ / "vdd_settings.xml", "<!DOCTYPE vdd_settings><vdd_settings/>");
    client = StartClient();
    EXPECT_EQ(Ask(*client, "enable 2560 1440 60"), "1610");
    EXPECT_EQ(Device(id_).problem, kCmProbDisabled);
    // With the refused file gone, the next open starts from the template again and works for the
    // same client.
    fs::remove(vddFolder_ / "vdd_settings.xml");
    EXPECT_EQ(Ask(*client, "enable 2560 1440 60"), "0");
    EXPECT_EQ(driver_->ReadLine(20s), "started " + id_ + " 1920x1080,2560x1440");

    // A stop with an open session switches the device off; a failing switch-off is the exit.
    SimulationKnobs knobs;
    // Set after the session has opened, so it hits the switch-off made by the stop. That result is
    // above 255 and has no code of its own, so the helper exits with 255 and the device stays
    // started.
    knobs.devices[id_].failPropertyChange = kErrorInvalidClassInstaller;
    ASSERT_EQ(store_->SaveKnobs(knobs), 0u);
    EXPECT_EQ(StopHelper(), std::make_pair(std::string("result=3758096909\n"), 255));
    EXPECT_EQ(Device(id_).status, kDnStarted);
    driver_->Terminate();
}

TEST_F(HelperOnXorg, AStopWithAnOpenSessionSwitchesTheDeviceOff) {
    auto client = StartClient();
    EXPECT_EQ(Ask(*client, "enable 1920 1080 60"), "0");
    EXPECT_EQ(driver_->ReadLine(20s), "started " + id_ + " 1920x1080");
    EXPECT_EQ(StopHelper(), std::make_pair(std::string("result=0\n"), 0));
    EXPECT_EQ(driver_->ReadLine(20s), "stopped " + id_);
    EXPECT_EQ(Device(id_).problem, kCmProbDisabled);
    driver_->Terminate();
}

TEST_F(HelperInSandbox, HoldsNoDescriptorBeyondItsOwnAndTheTwoEventfds) {
    // Left open, not close-on-exec, by whoever starts it: a pipe, a socket and a file.
    int pipeEnds[2];
    int socketEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socketEnds), 0);
    const Tools::UniqueFd pipeRead(pipeEnds[0]), pipeWrite(pipeEnds[1]);
    const Tools::UniqueFd socketA(socketEnds[0]), socketB(socketEnds[1]);
    const Tools::UniqueFd file(::open((install_ / "PondrellDisplayHelper").c_str(), O_RDONLY));
    ASSERT_TRUE(file.Valid());
    // A link text such as pipe:[123] names the object itself. Descriptor numbers alone would not
    // do, as the helper may use the same number for something of its own.
    const std::map<int, std::string> ours = DescriptorsOf(::getpid());
    std::vector<std::string> markers;
    for (const int fd : {pipeRead.Get(), pipeWrite.Get(), socketA.Get(), socketB.Get(), file.Get()}) {
        markers.push_back(ours.at(fd));
    }

    StartHelper();
    const std::map<int, std::string> held = DescriptorsOf(helper_->Pid());
    std::string shown;
    for (const auto& [fd, target] : held) shown += " " + std::to_string(fd) + "=" + target;
    for (const int fd : {0, 1, 2}) EXPECT_TRUE(held.contains(fd)) << shown;
    for (const int fd : {stop_.Get(), ready_.Get()}) {
        EXPECT_EQ(held.contains(fd) ? held.at(fd) : "", "anon_inode:[eventfd]") << shown;
    }
    for (const auto& [fd, target] : held) {
        // Standard input, output and error may be of a kind that the checks below reject.
        if (fd <= 2) continue;
        // Its own: the endpoint's sockets and wake-up eventfds it made.
        EXPECT_TRUE(target.starts_with("socket:") || target.starts_with("anon_inode:")) << fd << " in" << shown;
        // An inherited socket would pass the check above, since its text also begins with socket:,
        // but the number in brackets gives it away.
        EXPECT_EQ(std::count(markers.begin(), markers.end(), target), 0) << "inherited " << fd << " in" << shown;
    }
    EXPECT_EQ(StopHelper(), std::make_pair(std::string("result=0\n"), 0));
}

// End to end: the program's virtual display, in a client the helper allows, extends the
// screen on the fake driver; the client's death takes the output down again.
TEST_F(HelperOnXorg, TheVirtualDisplayThroughTheHelperGrowsTheScreenUntilItsClientDies) {
    // Replaces the client that SetUp installed with one that runs the virtual display. The name
    // has to stay the same for the helper to allow it.
    fs::copy_file(VIRTUAL_DISPLAY_TEST_CLIENT, install_ / "PondrellScreen", fs::copy_options::overwrite_existing);
    auto client = sandbox_.Start({(install_ / "PondrellScreen").string(), server_->Display()});

    EXPECT_EQ(client->Write("attach 1920 1080 1\n") ? client->ReadLine(60s).value_or("(no answer)") : "(gone)",
              "attached DUMMY1");
    EXPECT_EQ(driver_->ReadLine(20s), "started " + id_ + " 1920x1080");
    const auto topology = Platform::Display::CreateRandrTopology(server_->Display());
    Platform::Display::ScreenLayout layout;
    ASSERT_EQ(topology->Read(layout), 0u);
    ASSERT_NE(layout.FindOutput("DUMMY1"), nullptr);
    // The id is kept to ask about the same output after the client has died.
    const std::uint32_t dummy1 = layout.FindOutput("DUMMY1")->id;
    // The new display sits to the right of the 1920-wide one, which makes the screen 3840 wide.
    EXPECT_EQ(TestSupport::Placement(layout, dummy1), "+1920+0 1920x1080");
    EXPECT_EQ(ShownRefreshRate(layout, "DUMMY1"), 60u);
    {
        // A screenshot of the whole root window: the grown screen, with a window painted on
        // each display.
        const TestSupport::XConnection x(server_->Display());
        const TestSupport::ColourWindow left(x, 100, 100, 64, 0xCC3300);
        // x = 3000 lies 1080 pixels into the second display, which starts at 1920.
        const TestSupport::ColourWindow right(x, 3000, 900, 64, 0x3366CC);
        ASSERT_EQ(TestSupport::ScreenSize(x), std::make_pair(std::uint16_t{3840}, std::uint16_t{1080}));
        const auto shot = TestSupport::ReadRoot(x, 0, 0, 3840, 1080);
        ASSERT_TRUE(shot.has_value());
        EXPECT_EQ(shot->At(110, 110), 0xCC3300u);
        EXPECT_EQ(shot->At(3010, 910), 0x3366CCu);
        // Ten pixels left of the window the colour is gone, so the match at 3010 comes from the
        // window and not from a filled background.
        EXPECT_NE(shot->At(2990, 910), 0x3366CCu);
    }

    client->Kill();
    EXPECT_EQ(driver_->ReadLine(20s), "stopped " + id_) << "the helper's rundown switched the device off";
    EXPECT_EQ(Device(id_).problem, kCmProbDisabled);
    // Read only after the driver's stopped line, so the layout is the one left behind by the
    // switch-off.
    ASSERT_EQ(topology->Read(layout), 0u);
    EXPECT_EQ(TestSupport::Placement(layout, dummy1), "off");
    EXPECT_TRUE(layout.FindOutput(dummy1)->modes.empty());
    EXPECT_EQ(StopHelper(), std::make_pair(std::string("result=0\n"), 0));
    driver_->Terminate();
}

}  // namespace
