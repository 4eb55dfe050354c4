#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Http/TransferCanceller.h"
#include "Platform/Settings/SettingsStore.h"
#include "Platform/Update/AppcastFeed.h"
#include "Platform/Update/UpdatePrompts.h"
#include "Platform/Update/Updater.h"

namespace Platform::Update {

struct AppcastUpdaterOptions {
    Settings::ISettingsStore* settings = nullptr;  // LastCheckTime and SkippedVersion; required
    IUpdatePrompts* prompts = nullptr;             // required
    std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
    std::string downloadFolder;  // empty: DefaultDownloadFolder()
    std::string caFile;          // empty: the system's certificate store
    std::function<void()> onIdle;  // tests: runs on the worker each time before it waits
};

// The updater behind the tray's glue: one worker thread fetches the feed at Init when the
// last check is an interval old or more, then every interval, and on request. A newer
// release is offered; a download goes into a fresh 0700 folder and is kept (0600) only
// when its Ed25519 signature verifies under the configured key. It never runs, installs
// or marks executable anything it downloaded, and so never asks to shut the program down.
class AppcastUpdater final : public IUpdater {
public:
    static constexpr char kSettingsSection[] = "Software\\PondrellScreen\\Updates";
    static constexpr std::size_t kFeedLimit = 1024 * 1024;

    explicit AppcastUpdater(AppcastUpdaterOptions options);
    ~AppcastUpdater() override;
    AppcastUpdater(const AppcastUpdater&) = delete;
    AppcastUpdater& operator=(const AppcastUpdater&) = delete;

    // "<local state folder>/PondrellScreen/Updates"; empty when that folder is not known.
    static std::string DefaultDownloadFolder();

    void SetAppDetails(const std::string& companyName, const std::string& appName,
                       const std::string& version) override;
    void SetAppcastUrl(const std::string& url) override;
    void SetAutomaticCheckForUpdates(int state) override;
    void SetUpdateCheckInterval(int seconds) override;
    void SetCanShutdownCallback(CanShutdownCallback callback) override;
    void SetShutdownRequestCallback(ShutdownRequestCallback callback) override;
    void SetErrorCallback(EventCallback callback) override;
    void SetDidFindUpdateCallback(EventCallback callback) override;
    void SetDidNotFindUpdateCallback(EventCallback callback) override;
    void SetUpdateCancelledCallback(EventCallback callback) override;
    void SetUpdateSkippedCallback(EventCallback callback) override;
    void SetUpdatePostponedCallback(EventCallback callback) override;
    void SetUpdateDismissedCallback(EventCallback callback) override;
    int SetEdDsaPublicKey(const std::string& base64) override;
    void Init() override;
    void CheckUpdateWithUi() override;
    void Cleanup() override;

private:
    enum class CheckEnd { Failed, NotFound, Found, Cancelled };

    void Run();
    void Check(bool manual);
    CheckEnd FindUpdate(bool manual, AppcastItem& found);
    void Download(const AppcastItem& item);
    std::chrono::system_clock::time_point Now() const;
    std::int64_t LastCheckSeconds();
    static void Fire(EventCallback callback);

    AppcastUpdaterOptions options_;
    // Configuration: written before Init, read by the worker after.
    std::string appName_;
    std::string version_;
    std::string appcastUrl_;
    bool automatic_ = false;
    std::int64_t intervalSeconds_ = 86400;
    std::vector<std::uint8_t> publicKey_;  // empty unless a 32-byte key was accepted
    EventCallback onError_ = nullptr;
    EventCallback onFound_ = nullptr;
    EventCallback onNotFound_ = nullptr;
    EventCallback onCancelled_ = nullptr;
    EventCallback onSkipped_ = nullptr;
    EventCallback onPostponed_ = nullptr;
    EventCallback onDismissed_ = nullptr;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool manualRequested_ = false;
    // The running download's cancel flag; shared with the prompts, which may outlive it.
    std::shared_ptr<std::atomic<bool>> cancelDownload_;  // guarded by mutex_
    // Cancelled by Cleanup: ends the feed fetch or download under way at once.
    const std::shared_ptr<Http::TransferCanceller> shutdown_ = std::make_shared<Http::TransferCanceller>();
    std::thread worker_;
};

}  // namespace Platform::Update
