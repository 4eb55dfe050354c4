#pragma once

#include <functional>
#include <string>

namespace Platform::Update {

enum class OfferChoice { Download, Skip, RemindLater, Closed };

// What the updater shows the user. Called on the updater's thread; an implementation
// shows its windows on the UI thread.
class IUpdatePrompts {
public:
    virtual ~IUpdatePrompts() = default;

    // Blocks until the user chose, or Abandon was called (Closed).
    virtual OfferChoice OfferUpdate(const std::string& version) = 0;
    // A download runs; `cancel` (any thread) ends it. Ended by DownloadEnded.
    virtual void DownloadStarted(const std::string& version, std::function<void()> cancel) = 0;
    virtual void DownloadEnded() = 0;
    // Outcomes; the first two only for checks the user asked for.
    virtual void ShowNoUpdate() = 0;
    virtual void ShowCheckFailed() = 0;
    virtual void ShowVerified(const std::string& version, const std::string& path) = 0;
    virtual void ShowNotVerified() = 0;
    // The updater stops: a pending or later offer returns Closed at once.
    virtual void Abandon() = 0;
};

}  // namespace Platform::Update
