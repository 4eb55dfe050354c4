#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "AboutWindow.h"
#include "DiscoveryControl.h"
#include "MirrorConsent.h"
#include "ShareCommandQueue.h"
#include "ShareControl.h"
#include "App/Web/ShareEvents.h"
#include "App/Feedback/SuccessfulMirrorCounter.h"
#include "TrayShell.h"
#include "UpdaterGlue.h"
#include "App/Web/UsageReporter.h"
#include "App/Web/WebService.h"
#include "Network/Discovery/DiscoveryTypes.h"
#include "Platform/Settings/SettingsStore.h"
#include "Platform/Update/Updater.h"
#include "Protocol/Wire/RemoteSenderStartState.h"
#include "Share/ShareManagerListener.h"

namespace Screen {

// The settings section of the tray's own values.
inline constexpr char kTraySettingsSection[] = "Software\\PondrellScreen";

// The web service named by the "WebServiceOrigin" setting (a string); none when it is
// missing, of another type or not an https origin.
WebService ReadWebService(Platform::Settings::ISettingsStore& settings, std::string caFile = {});

struct DisplaySize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Everything the tray reaches outside itself. Empty functions take the real thing where
// one is named.
struct TrayAppDependencies {
    std::shared_ptr<ITrayWindowShell> shell;                    // required
    std::shared_ptr<Platform::Settings::ISettingsStore> settings;  // required
    std::shared_ptr<Platform::Update::IUpdater> updater;        // none: no update checks
    std::shared_ptr<IAboutWindow> aboutWindow;                  // none: no About window
    std::function<std::unique_ptr<IShareControl>()> createShareControl;
    std::function<std::unique_ptr<IDiscovery>()> createDiscovery;
    WebService service;                                         // usage reports and updates
    std::function<std::chrono::system_clock::time_point()> now; // empty: the system clock
    std::function<DisplaySize()> primaryDisplaySize;            // empty: 0 x 0
    std::function<double()> steadySeconds;                      // empty: discovery's clock
    std::function<void()> flushLog;                             // empty: the process logger's Flush
    UsageReporter::Poster usagePoster;                          // tests: sends at once
    // Tests: receives "mirror-screen-startup" and "extend-screen-started" in place of the
    // web service.
    std::function<void(const std::string& event)> shareEventSink;
    std::shared_ptr<ShareScreen::EngineClock> clock;            // empty: the steady clock
    std::wstring usageStatePath;                                // tests: the first-launch marker
    // Runs a share start or stop; empty: the tray's own ShareCommandQueue. Tests: at once.
    std::function<void(std::function<void()>)> runShareCommand;
};

// The tray application: owns the share manager and the discovery, keeps their state for
// the tray, and carries out the window's messages. Always made through std::make_shared.
class TrayApp final : public Share::ShareManagerListener,
                      public Network::BonjourDiscoveryListener,
                      public ITrayWindowProc,
                      public ITrayMessageTarget,
                      public std::enable_shared_from_this<TrayApp> {
public:
    explicit TrayApp(TrayAppDependencies dependencies);
    ~TrayApp() override;
    TrayApp(const TrayApp&) = delete;
    TrayApp& operator=(const TrayApp&) = delete;

    // Start-up; false only when the tray window cannot be made. UI thread.
    bool Initialize();
    int RunMessageLoop();
    // Runs on the destroy message, at the latest from the destructor; once.
    void Shutdown();
    // Asks the UI thread to redraw the tray; any thread. At most one such request waits: it
    // reads the state when it runs, and a flood of reports (another host's Offers) must not queue
    // a redraw each ahead of a consent box.
    void PostRefresh();

    long WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void PostTrayMessage(unsigned message) override;

    void OnCommand(unsigned id);
    // Mirror (1000-1999) or Extend (3000-3999 right, 4000-4999 left) to a menu device: the
    // start runs away from the UI thread, and FinishShareStart follows on it.
    void StartShareToDevice(int id);
    // One more successful mirror; posts the feedback prompt when it is due, unless the program
    // is quitting, which leaves it due for the next start. Any thread.
    void RecordMirrorFinished();
    // The feedback prompt's message: shows the prompt and marks it shown, unless the program
    // is quitting, which leaves it due for the next start. UI thread.
    void ShowFeedbackPrompt();
    // Advertising runs while the network is Ready and nothing is busy; any thread.
    void StartAdvertising();
    void StopAdvertising();
    bool IsBusy();
    bool IsConnected();
    bool HasConnectableDevices();

    void AddTrayIcon();
    void UpdateTrayIcon();
    void RemoveTrayIcon();
    void ShowTrayMenu();

    void OnNetworkStateChanged(int state, const std::string& message) override;
    void OnPeerError(const Network::NetworkEndpoint& peer, const std::string& message) override;
    void OnControlPeerConnected(const Network::NetworkEndpoint& peer) override;
    void OnSessionPeerDisconnected(const Network::NetworkEndpoint& peer) override;
    void OnMirrorSenderStarted(const Network::NetworkEndpoint& peer) override;
    void OnRemoteSenderStartStateChanged(ShareScreen::RemoteSenderStartState state,
                                         const Network::NetworkEndpoint& peer) override;
    void OnServiceStateChanged(bool running) override;
    // The Extend's failure box: the share it started is over, its display gone.
    void OnExtendDisplayLost() override;
    void OnDevicesChanged(const std::vector<Network::DiscoveredDevice>& devices) override;

    const std::string& LocalId() const { return localId_; }
    const std::string& LocalName() const { return localName_; }

private:
    std::chrono::system_clock::time_point Now() const;
    void FlushLog();
    bool ReadFlagSetting(const char* name);
    double SteadyNow() const;
    // Builds the menu and its command map together; `popUp` shows it.
    void RebuildTrayMenu(bool popUp);
    bool IsBusyLocked() const;  // under mutex_
    void ToggleSetting(bool& member, const char* name);
    void ReportShareEvent(bool mirror);
    // Hands the task to the share command runner; false when the tray is shut down.
    bool RunShareCommand(std::function<void()> task);
    // A share start's result, on the UI thread.
    void FinishShareStart(bool extend, bool started);
    // The box of a share start that failed; UI thread.
    void ShowShareStartFailure(bool extend);
    // The box of a running Extend that ended because its virtual display went; UI thread.
    void ShowExtendDisplayLost();
    void StopShare();
    // A peer's request to make this PC send, put to the user under the peer's listed name;
    // receive thread.
    static bool ApproveMirrorRequest(MirrorConsent& consent, const std::string& advertised,
                                     const Network::NetworkEndpoint& peer);
    // The listed device's name for the peer's address, else the address.
    std::string PeerName(const Network::NetworkEndpoint& peer);

    TrayAppDependencies deps_;
    bool window_ = false;
    std::atomic<bool> shutDown_{false};  // set on the UI thread, read on any
    std::atomic<bool> refreshPosted_{false};  // a refresh message waits for the UI thread
    bool showVideoInfo_ = false;
    bool performancePriority_ = false;
    bool trayIconAdded_ = false;
    bool trayWaitLogged_ = false;
    bool trayIconStateLogged_ = false;
    int lastTrayIconState_ = 0;
    std::string localId_;
    std::string localName_;
    std::unique_ptr<IShareControl> shareManager_;
    std::unique_ptr<IDiscovery> discovery_;
    // After the share manager: its running task ends before the manager goes.
    std::unique_ptr<ShareCommandQueue> shareCommands_;
    std::optional<UpdaterGlue> updaterGlue_;
    UsageReporter usageReporter_;
    SuccessfulMirrorCounter mirrorCounter_;
    ShareEventSender shareEvents_;
    std::shared_ptr<MirrorConsent> consent_;  // shared with the share manager's question

    std::mutex mutex_;  // guards every member below
    std::vector<Network::DiscoveredDevice> devices_;
    std::unordered_map<int, std::string> menuDeviceIds_;
    int networkState_ = 0;
    ShareScreen::RemoteSenderStartState remoteSenderStartState_ = ShareScreen::RemoteSenderStartState::Idle;
    bool advertising_ = false;
    // Set by the shutdown: a share ending under it must not advertise this PC again.
    bool advertisingClosed_ = false;
    bool shareRunning_ = false;
    bool shareStarting_ = false;          // a start from the menu has not returned yet
    bool shareAwaitingRun_ = false;       // that start was made and its share has not run yet
    bool shareAwaitingExtend_ = false;    // ... and it is an Extend
    bool shareFailedEarly_ = false;       // it ended before the start returned
    bool mirrorActive_ = false;           // a mirror that counts as successful runs
    bool mirrorRequested_ = false;        // the user started a Mirror from the menu
    bool mirrorStartupReported_ = false;  // its usage event went out
    bool timerActive_ = false;
};

}  // namespace Screen
