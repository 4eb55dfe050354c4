/*
 * Builds a complete tray around fakes that carry out nothing and write down what they were asked
 * to do. TrayFixture owns the shared call log, hands the fakes to the tray through its
 * dependencies, and lets a test set results before or between calls. The tray calls into the
 * fakes, and reports travel back through the window procedure, the share listener or hooks that a
 * test installs. Settings that shape start-up must be in place before Initialize. Posted window
 * messages are only recorded, so a test delivers them itself.
 */
#pragma once

// Fakes around the tray core: every fake writes into one call list, so the order across
// them shows.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "App/Tray/TrayApp.h"
#include "App/Tray/TrayHelpers.h"
#include "App/Tray/TrayMessages.h"
#include "Platform/Text/Utf.h"
#include "Support/LogCapture.h"
#include "Support/TempFolder.h"

namespace TrayTest {

using namespace Screen;

// Locked because calls may arrive from threads other than the test's. The order of the entries is
// the order in which the lock was taken, which for calls on one thread is the order they were
// made.
class CallLog {
public:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    // Returns a copy, so a test can compare or walk the list while later calls are being added.
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Tests call this after Initialize so that a comparison covers only the step under test, not
    // start-up.
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Stands in for the window, the tray icon, the menu, the boxes and the UI thread. The public
// fields choose what calls return or hold the last picture and menu, and the lists behind the
// mutex hold what was posted or asked.
class FakeShell final : public ITrayWindowShell {
public:
    explicit FakeShell(CallLog& log) : log_(log) {}

    void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
        log_.Add("box " + caption + ": " + text);
    }
    // By default the task runs at once on the calling thread, so its effects are in the log when
    // this returns. With queueUiTasks it waits for RunUiTasks.
    void PostToUi(std::function<void()> task) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queueUiTasks) {
                uiTasks_.push_back(std::move(task));
                uiTaskPosted_.notify_all();
                return;
            }
        }
        // Runs after the lock is released: the task may call back into this shell, and the mutex
        // is not recursive.
        task();
    }
    // With queueUiTasks: runs the tasks posted so far, as the UI thread's loop would.
    void RunUiTasks() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taking the whole list out lets the tasks run without the lock. A task posted by one
            // of them lands in the emptied list and waits for the next run.
            tasks.swap(uiTasks_);
        }
        for (auto& task : tasks) task();
    }
    // Lets a test wait for a task posted by another thread, but does not run it. The condition is
    // checked before sleeping, so a task posted earlier is not missed. It returns false when the
    // timeout passes with nothing queued.
    bool WaitForUiTask(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return uiTaskPosted_.wait_for(lock, timeout, [this] { return !uiTasks_.empty(); });
    }
    bool CreateTrayWindow(ITrayWindowProc& proc) override {
        log_.Add("window");
        // On failure no window procedure is kept, so later messages are refused as they would be
        // without a window.
        if (!windowCreates) return false;
        proc_ = &proc;
        return true;
    }
    // Records the message id alone and never calls the window procedure, and the two parameters
    // are dropped. Without a window it returns false and records nothing.
    bool PostTrayMessage(unsigned message, std::uintptr_t, std::intptr_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (proc_ == nullptr) return false;
        posted.push_back(message);
        return true;
    }
    void DestroyTrayWindow() override {
        log_.Add("destroy window");
        // The pointer is cleared before the callback, so a second destroy, even one made from
        // inside the destroy message, logs its call but sends no further message.
        ITrayWindowProc* proc = std::exchange(proc_, nullptr);
        if (proc != nullptr) proc->WindowProc(kDestroyMessage, 0, 0);
    }
    // Returns 0 for a timer that started, otherwise the error a test has set. The attempt is
    // logged in both cases.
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
    // Returns at once, as the box is not modal: the answer comes later through AnswerQuestion, or
    // never if the box is closed first.
    int OpenQuestionBox(const std::string& text, const std::string& caption,
                        std::function<void(bool)> answer) override {
        log_.Add("question " + caption + ": " + text);
        std::lock_guard<std::mutex> lock(mutex_);
        questions_.push_back(std::move(answer));
        // The id is the answer's position plus one, so the first box is 1 and 0 stays free to mean
        // none. Entries are never removed, so no id is used twice.
        openQuestion_ = static_cast<int>(questions_.size());
        return openQuestion_;
    }
    void CloseQuestionBox(int id) override {
        log_.Add("question closed " + std::to_string(id));
        std::lock_guard<std::mutex> lock(mutex_);
        // Closing an older id leaves a newer box open. The closed box's answer function is not
        // called.
        if (openQuestion_ == id) openQuestion_ = 0;
    }
    // The open question box's id, 0 when none.
    int OpenQuestion() {
        std::lock_guard<std::mutex> lock(mutex_);
        return openQuestion_;
    }
    // Answers the open box as its user would (the box closes).
    void AnswerQuestion(bool yes) {
        std::function<void(bool)> answer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (openQuestion_ == 0) return;
            // Copied while locked, because a box opened by the answer grows this vector and may
            // move its elements. The answer is then called without the lock, and the box already
            // counts as closed.
            answer = questions_[static_cast<std::size_t>(openQuestion_ - 1)];
            openQuestion_ = 0;
        }
        answer(yes);
    }
    TrayIconResult AddTrayIcon(const TrayIconImage& icon, const std::string& toolTip) override {
        log_.Add("icon add " + toolTip);
        lastIcon = icon;
        return addResult;
    }
    TrayIconResult ModifyTrayIcon(const TrayIconImage& icon, const std::string& toolTip) override {
        log_.Add("icon modify " + toolTip);
        // A failed change keeps the previous picture, so lastIcon can show that a failure left the
        // old icon in place.
        if (modifyResult == TrayIconResult::Done) lastIcon = icon;
        return modifyResult;
    }
    void RemoveTrayIcon() override { log_.Add("icon remove"); }
    // The log tells only whether the menu was popped up. Its entries are kept in lastMenu for
    // tests that look at them.
    void SetTrayMenu(const MenuModel& menu, bool popUp) override {
        log_.Add(popUp ? "menu popup" : "menu");
        lastMenu = menu;
    }

    std::vector<unsigned> Posted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return posted;
    }

    // Differs from the 0 and 1 that handled messages return, so a result of 77 shows that the
    // message reached the default procedure.
    static constexpr long kDefaultResult = 77;
    bool windowCreates = true;
    bool queueUiTasks = false;  // PostToUi keeps tasks for RunUiTasks
    int timerError = 0;
    int feedbackError = 0;
    TrayIconResult addResult = TrayIconResult::Done;
    TrayIconResult modifyResult = TrayIconResult::Done;
    TrayIconImage lastIcon;
    MenuModel lastMenu;

private:
    CallLog& log_;
    ITrayWindowProc* proc_ = nullptr;
    std::mutex mutex_;
    // Grows for the whole life of the shell. Tests therefore compare totals and not what is still
    // waiting.
    std::vector<unsigned> posted;
    std::vector<std::function<void(bool)>> questions_;
    int openQuestion_ = 0;
    std::vector<std::function<void()>> uiTasks_;
    std::condition_variable uiTaskPosted_;
};

// Reports Starting and Ready from InitializeNetwork on the calling thread, as the share
// manager does.
class FakeShareControl final : public IShareControl {
public:
    // The port and the outcome of the network start are fixed here, so changing the fixture's
    // fields afterwards has no effect on this object.
    FakeShareControl(CallLog& log, std::uint16_t port, bool networkStarts)
        : log_(log), port_(port), networkStarts_(networkStarts) {}

    void SetListener(std::shared_ptr<Share::ShareManagerListener> listener) override {
        log_.Add(listener ? "share SetListener" : "share SetListener empty");
        // Held weakly, so the fake does not keep the listener alive. Reports stop once it is gone
        // or an empty one has been set.
        listener_ = listener;
    }
    void SetMirrorRequestApproval(MirrorRequestApproval value) override {
        log_.Add("SetMirrorRequestApproval");
        approval = std::move(value);
    }
    bool InitializeNetwork(const Network::NetworkConfig& config) override {
        log_.Add("InitializeNetwork " + config.discoveryInstanceId + " " + std::to_string(config.tcpPort) + " " +
                 std::to_string(config.udpPort) + " " + YesNo(config.listenTcp) + " " +
                 YesNo(config.allowDynamicPortFallback));
        // State 1 is Starting, followed by 2 for Ready or 3 for a failed start. Both reports reach
        // the tray while it is still inside its InitializeNetwork call, so its handlers run before
        // it sees the result.
        Report(1);
        Report(networkStarts_ ? 2 : 3);
        return networkStarts_;
    }
    void UninitializeNetwork() override {
        log_.Add("UninitializeNetwork");
        // The hook runs before state 0 is reported, so a test can act while the network has not
        // yet been reported as down.
        if (onUninitialize) onUninitialize();
        Report(0);
    }
    std::uint16_t ListeningPort() override { return port_; }
    void SetShowVideoInfo(bool show) override { log_.Add(std::string("SetShowVideoInfo ") + YesNo(show)); }
    void SetPerformancePriority(bool enabled) override {
        log_.Add(std::string("SetPerformancePriority ") + YesNo(enabled));
    }
    bool StartMirrorScreenTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                             const ShareScreen::ShareScreenConfig& config) override {
        return Start("StartMirrorScreenTo", peer, port, config);
    }
    bool StartExtendScreenTo(const Network::NetworkEndpoint& peer, std::uint16_t port,
                             const ShareScreen::ShareScreenConfig& config) override {
        return Start("StartExtendScreenTo", peer, port, config);
    }
    void StopShareScreen() override {
        log_.Add("StopShareScreen");
        if (onStopShare) onStopShare();
    }
    void CancelShareStarts() override {
        log_.Add("CancelShareStarts");
        if (onCancelStarts) onCancelStarts();
    }
    bool HasCursorUdpPeer() override { return cursorUdpPeer; }
    // One log line holds all addresses in the order given. An empty list logs the bare name.
    void SetDiscoveredEndpoints(const std::vector<Network::NetworkEndpoint>& endpoints) override {
        std::string text = "SetDiscoveredEndpoints";
        for (const auto& endpoint : endpoints) text += " " + endpoint.address;
        log_.Add(text);
    }
    bool IsNegotiationActive() override { return negotiationActive; }

    // Gives null when no listener is set or it has been destroyed, so callers have to check before
    // using it.
    std::shared_ptr<Share::ShareManagerListener> Listener() { return listener_.lock(); }

    bool negotiationActive = false;
    bool cursorUdpPeer = false;
    bool startResult = true;
    ShareScreen::ShareScreenConfig lastConfig;
    // Runs inside a start, as the engine's threads may report before it returns.
    std::function<void()> duringStart;
    std::function<void()> onUninitialize;
    std::function<void()> onCancelStarts;
    // Runs inside StopShareScreen, as a stopped share reports its end there.
    std::function<void()> onStopShare;
    MirrorRequestApproval approval;

private:
    bool Start(const std::string& name, const Network::NetworkEndpoint& peer, std::uint16_t port,
               const ShareScreen::ShareScreenConfig& config) {
        // Only the size and the placement of the configuration go into the log line. A test that
        // needs its other fields reads lastConfig.
        log_.Add(name + " " + peer.address + " " + std::to_string(port) + " " + std::to_string(config.width) + "x" +
                 std::to_string(config.height) + " placement=" + std::to_string(config.placement));
        lastConfig = config;
        // Comes after lastConfig is stored and before the result is returned, so a report made
        // here finds the start still under way.
        if (duringStart) duringStart();
        return startResult;
    }
    void Report(int state) {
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

    // The listener is not kept, only whether it was alive. This fake never reports devices: tests
    // pass a list to the tray's OnDevicesChanged themselves.
    void SetListener(std::weak_ptr<Network::BonjourDiscoveryListener> listener) override {
        log_.Add(listener.expired() ? "discovery SetListener empty" : "discovery SetListener");
    }
    void Start(const Network::BonjourDiscoveryConfig& config) override {
        log_.Add("discovery Start " + config.id + " " + config.name + " " + std::to_string(config.width) + "x" +
                 std::to_string(config.height) + " os=" + std::to_string(config.osType) +
                 " port=" + std::to_string(config.port));
    }
    void Stop() override {
        log_.Add("discovery Stop");
        if (onStop) onStop();
    }
    void Refresh(const std::string& reason, bool forceProbe) override {
        log_.Add("discovery Refresh " + reason + " " + YesNo(forceProbe));
    }
    void MarkEndpointUnreachable(const Network::NetworkEndpoint& endpoint, double seconds,
                                 const std::string& reason) override {
        // std::to_string prints a double with six decimals, so 30 seconds reads "30.000000" in the
        // expected text.
        log_.Add("discovery MarkEndpointUnreachable " + endpoint.address + " " + std::to_string(seconds) + " " +
                 reason);
    }

    // Runs inside Stop, as the discovery reports its emptied list there.
    std::function<void()> onStop;

private:
    CallLog& log_;
};

// Only Init, the check and Cleanup are logged. The setters stay silent, so configuring the updater
// adds no lines to the call lists that tests compare, and the callbacks they receive are dropped.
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

class FakeAboutWindow final : public IAboutWindow {
public:
    explicit FakeAboutWindow(CallLog& log) : log_(log) {}
    void ShowAboutWindow() override { log_.Add("about show"); }
    void DestroyAboutWindow() override { log_.Add("about destroy"); }

private:
    CallLog& log_;
};

// A fixed time, 20000 whole days after the clock's epoch, so the daily report does not depend on
// when the tests run.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));

// The order of the members matters. The log and the folder come before the shell and the settings
// built from them, and since members are destroyed in reverse, the tray goes first and can still
// log its shutdown.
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
    double steadyNow = 100.0;
    // Both pointers are null until Initialize has the tray create the objects. The tray owns them,
    // so they must not be used once it is destroyed.
    FakeShareControl* shareControl = nullptr;
    FakeDiscovery* discovery = nullptr;
    std::shared_ptr<ShareScreen::EngineClock> clock;  // the consent's; empty: steady
    std::shared_ptr<TrayApp> tray;
    bool ownShareQueue = false;  // false: share starts and stops run at once

    // The closures capture this fixture, so it must outlive the tray and stay where it is. The
    // port and the network result are read when the share control is created, but both clocks on
    // every call, which lets a test move time forward under a running tray. The consent clock and
    // ownShareQueue are read right here and must be set before.
    std::shared_ptr<TrayApp> Make() {
        TrayAppDependencies deps;
        deps.shell = shell;
        deps.settings = settings;
        deps.updater = std::make_shared<FakeUpdater>(log);
        deps.aboutWindow = std::make_shared<FakeAboutWindow>(log);
        deps.createShareControl = [this] {
            log.Add("share manager");
            auto control = std::make_unique<FakeShareControl>(log, listeningPort, networkStarts);
            // The plain pointer is taken before ownership passes to the tray, so a test can still
            // reach the object.
            shareControl = control.get();
            return control;
        };
        deps.createDiscovery = [this] {
            log.Add("discovery");
            auto made = std::make_unique<FakeDiscovery>(log);
            discovery = made.get();
            return made;
        };
        deps.shareEventSink = [this](const std::string& event) { log.Add("event " + event); };
        deps.clock = clock;
        deps.service = WebServiceFromOrigin("https://usage.example.com");
        deps.now = [this] { return now; };
        deps.steadySeconds = [this] { return steadyNow; };
        deps.primaryDisplaySize = [] { return DisplaySize{1920, 1080}; };
        deps.flushLog = [this] { log.Add("flush log"); };
        // Nothing is sent. The URL is logged, the body ignored, and 200, the HTTP status for
        // success, returned.
        deps.usagePoster = [this](const std::wstring& url, const std::string&) {
            log.Add("post " + Platform::Text::WideToUtf8(url));
            return 200;
        };
        // Lies inside this fixture's own temporary folder, so each tray begins without a stored
        // first launch and posts that report again.
        deps.usageStatePath = Platform::Text::Utf8ToWide((folder / "state" / "first-launch.id").string());
        // Running the command inside the call puts its log lines in a predictable place. With
        // ownShareQueue set the dependency stays empty and the choice is left to the tray.
        if (!ownShareQueue) deps.runShareCommand = [](std::function<void()> task) { task(); };
        // The fixture keeps a reference, so a test can write fixture.Make()->Initialize() without
        // the tray dying at the end of that statement.
        tray = std::make_shared<TrayApp>(std::move(deps));
        return tray;
    }

    // Returns void because ASSERT_EQ needs it. A failed write ends only this helper, but still
    // marks the test as failed.
    void WriteSetting(const std::string& name, Platform::Settings::SettingValue value) {
        ASSERT_EQ(settings->Write(kTraySettingsSection, {{name, value}}), 0);
    }
};

inline Platform::Settings::SettingValue Dword(std::uint64_t number) {
    return {Platform::Settings::ValueType::Dword, number, {}};
}

}  // namespace TrayTest
