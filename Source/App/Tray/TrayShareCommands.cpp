// The tray's share commands and its reactions to the share manager and the discovery.
#include <algorithm>
#include <array>
#include <utility>

#include "PeerNameText.h"
#include "TrayApp.h"
#include "TrayHelpers.h"
#include "TrayMenu.h"
#include "TrayMessages.h"
#include "Network/Discovery/DiscoveryHelpers.h"
#include "Share/ShareEndpoints.h"

namespace Screen {
namespace {

// Carries out the menu's commands and turns the listeners' reports into state, advertising, usage
// events and work posted to the UI thread. A share start checks its device, sets its marks under
// mutex_, goes through RunShareCommand and comes back in FinishShareStart. Reports can arrive
// while the start is still running, so the marks also settle which side handles an early failure.
// Marks change inside short lock scopes, and starting or stopping advertising comes after the lock
// is released, because both take mutex_ again.
constexpr char kCaption[] = "Pondrell Screen";
// The one network state in which this PC is advertised; OnNetworkStateChanged stops advertising
// for any other number.
constexpr int kNetworkReady = 2;
constexpr double kUnreachableSeconds = 10.0;
// The Win32 number a post to a missing window fails with, kept for the log field.
constexpr int kInvalidWindowHandle = 1400;

// Same address whatever the scope: a connection's peer carries none.
bool SameHost(const Network::NetworkEndpoint& a, const Network::NetworkEndpoint& b) {
    // Only the address is copied, without its scope, so ports and scopes play no part in the
    // comparison.
    Network::NetworkEndpoint plainA;
    plainA.address = Network::StripScope(a.address);
    Network::NetworkEndpoint plainB;
    plainB.address = Network::StripScope(b.address);
    const std::string& textA = plainA.address;
    const std::string& textB = plainB.address;
    std::array<std::uint8_t, 16> first{};
    std::array<std::uint8_t, 16> second{};
    std::uint32_t scope = 0;
    // Comparing the parsed bytes lets two spellings of the same address match. Text is compared
    // only when one of them does not parse.
    if (Share::ParseScopedAddress(plainA, first, scope) && Share::ParseScopedAddress(plainB, second, scope)) {
        return first == second;
    }
    // Two empty addresses do not count as the same host, or a device without an address could lend
    // its name to an unrelated peer.
    return !textA.empty() && textA == textB;
}

}  // namespace

void TrayApp::OnCommand(unsigned id) {
    // The second range covers both Extend sides, 3000 to 4999. The fixed commands from 2000 to
    // 2006 lie between the two ranges and reach the switch.
    if ((id >= kFirstMirrorCommand && id <= kLastMirrorCommand) ||
        (id >= kFirstExtendRightCommand && id <= kLastExtendCommand)) {
        StartShareToDevice(static_cast<int>(id));
        return;
    }
    switch (id) {
    case kCommandStopShare:
        StopShare();
        break;
    case kCommandRefreshDevices:
        if (discovery_) discovery_->Refresh("tray menu", true);
        break;
    case kCommandAbout:
        if (deps_.aboutWindow) deps_.aboutWindow->ShowAboutWindow();
        break;
    case kCommandCheckForUpdates:
        if (updaterGlue_) updaterGlue_->CheckForUpdates();
        break;
    case kCommandQuit:
        // Quit only has the window destroyed; the shutdown itself hangs on the destroy message.
        if (window_) deps_.shell->DestroyTrayWindow();
        break;
    case kCommandShowVideoInfo:
        ToggleSetting(showVideoInfo_, "ShowVideoInfo");
        break;
    case kCommandPerformancePriority:
        ToggleSetting(performancePriority_, "PerformancePriority");
        break;
    default:
        break;
    }
}

// A value that cannot be stored still holds for this run.
void TrayApp::ToggleSetting(bool& member, const char* name) {
    member = !member;
    // The field is recognised by its address, so `member` must be one of the two setting fields
    // themselves. A reference to a copy would be taken for Performance Priority.
    const bool videoInfo = &member == &showVideoInfo_;
    if (shareManager_) {
        if (videoInfo) {
            shareManager_->SetShowVideoInfo(member);
        } else {
            shareManager_->SetPerformancePriority(member);
        }
    }
    const int status = deps_.settings->Write(
        kTraySettingsSection, {{name, {Platform::Settings::ValueType::Dword, member ? 1u : 0u, {}}}});
    if (videoInfo) {
        LogUi(std::string("Show Video Info enabled=") + YesNo(member) + " saveStatus=" + std::to_string(status));
    } else {
        LogUi(std::string("Performance Priority enabled=") + YesNo(member) + " saveStatus=" + std::to_string(status) +
              " appliesTo=next-negotiation");
    }
}

// The id is only as fresh as the menu it came from, so the device is looked up again and copied
// under the lock. The start then works on that copy, whatever later reports do to the list.
void TrayApp::StartShareToDevice(int id) {
    const double now = SteadyNow();
    Network::DiscoveredDevice device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto entry = menuDeviceIds_.find(id);
        if (entry == menuDeviceIds_.end()) return;
        const auto found = std::find_if(devices_.begin(), devices_.end(),
                                        [&entry](const auto& candidate) { return candidate.id == entry->second; });
        // The device may have gone or been backed off since the menu was built; the click then
        // does nothing.
        if (found == devices_.end() || !IsDeviceConnectable(*found, now)) return;
        device = *found;
    }
    if (!shareManager_) return;

    ShareScreen::ShareScreenConfig config;
    config.isExtend = id >= static_cast<int>(kFirstExtendRightCommand);
    // 1 is right and 2 is left: id 3005 gives 1 and id 4005 gives 2. Mirror ids are below 4000 too
    // and carry 1.
    config.placement = id < static_cast<int>(kFirstExtendLeftCommand) ? 1 : 2;
    config.showCursor = true;
    config.fps = 60;
    config.bitrate = 20000000;
    config.bitrateCap = 400000000;
    const DisplaySize primary = deps_.primaryDisplaySize ? deps_.primaryDisplaySize() : DisplaySize{};
    // Extend takes the peer's size, and each missing dimension falls back to the primary display
    // by itself. A peer reporting 2560 x 0 beside a 1920 x 1080 primary gives 2560 x 1080. Mirror
    // uses the primary size in both dimensions.
    config.width = config.isExtend && device.width != 0 ? device.width : primary.width;
    config.height = config.isExtend && device.height != 0 ? device.height : primary.height;
    const std::string size = std::to_string(config.width) + "x" + std::to_string(config.height);

    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The menu was built before an earlier start began.
        if (shareStarting_) return;
        // All four marks are set before the command is queued, because the service can report
        // running or failed before the start call returns.
        shareStarting_ = true;
        shareAwaitingRun_ = true;
        shareAwaitingExtend_ = config.isExtend;
        shareFailedEarly_ = false;
    }
    if (config.isExtend) {
        LogUi("Extend requested peer=\"" + device.name + "\" resolution=" + size);
    } else {
        LogUi("Mirror requested target=\"" + device.name + "\" localSource=" + size);
        // Set before the call: the engine may report running before it returns.
        std::lock_guard<std::mutex> lock(mutex_);
        mirrorRequested_ = true;
    }
    // Peer and config are captured by value, since the task may run after this function has
    // returned.
    const bool queued = RunShareCommand([this, peer = device.selectedEndpoint, config] {
        const bool started = config.isExtend ? shareManager_->StartExtendScreenTo(peer, 0, config)
                                             : shareManager_->StartMirrorScreenTo(peer, 0, config);
        // The result crosses to the UI thread with a weak pointer, so a message that outlives the
        // tray does nothing.
        deps_.shell->PostToUi([weak = weak_from_this(), extend = config.isExtend, started] {
            if (const auto self = weak.lock()) self->FinishShareStart(extend, started);
        });
    });
    // No FinishShareStart will follow a refused task, so the marks are taken back here. A
    // `shareStarting_` left true would block every later start from the menu.
    if (!queued) {
        std::lock_guard<std::mutex> lock(mutex_);
        shareStarting_ = false;
        shareAwaitingRun_ = false;
        mirrorRequested_ = false;
    }
}

// Closes the start that StartShareToDevice opened. The usage event and the advertising stop come
// first, then the marks are settled, then advertising and the icon are put right, and the box
// comes last because it blocks.
void TrayApp::FinishShareStart(bool extend, bool started) {
    // Quit came during the start: the share was stopped with the rest.
    if (started && !shutDown_) {
        if (extend) {
            ReportShareEvent(false);
        } else {
            bool report = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // OnMirrorSenderStarted or a remote Started state may have reported this mirror
                // already; whoever sets the flag first sends the event.
                report = !std::exchange(mirrorStartupReported_, true);
            }
            if (report) ReportShareEvent(true);
        }
        // Still starting: a failure reported until the mark below is taken up there, one
        // reported after it finds advertising stopped and starts it again itself.
        StopAdvertising();
    }
    bool failedEarly = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clearing this and taking `shareFailedEarly_` under one lock leaves no gap. A failure
        // reported before it is picked up here, and one reported after it sees the start as over
        // and is handled in OnServiceStateChanged.
        shareStarting_ = false;
        if (!started) {
            // A start that returned false has no run to wait for, so a later "not running" report
            // must not be read as its failure.
            shareAwaitingRun_ = false;
            if (!extend) mirrorRequested_ = false;
        }
        failedEarly = std::exchange(shareFailedEarly_, false);
    }
    if (shutDown_) return;
    // The box is modal and holds this call until it is closed: peers must see this machine
    // again meanwhile.
    if (failedEarly) StartAdvertising();
    UpdateTrayIcon();
    // A start that returned false shows the box for either kind. A share that started and then
    // failed early shows it only for Extend.
    if (!started || (failedEarly && extend)) ShowShareStartFailure(extend);
}

void TrayApp::ShowShareStartFailure(bool extend) {
    deps_.shell->ShowMessageBox(
        extend ? "Unable to start Extend. Check that Virtual Display Driver is installed and the Pondrell "
                 "Screen Display Service is running. See the application log for details."
               : "Unable to start Mirror Screen. Check the network connection and hardware video "
                 "encoder. See the application log for details.",
        kCaption, ITrayShell::BoxIcon::Error);
}

void TrayApp::ShowExtendDisplayLost() {
    deps_.shell->ShowMessageBox(
        "Extend ended because its virtual display went away. See the application log for details.", kCaption,
        ITrayShell::BoxIcon::Error);
}

void TrayApp::StopShare() {
    {
        // The stop ends the share the user started: it did not fail.
        std::lock_guard<std::mutex> lock(mutex_);
        shareAwaitingRun_ = false;
    }
    // The stop takes the same route as the starts, so with the tray's own queue it does not hold
    // up the UI thread. Advertising resumes only after StopShareScreen has returned.
    RunShareCommand([this] {
        if (shareManager_) shareManager_->StopShareScreen();
        deps_.shell->PostToUi([weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self || self->shutDown_) return;
            self->StartAdvertising();
            self->UpdateTrayIcon();
        });
    });
}

// True means the task was accepted, not that it has finished: depending on the runner it may
// already have run or still be waiting. After shutdown the task is dropped and the caller must
// undo whatever it set for it.
bool TrayApp::RunShareCommand(std::function<void()> task) {
    if (shutDown_) return false;
    if (deps_.runShareCommand) {
        deps_.runShareCommand(std::move(task));
        return true;
    }
    if (!shareCommands_) {
        // No share manager: the task has nothing to reach but still reports back.
        task();
        return true;
    }
    return shareCommands_->Post(std::move(task));
}

void TrayApp::ReportShareEvent(bool mirror) {
    if (deps_.shareEventSink) {
        deps_.shareEventSink(mirror ? "mirror-screen-startup" : "extend-screen-started");
    } else if (mirror) {
        shareEvents_.ReportMirrorStartup();
    } else {
        shareEvents_.ReportExtendStarted();
    }
}

void TrayApp::StartAdvertising() {
    if (!discovery_ || IsBusy()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (advertising_ || advertisingClosed_ || networkState_ != kNetworkReady) return;
        // Claimed under the lock before the discovery starts, so of two threads arriving together
        // only one calls Start.
        advertising_ = true;
    }
    const DisplaySize display = deps_.primaryDisplaySize ? deps_.primaryDisplaySize() : DisplaySize{};
    Network::BonjourDiscoveryConfig config;
    config.id = localId_;
    config.name = localName_;
    config.width = display.width;
    config.height = display.height;
    // Peers offer Mirror only to the OS types they know.
    config.osType = 4;
    // Port 0 stands for no listener, and peers would have nothing to connect to, so the discovery
    // is not started with it.
    config.port = shareManager_ ? shareManager_->ListeningPort() : 0;
    if (config.port != 0) {
        discovery_->Start(config);
        return;
    }
    LogUi("discovery start skipped: TCP server has no listening port");
    std::lock_guard<std::mutex> lock(mutex_);
    // The claim is given back; left set, it would make every later call return early although
    // nothing is advertised.
    advertising_ = false;
}

// The discovery reports an empty list from Stop on this thread: nothing may hold the mutex.
void TrayApp::StopAdvertising() {
    bool wasAdvertising = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The exchange lets only one of several callers go on to Stop, and makes a call without
        // running advertising harmless.
        wasAdvertising = std::exchange(advertising_, false);
    }
    if (wasAdvertising && discovery_) discovery_->Stop();
}

void TrayApp::RecordMirrorFinished() {
    // The counter decides when the prompt is due; on other calls nothing more happens.
    if (!mirrorCounter_.RecordSuccessfulMirror()) return;
    if (shutDown_) {
        // The prompt would go with the program a moment later, unseen: it stays due.
        LogUi("one-time feedback prompt due after 5 successful mirrors: left for the next start, the program is "
              "quitting");
        return;
    }
    LogUi("showing one-time feedback prompt after 5 successful mirrors");
    // The prompt is shown from its window message, because this can run on any thread. A failed
    // post is only logged.
    if (!window_ || !deps_.shell->PostTrayMessage(kFeedbackPromptMessage, 0, 0)) {
        LogUi("feedback prompt post failed error=" + std::to_string(kInvalidWindowHandle));
    }
}

void TrayApp::OnNetworkStateChanged(int state, const std::string& /*message*/) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        networkState_ = state;
    }
    if (state == kNetworkReady) {
        StartAdvertising();
    } else {
        StopAdvertising();
    }
    PostRefresh();
}

void TrayApp::OnPeerError(const Network::NetworkEndpoint& peer, const std::string& /*message*/) {
    // Ten seconds of back-off: while `unreachableUntil` lies ahead, IsDeviceConnectable keeps a
    // device out of the menu and refuses a click on an old entry.
    if (discovery_) discovery_->MarkEndpointUnreachable(peer, kUnreachableSeconds, "connection error");
}

void TrayApp::OnControlPeerConnected(const Network::NetworkEndpoint& /*peer*/) { PostRefresh(); }

void TrayApp::OnSessionPeerDisconnected(const Network::NetworkEndpoint& peer) {
    bool wasActive = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The end of one mirror can be reported here, by an Idle state and by the service
        // stopping. Taking the flag with an exchange counts it once, whichever comes first.
        wasActive = std::exchange(mirrorActive_, false);
        mirrorRequested_ = false;
        mirrorStartupReported_ = false;
    }
    if (wasActive) RecordMirrorFinished();
    if (discovery_) discovery_->MarkEndpointUnreachable(peer, kUnreachableSeconds, "peer disconnected");
    PostRefresh();
}

void TrayApp::OnMirrorSenderStarted(const Network::NetworkEndpoint& /*peer*/) {
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mirrorActive_ = true;
        // The flag holds until the mirror ends, so repeated start reports send one usage event.
        report = !std::exchange(mirrorStartupReported_, true);
    }
    if (report) ReportShareEvent(true);
    PostRefresh();
}

void TrayApp::OnRemoteSenderStartStateChanged(ShareScreen::RemoteSenderStartState state,
                                              const Network::NetworkEndpoint& /*peer*/) {
    using ShareScreen::RemoteSenderStartState;
    bool report = false;
    bool finished = false;
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Idle ends a mirror normally and counts it if one was active. The three failure states
        // clear the flag without counting, so a rejected, failed or timed-out request does not
        // bring the feedback prompt closer.
        switch (state) {
        case RemoteSenderStartState::Idle:
            finished = std::exchange(mirrorActive_, false);
            mirrorStartupReported_ = false;
            ended = true;
            break;
        case RemoteSenderStartState::Started:
            mirrorActive_ = true;
            report = !std::exchange(mirrorStartupReported_, true);
            break;
        case RemoteSenderStartState::Rejected:
        case RemoteSenderStartState::StartFailed:
        case RemoteSenderStartState::TimedOut:
            mirrorActive_ = false;
            mirrorStartupReported_ = false;
            ended = true;
            break;
        default:
            break;
        }
        remoteSenderStartState_ = state;
    }
    if (report) ReportShareEvent(true);
    if (finished) RecordMirrorFinished();
    // Called after the lock is released. StartAdvertising checks for itself whether the PC is
    // still busy, so calling it at each end is enough.
    if (ended) StartAdvertising();
    PostRefresh();
}

// Not running, after nothing ran, while the share started from the menu has not run yet:
// that share failed (negotiation, encoder, capture or virtual display) and nothing else will
// advertise again. After something ran it is the end of that (a receive the start stopped).
void TrayApp::OnServiceStateChanged(bool running) {
    bool finished = false;
    bool extendFailed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The old value is needed below to tell the end of something that ran from a share that
        // never got going.
        const bool wasRunning = std::exchange(shareRunning_, running);
        if (running) {
            // Only a Mirror asked for from the menu becomes active here; an Extend or a receive
            // also reports running but must not count as a mirror.
            if (mirrorRequested_) mirrorActive_ = true;
            shareAwaitingRun_ = false;
        } else {
            finished = std::exchange(mirrorActive_, false);
            mirrorRequested_ = false;
            mirrorStartupReported_ = false;
            // The exchange is evaluated only when nothing ran before. When a start first ends a
            // running receive, the wait mark survives that report and still catches a failure of
            // the new share.
            if (!wasRunning && std::exchange(shareAwaitingRun_, false)) {
                // Still starting: FinishShareStart takes it up on the UI thread.
                shareFailedEarly_ = shareStarting_;
                // The start has already returned, so FinishShareStart will not show the box.
                // Example: an Extend returns true, its marks are settled, then "not running"
                // arrives without a run, and the box is posted from here.
                extendFailed = !shareStarting_ && shareAwaitingExtend_;
            }
        }
    }
    // With a cursor peer this PC stops offering itself. In all other cases StartAdvertising is
    // called and makes its own checks, including for a share that still runs.
    if (running && shareManager_ && shareManager_->HasCursorUdpPeer()) {
        StopAdvertising();
    } else {
        StartAdvertising();
    }
    if (finished) RecordMirrorFinished();
    if (extendFailed) {
        deps_.shell->PostToUi([weak = weak_from_this()] {
            const auto self = weak.lock();
            if (self && !self->shutDown_) self->ShowShareStartFailure(true);
        });
    }
    PostRefresh();
}

void TrayApp::OnExtendDisplayLost() {
    // The report may come from another thread, so the box is posted. The weak pointer and the
    // shutdown check drop it when the tray is going.
    deps_.shell->PostToUi([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (self && !self->shutDown_) self->ShowExtendDisplayLost();
    });
}

void TrayApp::OnDevicesChanged(const std::vector<Network::DiscoveredDevice>& devices) {
    std::vector<Network::NetworkEndpoint> reachable;
    for (const auto& device : devices) {
        // The share manager is given only the selected endpoints of reachable devices, while the
        // tray keeps the whole list, so PeerName can still name an unreachable one.
        if (device.reachable) reachable.push_back(device.selectedEndpoint);
    }
    if (shareManager_) shareManager_->SetDiscoveredEndpoints(reachable);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list is replaced, but an open menu keeps its old id map; that is why a click is
        // matched by device id and not by position.
        devices_ = devices;
    }
    PostRefresh();
}

std::string TrayApp::PeerName(const Network::NetworkEndpoint& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& device : devices_) {
        bool match = SameHost(device.selectedEndpoint, peer);
        // A peer may connect from an address other than the selected one, so each known endpoint
        // is tried. The first matching device in list order gives the name.
        for (const auto& endpoint : device.endpoints) match = match || SameHost(endpoint, peer);
        if (match) return DeviceDisplayName(device);
    }
    return Network::StripScope(peer.address);
}

// Static and handed its MirrorConsent, so answering a request touches no tray state and takes no
// tray lock.
bool TrayApp::ApproveMirrorRequest(MirrorConsent& consent, const std::string& advertised,
                                   const Network::NetworkEndpoint& peer) {
    // Quotes, line breaks and bidi controls in an advertised name could make it read as
    // another peer's text.
    const std::string name = PeerNameText(advertised);
    const std::string address = Network::StripScope(peer.address);
    const MirrorConsent::Verdict verdict = consent.Ask(name, address);
    // The log gets the same cleaned name and bare address that the question was asked with, so an
    // entry can be matched to what the user saw.
    LogUi("mirror request from peer=\"" + name + "\" address=" + address + " allowed=" + YesNo(verdict.allowed) +
          " reason=" + verdict.reason);
    return verdict.allowed;
}

}  // namespace Screen
