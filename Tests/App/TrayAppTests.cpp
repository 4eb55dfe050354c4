/*
 * Drives the tray application through start-up, window messages and shutdown with fakes for the
 * shell, network sharing, discovery and updater. A fixture builds the dependencies, Initialize
 * runs the start-up steps, and the tests then pass messages straight to WindowProc instead of
 * running a message loop. Most checks compare the shared call list whole, so an extra, lost or
 * reordered step fails them. Tests clear that list after Initialize when only later calls matter.
 * The last tests cover the helpers for device names, instance ids and the web service origin.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "App/TrayApp.h"
#include "App/TrayHelpers.h"
#include "App/TrayMessages.h"
#include "Platform/Text/Utf.h"
#include "Support/LogCapture.h"
#include "Support/TempFolder.h"

namespace {

using namespace Screen;

// Every fake writes into one list, so the order across them shows.
class CallLog {
public:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    // Returns a copy made under the lock, so a test can walk through it while calls are still
    // being added.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Stands in for the window system and does everything at once on the calling thread. Posted tray
// messages go to their own list, not the call log, so the ordered expectations leave them out and
// tests read them through Posted.
class FakeShell final : public ITrayWindowShell {
public:
    explicit FakeShell(CallLog& log) : log_(log) {}

    void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
        log_.Add("box " + caption + ": " + text);
    }
    // Runs the task before returning, so its effects are in the log when the caller goes on.
    void PostToUi(std::function<void()> task) override { task(); }
    bool CreateTrayWindow(ITrayWindowProc& proc) override {
        log_.Add("window");
        // A refused window leaves proc_ null, and from then on PostTrayMessage returns false.
        if (!windowCreates) return false;
        proc_ = &proc;
        return true;
    }
    bool PostTrayMessage(unsigned message, std::uintptr_t, std::intptr_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (proc_ == nullptr) return false;
        posted.push_back(message);
        return true;
    }
    void DestroyTrayWindow() override {
        log_.Add("destroy window");
        // Cleared before the destroy message goes out, so a nested call to this method sends no
        // second one and posts made during shutdown are refused.
        ITrayWindowProc* proc = std::exchange(proc_, nullptr);
        // The destroy message reaches WindowProc before this method returns, so its handling is
        // nested inside the caller's shutdown.
        if (proc != nullptr) proc->WindowProc(kDestroyMessage, 0, 0);
    }
    int StartTimer(unsigned id, unsigned intervalMs) override {
        log_.Add("timer " + std::to_string(id) + " " + std::to_string(intervalMs));
        return timerError;
    }
    void StopTimer(unsigned id) override { log_.Add("stop timer " + std::to_string(id)); }
    long DefaultWindowProc(unsigned message, std::uintptr_t, std::intptr_t) override {
        log_.Add("default " + std::to_string(message));
        return kDefaultResult;
    }
    int RunMessageLoop() override { return 0; }
    void PostQuit(int exitCode) override { log_.Add("quit " + std::to_string(exitCode)); }
    int ShowFeedbackDialog() override {
        log_.Add("feedback dialog");
        return feedbackError;
    }

    std::vector<unsigned> Posted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted;
    }

    // Differs from the 0 and 1 that handled messages return, so 77 shows that a result came from
    // the default handler.
    static constexpr long kDefaultResult = 77;
    bool windowCreates = true;
    // 0 means the timer started; another value is the error code the tray is expected to log.
    int timerError = 0;
    int feedbackError = 0;

private:
    CallLog& log_;
    ITrayWindowProc* proc_ = nullptr;
    std::mutex mutex_;
    std::vector<unsigned> posted;
};

// Reports Starting and Ready from InitializeNetwork on the calling thread, as the share
// manager does.
class FakeShareControl final : public IShareControl {
public:
    FakeShareControl(CallLog& log, std::uint16_t port, bool networkStarts)
        : log_(log), port_(port), networkStarts_(networkStarts) {}

    void SetListener(std::shared_ptr<Share::ShareManagerListener> listener) override {
        log_.Add(listener ? "share SetListener" : "share SetListener empty");
        // Held weakly, so the fake does not keep the listener alive. Passing an empty pointer
        // makes later reports go nowhere.
        listener_ = listener;
    }
    bool InitializeNetwork(const Network::NetworkConfig& config) override {
        log_.Add("InitializeNetwork " + config.discoveryInstanceId + " " + std::to_string(config.tcpPort) + " " +
                 std::to_string(config.udpPort) + " " + YesNo(config.listenTcp) + " " +
                 YesNo(config.allowDynamicPortFallback));
        Report(1);
        // State 2 follows a successful start and 3 a failed one. Both arrive before
        // InitializeNetwork returns, so the listener runs while its caller is still inside the
        // start-up step.
        Report(networkStarts_ ? 2 : 3);
        return networkStarts_;
    }
    void UninitializeNetwork() override {
        log_.Add("UninitializeNetwork");
        // Quitting clears the listener only after this call, so this last state can still be
        // delivered.
        Report(0);
    }
    std::uint16_t ListeningPort() override { return port_; }
    void SetShowVideoInfo(bool show) override { log_.Add(std::string("SetShowVideoInfo ") + YesNo(show)); }
    void SetPerformancePriority(bool enabled) override {
        log_.Add(std::string("SetPerformancePriority ") + YesNo(enabled));
    }
    void StopShareScreen() override { log_.Add("StopShareScreen"); }
    bool HasCursorUdpPeer() override { return false; }
    void SetDiscoveredEndpoints(const std::vector<Network::NetworkEndpoint>&) override {}
    bool IsNegotiationActive() override { return false; }

private:
    void Report(int state) {
        // Without a live listener the report is dropped, so SetListener has to come before
        // InitializeNetwork for Starting and Ready to be seen.
        if (auto listener = listener_.lock()) listener->OnNetworkStateChanged(state, "state");
    }

    CallLog& log_;
    std::uint16_t port_;
    bool networkStarts_;
    std::weak_ptr<Share::ShareManagerListener> listener_;
};

class FakeDiscovery final : public IDiscovery {
public:
    explicit FakeDiscovery(CallLog& log) : log_(log) {}

    void SetListener(std::weak_ptr<Network::BonjourDiscoveryListener> listener) override {
        // An empty weak_ptr counts as expired, so clearing the listener is logged as "empty", as
        // it is for the share control.
        log_.Add(listener.expired() ? "discovery SetListener empty" : "discovery SetListener");
    }
    void Start(const Network::BonjourDiscoveryConfig& config) override {
        log_.Add("discovery Start " + config.id + " " + config.name + " " + std::to_string(config.width) + "x" +
                 std::to_string(config.height) + " os=" + std::to_string(config.osType) +
                 " port=" + std::to_string(config.port));
    }
    void Stop() override { log_.Add("discovery Stop"); }
    void Refresh(const std::string& reason, bool) override { log_.Add("discovery Refresh " + reason); }
    void MarkEndpointUnreachable(const Network::NetworkEndpoint&, double, const std::string&) override {}

private:
    CallLog& log_;
};

// Logs only starting, checking and cleanup. The configuration calls do nothing, which keeps the
// expected lists here free of them; UpdaterGlueTests.cpp checks their order.
class FakeUpdater final : public Platform::Update::IUpdater {
public:
    explicit FakeUpdater(CallLog& log) : log_(log) {}

    void SetAppDetails(const std::string&, const std::string&, const std::string&) override {}
    void SetAppcastUrl(const std::string&) override {}
    void SetAutomaticCheckForUpdates(int) override {}
    void SetUpdateCheckInterval(int) override {}
    void SetCanShutdownCallback(Platform::Update::CanShutdownCallback) override {}
    void SetShutdownRequestCallback(Platform::Update::ShutdownRequestCallback) override {}
    void SetErrorCallback(Platform::Update::EventCallback) override {}
    void SetDidFindUpdateCallback(Platform::Update::EventCallback) override {}
    void SetDidNotFindUpdateCallback(Platform::Update::EventCallback) override {}
    void SetUpdateCancelledCallback(Platform::Update::EventCallback) override {}
    void SetUpdateSkippedCallback(Platform::Update::EventCallback) override {}
    void SetUpdatePostponedCallback(Platform::Update::EventCallback) override {}
    void SetUpdateDismissedCallback(Platform::Update::EventCallback) override {}
    int SetEdDsaPublicKey(const std::string&) override { return 0; }
    void Init() override { log_.Add("updater Init"); }
    void CheckUpdateWithUi() override { log_.Add("updater check"); }
    void Cleanup() override { log_.Add("updater Cleanup"); }

private:
    CallLog& log_;
};

// A fixed time, a whole 20000 days after the clock's epoch, so the daily report does not depend on
// when the tests run.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));

// The dependencies capture this and refer to log, so the fixture has to outlive the tray's use of
// them. tray is the last member and is therefore released first.
struct TrayFixture {
    TestSupport::LogCapture logCapture;
    TestSupport::TempFolder folder{"pondrell-tray"};
    CallLog log;
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(log);
    std::shared_ptr<Platform::Settings::SettingsFileStore> settings =
        std::make_shared<Platform::Settings::SettingsFileStore>((folder / "settings.conf").string());
    std::uint16_t listeningPort = 40000;
    bool networkStarts = true;
    std::chrono::system_clock::time_point now = kNow;
    std::shared_ptr<TrayApp> tray;

    std::shared_ptr<TrayApp> Make() {
        TrayAppDependencies deps;
        deps.shell = shell;
        deps.settings = settings;
        deps.updater = std::make_shared<FakeUpdater>(log);
        // listeningPort and networkStarts are read when this function runs, so a test has to set
        // them before Initialize creates the share manager.
        deps.createShareControl = [this] {
            log.Add("share manager");
            return std::make_unique<FakeShareControl>(log, listeningPort, networkStarts);
        };
        deps.createDiscovery = [this] {
            log.Add("discovery");
            return std::make_unique<FakeDiscovery>(log);
        };
        deps.service = WebServiceFromOrigin("https://usage.example.com");
        // Reads the member on every call, so a test can move the time forward after start-up.
        deps.now = [this] { return now; };
        deps.primaryDisplaySize = [] { return DisplaySize{1920, 1080}; };
        deps.flushLog = [this] { log.Add("flush log"); };
        // Records the address and answers 200, so every usage report succeeds without a network.
        deps.usagePoster = [this](const std::wstring& url, const std::string&) {
            log.Add("post " + Platform::Text::WideToUtf8(url));
            return 200;
        };
        // Kept in the fixture's own folder, which separates the first-launch state from the user's
        // real files.
        deps.usageStatePath = Platform::Text::Utf8ToWide((folder / "state" / "first-launch.id").string());
        tray = std::make_shared<TrayApp>(std::move(deps));
        return tray;
    }

    void WriteSetting(const std::string& name, Platform::Settings::SettingValue value) {
        // ASSERT_EQ returns from this helper only; a failed write is recorded but the test itself
        // carries on.
        ASSERT_EQ(settings->Write(kTraySettingsSection, {{name, value}}), 0);
    }
};

Platform::Settings::SettingValue Dword(std::uint64_t number) {
    return {Platform::Settings::ValueType::Dword, number, {}};
}

// The network is asked for port 0, which lets the system choose one, so discovery has to announce
// the port the share control reports, 40000, and not the configured one. Listeners are set before
// the network starts because its state reports arrive during that call. Discovery is tried on
// Ready and again in a later step, yet only one Start may appear.
TEST(TrayAppTest, StartUpRunsItsStepsInOrder) {
    TrayFixture fixture;
    fixture.WriteSetting("PerformancePriority", Dword(1));  // ShowVideoInfo stays missing
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());

    const std::string id = tray->LocalId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::vector<std::string> expected = {
        "post https://usage.example.com/api/pondrell/screen/first-launch",
        "post https://usage.example.com/api/pondrell/screen/win-host",
        "window",
        "timer 1 1000",
        "updater Init",
        "share manager",
        "SetShowVideoInfo NO",
        "SetPerformancePriority YES",
        "discovery",
        "share SetListener",
        "discovery SetListener",
        "InitializeNetwork " + id + " 0 0 YES NO",
        "discovery Start " + id + " " + tray->LocalName() + " 1920x1080 os=4 port=40000",
    };
    EXPECT_EQ(fixture.log.Calls(), expected);
    // Starting and Ready each asked for a redraw.
    EXPECT_EQ(fixture.shell->Posted(), (std::vector<unsigned>{kRefreshMessage, kRefreshMessage}));
}

TEST(TrayAppTest, SettingsOfAnotherTypeOrZeroCountAsOff) {
    TrayFixture fixture;
    // The number is 1 but the type is Qword, so the value must not be taken for a Dword that is
    // on.
    fixture.WriteSetting("ShowVideoInfo", {Platform::Settings::ValueType::Qword, 1, {}});
    fixture.WriteSetting("PerformancePriority", Dword(0));
    ASSERT_TRUE(fixture.Make()->Initialize());
    const auto calls = fixture.log.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetShowVideoInfo NO"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetPerformancePriority NO"), calls.end());
}

// Neither case fails start-up: Initialize still returns true and the tray runs without being
// announced.
TEST(TrayAppTest, NetworkThatFailsOrHasNoPortLeavesDiscoveryOff) {
    {
        TrayFixture fixture;
        fixture.networkStarts = false;
        ASSERT_TRUE(fixture.Make()->Initialize());
        // Searching backwards from position 0 can match only at the start of the text, so this is
        // a prefix test.
        for (const auto& call : fixture.log.Calls()) EXPECT_EQ(call.rfind("discovery Start", 0), std::string::npos);
    }
    {
        TrayFixture fixture;
        fixture.listeningPort = 0;
        ASSERT_TRUE(fixture.Make()->Initialize());
        for (const auto& call : fixture.log.Calls()) EXPECT_EQ(call.rfind("discovery Start", 0), std::string::npos);
        // Ready, then step 14: each try logs the skip.
        EXPECT_EQ(fixture.logCapture.Count("discovery start skipped: TCP server has no listening port"), 2u);
    }
}

// The reports go out before the window is created, so they appear even when start-up fails.
// Nothing may follow the failed window: no timer, updater, share manager or discovery.
TEST(TrayAppTest, NoWindowFailsStartUpAfterTheUsageReports) {
    TrayFixture fixture;
    fixture.shell->windowCreates = false;
    EXPECT_FALSE(fixture.Make()->Initialize());
    const std::vector<std::string> expected = {
        "post https://usage.example.com/api/pondrell/screen/first-launch",
        "post https://usage.example.com/api/pondrell/screen/win-host",
        "window",
    };
    EXPECT_EQ(fixture.log.Calls(), expected);
}

TEST(TrayAppTest, TimerThatCannotStartIsLoggedAndStartUpGoesOn) {
    TrayFixture fixture;
    fixture.shell->timerError = 12;
    auto tray = fixture.Make();
    EXPECT_TRUE(tray->Initialize());
    EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] WinHost daily timer start failed error=12"), 1u);
    fixture.log.Clear();
    tray->OnCommand(kCommandQuit);
    // A timer that never started must not be stopped on the way out.
    for (const auto& call : fixture.log.Calls()) EXPECT_NE(call, "stop timer 1");
}

// Discovery and sharing are stopped while their listeners are still set, and the listeners are
// cleared afterwards. The quit is posted last, so the message loop is told to end only once the
// rest is down.
TEST(TrayAppTest, QuitShutsDownInOrderAndQuitsWithZero) {
    TrayFixture fixture;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    fixture.log.Clear();

    tray->WindowProc(kCommandMessage, kCommandQuit, 0);

    const std::vector<std::string> expected = {
        "destroy window",
        "stop timer 1",
        "updater Cleanup",
        "discovery Stop",
        "StopShareScreen",
        "UninitializeNetwork",
        "share SetListener empty",
        "discovery SetListener empty",
        "quit 0",
    };
    EXPECT_EQ(fixture.log.Calls(), expected);
}

// Each case gives a message, the result WindowProc must return and the exact calls it may cause.
// Unknown timers and messages go to the default handler and return 77, while an unknown command
// such as 2999 is swallowed with 0. The log is flushed when the system asks to end the session,
// and again when the end is confirmed with wParam 1, but not when it is called off with 0.
TEST(TrayAppTest, WindowProcTable) {
    struct Case {
        unsigned message;
        std::uintptr_t wParam;
        std::intptr_t lParam;
        long result;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {kTimerMessage, 1, 0, 0, {"post https://usage.example.com/api/pondrell/screen/win-host"}},
        {kTimerMessage, 2, 0, FakeShell::kDefaultResult, {"default " + std::to_string(kTimerMessage)}},
        {kQueryEndSessionMessage, 0, 0, 1, {"flush log"}},
        {kEndSessionMessage, 1, 0, 0, {"flush log"}},
        {kEndSessionMessage, 0, 0, 0, {}},
        {kFeedbackPromptMessage, 0, 0, 0, {"feedback dialog"}},
        {kTrayCallbackMessage, 0, kIconLeftButtonUp, 0, {}},
        {kRefreshMessage, 0, 0, 0, {}},
        {kThemeChangedMessage, 0, 0, 0, {}},
        {kSettingChangeMessage, 0, 0, 0, {}},
        {kCommandMessage, kCommandCheckForUpdates, 0, 0, {"updater check"}},
        {kCommandMessage, 2999, 0, 0, {}},
        {0x0400, 0, 0, FakeShell::kDefaultResult, {"default 1024"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.message) + " " + std::to_string(c.wParam));
        // A new fixture for each case keeps one message's effects, such as a daily report already
        // sent, from changing the next case.
        TrayFixture fixture;
        auto tray = fixture.Make();
        ASSERT_TRUE(tray->Initialize());
        // A day later, so timer 1 finds a report due.
        fixture.now += std::chrono::hours(24);
        fixture.log.Clear();
        EXPECT_EQ(tray->WindowProc(c.message, c.wParam, c.lParam), c.result);
        EXPECT_EQ(fixture.log.Calls(), c.calls);
    }
}

TEST(TrayAppTest, ActivationAndFeedbackFailureAreLogged) {
    TrayFixture fixture;
    fixture.shell->feedbackError = 12;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    tray->WindowProc(kActivateMessage, 0, 0);
    tray->WindowProc(kFeedbackPromptMessage, 0, 0);
    EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] existing instance activation requested"), 1u);
    EXPECT_EQ(fixture.logCapture.Count("[Pondrell Screen][UI] feedback dialog creation failed error=12"), 1u);
}

// Checks only the first and last call; QuitShutsDownInOrderAndQuitsWithZero holds the full order.
TEST(TrayAppTest, UpdaterShutdownRequestTakesTheQuitPath) {
    TrayFixture fixture;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    fixture.log.Clear();
    tray->WindowProc(kUpdaterShutdownMessage, 0, 0);
    const auto calls = fixture.log.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "destroy window");
    EXPECT_EQ(calls.back(), "quit 0");
}

// The name is the part of the host before the first dot, so "desk.example.com" gives "desk". In
// ".example.com" nothing stands before the dot, so the fallback name is used. Letters outside
// ASCII pass through unchanged.
TEST(TrayHelpersTest, LocalDeviceNameTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Linux PC"},
        {".example.com", "Linux PC"},
        {"desk", "desk"},
        {"desk.example.com", "desk"},
        {"Büro-PC.local", "Büro-PC"},
    };
    for (const auto& [host, name] : cases) EXPECT_EQ(LocalDeviceNameFrom(host), name) << host;
}

// An id is 32 lowercase hex digits and each call makes a new one, so a caller that needs a stable
// id has to keep the one it got.
TEST(TrayHelpersTest, InstanceIdsAreFreshHexText) {
    const std::string a = GenerateInstanceId();
    const std::string b = GenerateInstanceId();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_FALSE(ProductVersion().empty());
}

// The same store is read three times, so ReadWebService has to pick up each write and not hold on
// to an earlier origin. An https origin is accepted with its port, while an http one leaves the
// service unconfigured, just as a missing setting does.
TEST(TrayHelpersTest, WebServiceOriginComesFromTheSettings) {
    TestSupport::TempFolder folder;
    Platform::Settings::SettingsFileStore store((folder / "settings.conf").string());
    EXPECT_FALSE(ReadWebService(store).IsConfigured());
    ASSERT_EQ(store.Write(kTraySettingsSection,
                          {{"WebServiceOrigin", {Platform::Settings::ValueType::String, 0, "https://h.example:8443"}}}),
              0);
    EXPECT_EQ(ReadWebService(store).origin, "https://h.example:8443");
    ASSERT_EQ(store.Write(kTraySettingsSection,
                          {{"WebServiceOrigin", {Platform::Settings::ValueType::String, 0, "http://h.example"}}}),
              0);
    EXPECT_FALSE(ReadWebService(store).IsConfigured());
}

}  // namespace
