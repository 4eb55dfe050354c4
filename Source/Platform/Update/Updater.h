#pragma once

#include <string>

// The operations the tray's update glue calls, in the shape of the update library the
// tray was written against: plain callbacks without context, configuration before Init,
// checks on the updater's own thread.
namespace Platform::Update {

using CanShutdownCallback = int (*)();
using ShutdownRequestCallback = void (*)();
using EventCallback = void (*)();

class IUpdater {
public:
    virtual ~IUpdater() = default;

    virtual void SetAppDetails(const std::string& companyName, const std::string& appName,
                               const std::string& version) = 0;
    virtual void SetAppcastUrl(const std::string& url) = 0;
    virtual void SetAutomaticCheckForUpdates(int state) = 0;
    virtual void SetUpdateCheckInterval(int seconds) = 0;
    virtual void SetCanShutdownCallback(CanShutdownCallback callback) = 0;
    virtual void SetShutdownRequestCallback(ShutdownRequestCallback callback) = 0;
    virtual void SetErrorCallback(EventCallback callback) = 0;
    virtual void SetDidFindUpdateCallback(EventCallback callback) = 0;
    virtual void SetDidNotFindUpdateCallback(EventCallback callback) = 0;
    virtual void SetUpdateCancelledCallback(EventCallback callback) = 0;
    virtual void SetUpdateSkippedCallback(EventCallback callback) = 0;
    virtual void SetUpdatePostponedCallback(EventCallback callback) = 0;
    virtual void SetUpdateDismissedCallback(EventCallback callback) = 0;
    // Non-zero when the Base64 text is a usable public key.
    virtual int SetEdDsaPublicKey(const std::string& base64) = 0;
    virtual void Init() = 0;
    virtual void CheckUpdateWithUi() = 0;
    virtual void Cleanup() = 0;
};

}  // namespace Platform::Update
