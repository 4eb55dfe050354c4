#pragma once

#include <memory>

namespace Platform::Power {
class IPowerRequestApi;
}

namespace ShareScreen {

// Keeps the system awake and the display on while video is sent or received, through
// one power request held for exactly that time. No lock: the owner's calls never overlap.
class StreamingKeepAwake {
public:
    // On the platform's power requests.
    StreamingKeepAwake();
    explicit StreamingKeepAwake(std::shared_ptr<Platform::Power::IPowerRequestApi> api);
    // Releases a held request as SetActive(false) does.
    ~StreamingKeepAwake();
    StreamingKeepAwake(const StreamingKeepAwake&) = delete;
    StreamingKeepAwake& operator=(const StreamingKeepAwake&) = delete;

    // Failures are only logged. After a failed creation the object counts as active but
    // holds nothing until it is switched off.
    void SetActive(bool active);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ShareScreen
