#pragma once

#include <memory>
#include <string>

#include "Platform/Update/UpdatePrompts.h"

class QObject;

namespace Screen {

// The updater's boxes as Qt message boxes on the UI thread. The updater's thread posts
// each one there; an offer blocks that thread until the user answers, the box is closed
// or the updater abandons it. Make and destroy on the UI thread; Cleanup the updater
// first.
class QtUpdatePrompts final : public Platform::Update::IUpdatePrompts {
public:
    QtUpdatePrompts();
    ~QtUpdatePrompts() override;
    QtUpdatePrompts(const QtUpdatePrompts&) = delete;
    QtUpdatePrompts& operator=(const QtUpdatePrompts&) = delete;

    Platform::Update::OfferChoice OfferUpdate(const std::string& version) override;
    void DownloadStarted(const std::string& version, std::function<void()> cancel) override;
    void DownloadEnded() override;
    void ShowNoUpdate() override;
    void ShowCheckFailed() override;
    void ShowVerified(const std::string& version, const std::string& path) override;
    void ShowNotVerified() override;
    void Abandon() override;

    struct State;

private:
    std::unique_ptr<QObject> context_;  // lives on the UI thread; posted work dies with it
    std::shared_ptr<State> state_;
};

}  // namespace Screen
