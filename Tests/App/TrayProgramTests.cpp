// The real PondrellScreen, each run inside a network namespace of its own with its own X
// server, message bus, runtime, state and settings folders.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Ui/InstanceLock.h"
#include "Support/ChildProcess.h"
#include "Support/DBusDaemon.h"
#include "Support/HttpsTestServer.h"
#include "Support/NetNamespace.h"
#include "Support/TempFolder.h"
#include "Support/XvfbServer.h"

namespace {

using namespace std::chrono_literals;
using TestSupport::ChildOptions;
using TestSupport::ChildProcess;

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The sanitizer's options for the program: the test's own, except that libxkbcommon-x11
// (loaded by Qt's xcb platform) strndup()s a keymap name from a buffer without a NUL, which
// is allowed but trips strict string checks.
std::string ProgramAsanOptions() {
    const char* own = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (own != nullptr ? own : "") + ":strict_string_checks=0";
}

class TrayProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        PONDRELL_REQUIRE_NETNS();
        namespace_ = std::make_unique<TestSupport::NetNamespace>();
        xvfb_ = std::make_unique<TestSupport::XvfbServer>(1280, 800, 24, ChildOptions{namespace_->Path(), std::nullopt, {}});
        bus_ = std::make_unique<TestSupport::DBusDaemon>(folder_.Path());
        for (const char* name : {"run", "state", "config"}) {
            std::filesystem::create_directory(folder_ / name);
            ::chmod((folder_ / name).c_str(), 0700);
        }
    }

    // Every log line of the program arrives on its stdout.
    std::unique_ptr<ChildProcess> Start(std::vector<std::pair<std::string, std::string>> bindMounts = {}) {
        std::vector<std::string> argv = {
            "env",
            "DISPLAY=" + xvfb_->DisplayName(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(),
            "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
            "XDG_STATE_HOME=" + (folder_ / "state").string(),
            "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
            "QT_QPA_PLATFORM=xcb",
            "PONDRELL_DEBUG_OUTPUT=1",
            ProgramAsanOptions(),
            "/bin/sh",
            "-c",
            "exec \"$0\" 2>&1",
            PONDRELL_SCREEN_PROGRAM,
        };
        return std::make_unique<ChildProcess>(argv, ChildOptions{namespace_->Path(), "traytest", std::move(bindMounts)});
    }

    // Reads the program's lines until one holds `text`.
    static bool WaitForLine(ChildProcess& child, const std::string& text, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const auto line = child.ReadLine(200ms);
            if (line && line->find(text) != std::string::npos) return true;
        }
        return false;
    }

    static std::optional<int> Terminate(ChildProcess& child) {
        ::kill(child.Pid(), SIGTERM);
        return child.Wait(20s);
    }

    std::string DayLogs() const {
        std::string text;
        const auto logs = folder_ / "state" / "PondrellScreen" / "Logs";
        if (!std::filesystem::exists(logs)) return text;
        for (const auto& entry : std::filesystem::directory_iterator(logs)) text += ReadFile(entry.path());
        return text;
    }

    TestSupport::TempFolder folder_{"pondrell-tray-program"};
    std::unique_ptr<TestSupport::NetNamespace> namespace_;
    std::unique_ptr<TestSupport::XvfbServer> xvfb_;
    std::unique_ptr<TestSupport::DBusDaemon> bus_;
};

TEST_F(TrayProgramTest, SecondStartActivatesTheFirstAndSigtermEndsItCleanly) {
    auto first = Start();
    ASSERT_TRUE(WaitForLine(*first, "[ShareManager] network status=Ready"));
    ASSERT_TRUE(WaitForLine(*first, "[Discovery] Windows DNS-SD started"));

    auto second = Start();
    EXPECT_EQ(second->Wait(10s), 0);
    EXPECT_TRUE(WaitForLine(*first, "[UI] existing instance activation requested"));

    EXPECT_EQ(Terminate(*first), 0);
    EXPECT_NE(DayLogs().find("[Pondrell Screen][ShareManager] UninitializeNetwork requested"), std::string::npos);
}

TEST_F(TrayProgramTest, SecondStartGivesUpQuietlyWhenTheHolderHasNoSocket) {
    Screen::InstanceLock holder;
    std::string reason;
    ASSERT_EQ(holder.Acquire((folder_ / "run").c_str(), reason), Screen::InstanceLock::Outcome::Acquired) << reason;

    const auto start = std::chrono::steady_clock::now();
    auto second = Start();
    // A box would keep it running.
    EXPECT_EQ(second->Wait(10s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(TrayProgramTest, FirstStartReportsFirstLaunchAndTheDayARestartNothing) {
    // The server lives on the namespace's own loopback, where the program reaches it.
    auto server = namespace_->Run([] { return std::make_unique<TestSupport::HttpsTestServer>(); });
    {
        std::filesystem::create_directories(folder_ / "config" / "PondrellScreen");
        std::ofstream(folder_ / "config" / "PondrellScreen" / "settings.conf")
            << "[Software\\PondrellScreen]\nWebServiceOrigin=sz:" << server->Origin() << "\n";
    }
    // The program trusts the test CA only through its own view of the system's bundle.
    const auto certificates = folder_ / "certs";
    std::filesystem::create_directory(certificates);
    std::ofstream(certificates / "ca-certificates.crt")
        << ReadFile("/etc/ssl/certs/ca-certificates.crt") << ReadFile(TestSupport::HttpsTestServer::CaFile());
    const std::vector<std::pair<std::string, std::string>> mounts = {{certificates.string(), "/etc/ssl/certs"}};

    auto usageTargets = [&server] {
        std::vector<std::string> targets;
        for (const auto& request : server->Requests()) {
            if (request.target.rfind("/api/pondrell/screen/", 0) == 0) targets.push_back(request.target);
        }
        std::sort(targets.begin(), targets.end());
        return targets;
    };

    auto first = Start(mounts);
    ASSERT_TRUE(WaitForLine(*first, "[ShareManager] network status=Ready"));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (usageTargets().size() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(usageTargets(),
              (std::vector<std::string>{"/api/pondrell/screen/first-launch", "/api/pondrell/screen/win-host"}));
    EXPECT_EQ(Terminate(*first), 0);

    auto again = Start(mounts);
    ASSERT_TRUE(WaitForLine(*again, "[ShareManager] network status=Ready"));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(usageTargets().size(), 2u);
    EXPECT_EQ(Terminate(*again), 0);
}

}  // namespace
