#pragma once

#include <functional>
#include <string>

#include "App/Web/WebService.h"
#include "Platform/Update/Updater.h"

namespace Screen {

// Posted to the tray window from the updater's thread: quit so that an update can be
// installed.
inline constexpr unsigned kUpdaterShutdownMessage = 0x8003;

// The tray window as seen from other threads: it queues a message for its UI thread.
class ITrayMessageTarget {
public:
    virtual ~ITrayMessageTarget() = default;
    virtual void PostTrayMessage(unsigned message) = 0;
};

// The tray's update glue: configures the updater once, starts it, offers manual checks
// and logs what the updater reports. The callbacks run on the updater's threads and reach
// the tray only through the published window. UI thread only (except the callbacks).
class UpdaterGlue {
public:
    struct Settings {
        std::string productVersion;  // empty: "unknown"
        WebService service;          // the update host; none: an empty feed URL
        std::string publicKey;       // Base64 Ed25519 key, normally BuiltInPublicKey()
    };

    // `showError` shows an error box owned by the tray window (caption "Pondrell Screen").
    UpdaterGlue(Platform::Update::IUpdater& updater, ITrayMessageTarget& window, Settings settings,
                std::function<void(const std::string& text)> showError);
    ~UpdaterGlue();
    UpdaterGlue(const UpdaterGlue&) = delete;
    UpdaterGlue& operator=(const UpdaterGlue&) = delete;

    void InitializeUpdater();
    void CleanupUpdater();
    void CheckForUpdates();
    bool IsInitialized() const { return updaterInitialized_; }

    // The update signer's key the program was built with (may be empty).
    static std::string BuiltInPublicKey();
    // The appcast URL for an update host; empty without one.
    static std::string AppcastUrl(const WebService& service);

    static int OnUpdaterCanShutdown();
    static void OnUpdaterShutdownRequest();

private:
    Platform::Update::IUpdater& updater_;
    ITrayMessageTarget& window_;
    Settings settings_;
    std::function<void(const std::string&)> showError_;
    bool updaterInitialized_ = false;
};

// The tray window's handling of kUpdaterShutdownMessage on the UI thread: logs, then
// `quit(0)` runs the whole shutdown.
void HandleUpdaterShutdownMessage(const std::function<void(int exitCode)>& quit);

}  // namespace Screen
