#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Common/UniqueFd.h"
#include "Support/ChildProcess.h"
#include "Support/Desktop/NotifySocket.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service program in a test folder beside a fake helper, with NOTIFY_SOCKET on the
// test's own datagram socket.
class ServiceProcess : public testing::Test {
protected:
    void SetUp() override {
        fs::permissions(folder_.Path(), fs::perms(0755));
        // The service has to be a copy: it looks for the helper in the folder its /proc/self/exe
        // link names, and a symlink would resolve to the build folder. The helper is only looked
        // up by name, so a link will do.
        fs::copy_file(DISPLAY_SERVICE_WITH_FAKE_DEVICE, folder_ / "PondrellDisplayService");
        fs::create_symlink(FAKE_DISPLAY_HELPER, folder_ / "PondrellDisplayHelper");
        notify_ = std::make_unique<TestSupport::NotifySocket>((folder_ / "notify").string());
    }

    std::unique_ptr<TestSupport::ChildProcess> StartService(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "NOTIFY_SOCKET=" + (folder_ / "notify").string() + " exec \"$0\" \"$@\" 2>&1",
                                         (folder_ / "PondrellDisplayService").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<TestSupport::ChildProcess>(argv);
    }

    // Notifications until `wanted` arrives; false when it does not within 10 s.
    bool WaitForNotification(const std::string& wanted) { return notify_->WaitFor(wanted, 10s); }

    // Gives 0 when the file is missing or holds no number. Tests must rule that out first, since
    // Ended(0) finds no such process and would pass at once.
    pid_t HelperPid() {
        std::ifstream in(folder_ / "helper.pid");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }

    // Gone or a zombie nobody reaps yet: no longer running either way.
    static bool Ended(pid_t pid) {
        // At most 800 looks 25 ms apart, about 20 s.
        for (int i = 0; i < 800; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string pidText, name, state;
            // The state is the third field of the stat line, given a process name without blanks.
            if (!(stat >> pidText >> name >> state) || state == "Z") return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    TestSupport::TempFolder folder_{"pondrell-service"};
    std::unique_ptr<TestSupport::NotifySocket> notify_;
};

TEST_F(ServiceProcess, ReadyOnceTheHelperIsAndStopsCleanlyOnSigterm) {
    auto service = StartService();
    ASSERT_TRUE(WaitForNotification("READY=1"));
    const pid_t helper = HelperPid();
    ASSERT_GT(helper, 0);
    ::kill(service->Pid(), SIGTERM);
    EXPECT_TRUE(WaitForNotification("STOPPING=1"));
    EXPECT_TRUE(WaitForNotification("STATUS=stopped error=0"));
    EXPECT_EQ(service->ReadLine(10s), std::optional<std::string>("result=0")) << "and no switch-off";
    EXPECT_EQ(service->Wait(10s), std::optional<int>(0));
    EXPECT_TRUE(Ended(helper));
}

TEST_F(ServiceProcess, HelperDiesWithAKilledService) {
    auto service = StartService();
    ASSERT_TRUE(WaitForNotification("READY=1"));
    const pid_t helper = HelperPid();
    ASSERT_GT(helper, 0);
    // No SIGTERM goes out first, so the helper's end does not rest on the orderly stop tested
    // above.
    service->Kill();
    EXPECT_TRUE(Ended(helper));
}

}  // namespace
