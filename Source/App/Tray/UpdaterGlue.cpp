// The tray's update glue: configuring and starting the updater, manual checks, the quit it asks for.
#include "UpdaterGlue.h"

#include <atomic>

#include "Logging/Logger.h"

namespace Screen {
namespace {

// Configures and starts the updater, passes manual checks on to it and turns its wish to quit into
// a message for the tray. A shutdown request goes from the callback through the published window
// as kUpdaterShutdownMessage, and HandleUpdaterShutdownMessage then quits with code 0. The other
// callbacks do no more than log. updaterInitialized_ guards the start, the manual check and the
// cleanup, so a second InitializeUpdater does nothing until CleanupUpdater has run.
constexpr int kCheckIntervalSeconds = 86400;

void LogUpdate(const std::string& text) { Logging::Log("[Pondrell Screen][Update] " + text); }

// The tray window while the updater may call back: the updater's callbacks carry no
// context, so they find the window here.
std::atomic<ITrayMessageTarget*>& PublishedWindow() {
    // One slot serves the whole process, so it holds one window at a time. It is atomic because
    // the UI thread writes it while updater threads read it.
    static std::atomic<ITrayMessageTarget*> window{nullptr};
    return window;
}

void OnUpdaterError() { LogUpdate("update check failed"); }
void OnUpdaterDidFindUpdate() { LogUpdate("update available"); }
void OnUpdaterDidNotFindUpdate() { LogUpdate("no update available"); }
void OnUpdaterCancelled() { LogUpdate("update cancelled"); }
void OnUpdaterSkipped() { LogUpdate("update skipped"); }
void OnUpdaterPostponed() { LogUpdate("update postponed"); }
void OnUpdaterDismissed() { LogUpdate("update dialog dismissed"); }

}  // namespace

UpdaterGlue::UpdaterGlue(Platform::Update::IUpdater& updater, ITrayMessageTarget& window, Settings settings,
                         std::function<void(const std::string& text)> showError)
    : updater_(updater), window_(window), settings_(std::move(settings)), showError_(std::move(showError)) {}

// Repeats the cleanup if the owner has not done it, so the updater and the window must both
// outlive this object.
UpdaterGlue::~UpdaterGlue() { CleanupUpdater(); }

std::string UpdaterGlue::BuiltInPublicKey() { return PONDRELL_UPDATE_PUBLIC_KEY; }

std::string UpdaterGlue::AppcastUrl(const WebService& service) {
    return service.IsConfigured() ? service.Url("/screen/windows/appupdate.xml") : std::string();
}

void UpdaterGlue::InitializeUpdater() {
    if (updaterInitialized_) return;
    const std::string version = settings_.productVersion.empty() ? "unknown" : settings_.productVersion;
    // Published before Init, so a callback that comes as soon as the updater runs already finds
    // the window. The release store pairs with the acquire load in OnUpdaterShutdownRequest.
    PublishedWindow().store(&window_, std::memory_order_release);
    updater_.SetAppDetails("Pondrell", "Pondrell Screen", version);
    const std::string appcast = AppcastUrl(settings_.service);
    updater_.SetAppcastUrl(appcast);
    updater_.SetAutomaticCheckForUpdates(1);
    updater_.SetUpdateCheckInterval(kCheckIntervalSeconds);
    updater_.SetCanShutdownCallback(&OnUpdaterCanShutdown);
    updater_.SetShutdownRequestCallback(&OnUpdaterShutdownRequest);
    updater_.SetErrorCallback(&OnUpdaterError);
    updater_.SetDidFindUpdateCallback(&OnUpdaterDidFindUpdate);
    updater_.SetDidNotFindUpdateCallback(&OnUpdaterDidNotFindUpdate);
    updater_.SetUpdateCancelledCallback(&OnUpdaterCancelled);
    updater_.SetUpdateSkippedCallback(&OnUpdaterSkipped);
    updater_.SetUpdatePostponedCallback(&OnUpdaterPostponed);
    updater_.SetUpdateDismissedCallback(&OnUpdaterDismissed);
    const bool accepted = updater_.SetEdDsaPublicKey(settings_.publicKey) != 0;
    LogUpdate(std::string("EdDSA public key configured accepted=") + (accepted ? "YES" : "NO"));
    // Comes after all the setters, because WinSparkle expects its configuration before it is
    // initialized.
    updater_.Init();
    updaterInitialized_ = true;
    // hasPublicKey says whether a key was built in at all; an empty one is reported as such.
    LogUpdate("WinSparkle initialized appcast=\"" + appcast + "\" version=\"" + version +
              "\" automatic=YES intervalSeconds=" + std::to_string(kCheckIntervalSeconds) +
              " hasPublicKey=" + (settings_.publicKey.empty() ? "NO" : "YES"));
}

void UpdaterGlue::CleanupUpdater() {
    if (updaterInitialized_) {
        LogUpdate("WinSparkle cleanup requested");
        updater_.Cleanup();
        updaterInitialized_ = false;
        // Cleared only after Cleanup has returned, so a shutdown request that arrives during the
        // cleanup still has a window to go to.
        PublishedWindow().store(nullptr, std::memory_order_release);
        LogUpdate("WinSparkle cleanup completed");
        return;
    }
    PublishedWindow().store(nullptr, std::memory_order_release);
}

void UpdaterGlue::CheckForUpdates() {
    if (updaterInitialized_) {
        LogUpdate("manual update check requested");
        updater_.CheckUpdateWithUi();
        return;
    }
    LogUpdate("manual update check failed: WinSparkle is not initialized");
    // An empty showError_ leaves just the log line; calling an empty std::function would throw.
    if (showError_) showError_("Automatic updates are not initialized.");
}

// Answers yes without asking the tray, so nothing here can hold back an update's shutdown.
int UpdaterGlue::OnUpdaterCanShutdown() {
    LogUpdate("can shutdown requested result=YES");
    return 1;
}

void UpdaterGlue::OnUpdaterShutdownRequest() {
    LogUpdate("shutdown requested by WinSparkle");
    // Only posts, since this runs on an updater thread and the quit belongs on the UI thread. With
    // no window published, the request is logged and dropped.
    if (ITrayMessageTarget* window = PublishedWindow().load(std::memory_order_acquire)) {
        window->PostTrayMessage(kUpdaterShutdownMessage);
    }
}

void HandleUpdaterShutdownMessage(const std::function<void(int exitCode)>& quit) {
    LogUpdate("processing WinSparkle shutdown request on UI thread");
    quit(0);
}

}  // namespace Screen
