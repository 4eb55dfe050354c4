// The tray application: start, settings, menu commands, window messages and shut-down.
#include "TrayApp.h"

#include <algorithm>
#include <utility>

#include "App/Feedback/MirrorCounterSettings.h"
#include "TrayHelpers.h"
#include "TrayMessages.h"
#include "ShutdownStages.h"
#include "Logging/Logger.h"
#include "Network/Discovery/DiscoveryHelpers.h"

namespace Screen {
namespace {

constexpr char kCaption[] = "Pondrell Screen";

}  // namespace

WebService ReadWebService(Platform::Settings::ISettingsStore& settings, std::string caFile) {
    Platform::Settings::SettingValue value;
    if (settings.Find(kTraySettingsSection, "WebServiceOrigin", value) != Platform::Settings::ReadStatus::Value ||
        value.type != Platform::Settings::ValueType::String) {
        return {};
    }
    return WebServiceFromOrigin(value.text, std::move(caFile));
}

TrayApp::TrayApp(TrayAppDependencies dependencies)
    : deps_(std::move(dependencies)),
      usageReporter_(deps_.service, deps_.usagePoster, deps_.usageStatePath),
      mirrorCounter_(LoadMirrorCounter(deps_.settings), SaveMirrorCounter(deps_.settings)),
      shareEvents_(deps_.service, ProductVersion()),
      consent_(std::make_shared<MirrorConsent>(deps_.shell, deps_.clock)) {}

// The loop may end without the destroy message (the toolkit quit by itself): the share, the
// network and the window still go in order, and no open question waits out its time.
TrayApp::~TrayApp() {
    if (!shutDown_) {
        if (window_) deps_.shell->DestroyTrayWindow();
        if (!shutDown_) Shutdown();
    }
    // Shut down, these no longer call the tray; they go one by one so that the log shows
    // which of them holds the way out.
    ShutdownStages stages;
    shareCommands_.reset();
    discovery_.reset();
    stages.Done("discovery-object");
    shareManager_.reset();
    stages.Done("share-manager-object");
}

std::chrono::system_clock::time_point TrayApp::Now() const {
    return deps_.now ? deps_.now() : std::chrono::system_clock::now();
}

void TrayApp::FlushLog() {
    if (deps_.flushLog) {
        deps_.flushLog();
        return;
    }
    try {
        Logging::GetLogger()->Flush();
    } catch (...) {
        // No logger could be made: there is nothing to write out.
    }
}

bool TrayApp::ReadFlagSetting(const char* name) {
    Platform::Settings::SettingValue value;
    return deps_.settings->Find(kTraySettingsSection, name, value) == Platform::Settings::ReadStatus::Value &&
           value.type == Platform::Settings::ValueType::Dword && value.number != 0;
}

bool TrayApp::Initialize() {
    localId_ = GenerateInstanceId();
    localName_ = LocalDeviceName();

    usageReporter_.ReportFirstLaunch();
    usageReporter_.ReportWinHostDaily(Now());

    if (!deps_.shell->CreateTrayWindow(*this)) return false;
    window_ = true;

    const int timerError = deps_.shell->StartTimer(kDailyTimerId, kDailyTimerIntervalMs);
    timerActive_ = timerError == 0;
    if (!timerActive_) LogUi("WinHost daily timer start failed error=" + std::to_string(timerError));

    AddTrayIcon();

    if (deps_.updater) {
        updaterGlue_.emplace(*deps_.updater, *this,
                             UpdaterGlue::Settings{ProductVersion(), deps_.service, UpdaterGlue::BuiltInPublicKey()},
                             [shell = deps_.shell](const std::string& text) {
                                 shell->ShowMessageBox(text, kCaption, ITrayShell::BoxIcon::Error);
                             });
        updaterGlue_->InitializeUpdater();
    }

    if (deps_.createShareControl) shareManager_ = deps_.createShareControl();
    if (shareManager_ && !deps_.runShareCommand) shareCommands_ = std::make_unique<ShareCommandQueue>();
    showVideoInfo_ = ReadFlagSetting("ShowVideoInfo");
    if (shareManager_) shareManager_->SetShowVideoInfo(showVideoInfo_);
    performancePriority_ = ReadFlagSetting("PerformancePriority");
    if (shareManager_) shareManager_->SetPerformancePriority(performancePriority_);

    if (deps_.createDiscovery) discovery_ = deps_.createDiscovery();

    // Both keep weak references; set before the network starts so its Ready report
    // already reaches the tray.
    if (shareManager_) shareManager_->SetListener(shared_from_this());
    if (discovery_) discovery_->SetListener(weak_from_this());
    // Installed before the network starts: no peer's request may find this PC unasked.
    if (shareManager_) {
        shareManager_->SetMirrorRequestApproval(
            [weak = weak_from_this(), consent = consent_](const Network::NetworkEndpoint& peer) {
                std::string name;
                {
                    // Not held while the question is open: the tray's end answers it.
                    const auto self = weak.lock();
                    if (!self) return false;
                    name = self->PeerName(peer);
                }
                return ApproveMirrorRequest(*consent, name, peer);
            });
    }

    if (shareManager_) {
        Network::NetworkConfig config;
        config.discoveryInstanceId = localId_;
        config.tcpPort = 0;
        config.udpPort = 0;
        config.listenTcp = true;
        config.allowDynamicPortFallback = false;
        // A failed start shows only as the reported network state.
        shareManager_->InitializeNetwork(config);
    }

    StartAdvertising();
    UpdateTrayIcon();
    if (mirrorCounter_.IsPromptDue()) {
        LogUi("showing one-time feedback prompt left by an earlier run");
        PostTrayMessage(kFeedbackPromptMessage);
    }
    return true;
}

int TrayApp::RunMessageLoop() { return deps_.shell->RunMessageLoop(); }

void TrayApp::Shutdown() {
    if (shutDown_.exchange(true)) return;
    ShutdownStages stages;
    // A share start in progress gives up at its next step instead of holding the way out
    // (a connect, the encoder probes); one that has not begun never does.
    if (shareManager_) shareManager_->CancelShareStarts();
    if (timerActive_) {
        deps_.shell->StopTimer(kDailyTimerId);
        timerActive_ = false;
    }
    if (updaterGlue_) updaterGlue_->CleanupUpdater();
    stages.Done("updater");
    if (deps_.aboutWindow) deps_.aboutWindow->DestroyAboutWindow();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        advertisingClosed_ = true;
    }
    StopAdvertising();
    stages.Done("discovery");
    // A peer's open question holds a receive thread that UninitializeNetwork joins.
    consent_->Shutdown();
    // A start that is still running ends first; the stop below then ends its share.
    if (shareCommands_) shareCommands_->Close();
    stages.Done("share-commands");
    if (shareManager_) {
        shareManager_->StopShareScreen();
        stages.Done("share");
        shareManager_->UninitializeNetwork();
        shareManager_->SetListener(nullptr);
        stages.Done("network");
    }
    if (discovery_) discovery_->SetListener({});
    RemoveTrayIcon();
    stages.Done("icon");
}

void TrayApp::ShowFeedbackPrompt() {
    if (shutDown_) {
        // The window would go with the program a moment later, unseen.
        LogUi("feedback prompt left for the next start: the program is quitting");
        return;
    }
    if (const int error = deps_.shell->ShowFeedbackDialog(); error != 0) {
        LogUi("feedback dialog creation failed error=" + std::to_string(error));
    }
    // Also after a failed creation, as before: the user is asked once.
    if (!mirrorCounter_.MarkPromptShown()) LogUi("feedback prompt could not be marked shown");
}

void TrayApp::PostRefresh() {
    if (!window_ || refreshPosted_.exchange(true)) return;
    if (!deps_.shell->PostTrayMessage(kRefreshMessage, 0, 0)) refreshPosted_ = false;
}

void TrayApp::PostTrayMessage(unsigned message) { deps_.shell->PostTrayMessage(message, 0, 0); }

long TrayApp::WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    switch (message) {
    case kTaskbarCreatedMessage:
        trayIconAdded_ = false;
        AddTrayIcon();
        UpdateTrayIcon();
        return 0;
    case kTrayCallbackMessage: {
        const unsigned event = static_cast<unsigned>(lParam) & 0xFFFFu;
        if (event == kIconContextMenu || event == kIconLeftButtonUp || event == kIconRightButtonUp) ShowTrayMenu();
        return 0;
    }
    case kRefreshMessage:
        // Before the state is read: a report from now on posts a refresh of its own.
        refreshPosted_ = false;
        UpdateTrayIcon();
        return 0;
    case kUpdaterShutdownMessage:
        HandleUpdaterShutdownMessage([this](int) { deps_.shell->DestroyTrayWindow(); });
        return 0;
    case kMenuAboutToShowMessage:
        RebuildTrayMenu(false);
        return 0;
    case kTrayHostAbsentMessage:
        // Without a tray the program would otherwise run invisibly and without a word.
        if (!trayIconAdded_ && !std::exchange(trayWaitLogged_, true)) {
            LogUi("tray icon waits for a system tray: none is running yet");
        }
        return 0;
    case kActivateMessage:
        LogUi("existing instance activation requested");
        ShowTrayMenu();
        return 0;
    case kFeedbackPromptMessage:
        ShowFeedbackPrompt();
        return 0;
    case kThemeChangedMessage:
    case kSettingChangeMessage:
        UpdateTrayIcon();
        return 0;
    case kCommandMessage:
        OnCommand(static_cast<unsigned>(wParam & 0xFFFFu));
        return 0;
    case kTimerMessage:
        if (wParam != kDailyTimerId) break;
        usageReporter_.ReportWinHostDaily(Now());
        return 0;
    case kDestroyMessage:
        Shutdown();
        deps_.shell->PostQuit(0);
        return 0;
    case kQueryEndSessionMessage:
        FlushLog();
        return 1;
    case kEndSessionMessage:
        if (wParam == 0) return 0;
        // The session ends the program: written out first, then the Quit path, whose
        // shutdown answers an open question No rather than waiting out its time.
        FlushLog();
        if (window_ && !shutDown_) deps_.shell->DestroyTrayWindow();
        return 0;
    default:
        break;
    }
    return deps_.shell->DefaultWindowProc(message, wParam, lParam);
}

bool TrayApp::IsBusyLocked() const {
    using ShareScreen::RemoteSenderStartState;
    return shareRunning_ || shareStarting_ || remoteSenderStartState_ == RemoteSenderStartState::Pending ||
           remoteSenderStartState_ == RemoteSenderStartState::Accepted ||
           remoteSenderStartState_ == RemoteSenderStartState::Started;
}

bool TrayApp::IsBusy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return IsBusyLocked();
}

double TrayApp::SteadyNow() const { return deps_.steadySeconds ? deps_.steadySeconds() : Network::SteadySeconds(); }

bool TrayApp::IsConnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shareRunning_ || remoteSenderStartState_ == ShareScreen::RemoteSenderStartState::Started;
}

bool TrayApp::HasConnectableDevices() {
    const double now = SteadyNow();
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(devices_.begin(), devices_.end(),
                       [now](const auto& device) { return IsDeviceConnectable(device, now); });
}

void TrayApp::AddTrayIcon() {
    if (trayIconAdded_ || !window_) return;
    const auto result = deps_.shell->AddTrayIcon(CreateStateIcon(kNoDevices, 64), "Pondrell Screen");
    trayIconAdded_ = result == ITrayWindowShell::TrayIconResult::Done;
    // A shell that cannot add the icon says so once it knows no host is there (the absent
    // message); a failure here may only mean the host's answer is still on its way.
    if (trayIconAdded_) RebuildTrayMenu(false);
}

void TrayApp::UpdateTrayIcon() {
    if (!trayIconAdded_ || !window_) return;
    const bool connectable = HasConnectableDevices();
    const int state = IsConnected() ? kConnected : connectable ? kDevicesAvailable : kNoDevices;
    static constexpr const char* kToolTips[] = {"Pondrell Screen: no devices found", "Pondrell Screen: devices found",
                                                "Pondrell Screen: connected"};
    const auto result = deps_.shell->ModifyTrayIcon(CreateStateIcon(state, 64), kToolTips[state]);
    if (result == ITrayWindowShell::TrayIconResult::IconFailed) {
        LogUi("tray icon update skipped: icon creation failed");
        return;
    }
    const bool done = result == ITrayWindowShell::TrayIconResult::Done;
    if (!trayIconStateLogged_ || state != lastTrayIconState_) {
        LogUi(std::string("tray icon update state=") + TrayIconStateName(state) +
              " hasConnectableDevices=" + YesNo(connectable) + " result=" + YesNo(done));
    }
    if (done) {
        trayIconStateLogged_ = true;
        lastTrayIconState_ = state;
    }
}

void TrayApp::RemoveTrayIcon() {
    if (!trayIconAdded_ || !window_) return;
    deps_.shell->RemoveTrayIcon();
    trayIconAdded_ = false;
}

void TrayApp::ShowTrayMenu() { RebuildTrayMenu(true); }

void TrayApp::RebuildTrayMenu(bool popUp) {
    TrayMenuInput input;
    input.showVideoInfo = showVideoInfo_;
    input.performancePriority = performancePriority_;
    input.now = SteadyNow();
    {
        // The negotiation query is the one outside call made under the tray mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        input.devices = devices_;
        input.busy = IsBusyLocked();
        menuDeviceIds_.clear();
        if (shareManager_ && shareManager_->IsNegotiationActive()) input.busy = true;
    }
    TrayMenu menu = BuildTrayMenu(input);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        menuDeviceIds_ = std::move(menu.deviceIds);
    }
    deps_.shell->SetTrayMenu(menu.entries, popUp);
}

}  // namespace Screen
