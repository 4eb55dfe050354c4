#pragma once

namespace VideoBackend::windows::video {

// COM in the multithreaded apartment plus one Media Foundation start-up, for the life
// of the object that holds it (as its first member, so it is up before any other member
// and down after them). Throws std::runtime_error with the failing step and result.
class MediaFoundationScope {
public:
    // tolerateChangedMode: accept a thread already in the single-threaded apartment;
    // COM is then left as it was.
    explicit MediaFoundationScope(bool tolerateChangedMode);
    ~MediaFoundationScope();

    MediaFoundationScope(const MediaFoundationScope&) = delete;
    MediaFoundationScope& operator=(const MediaFoundationScope&) = delete;

    // CoInitializeEx succeeded and is balanced by CoUninitialize at destruction.
    bool comInitialized = false;
};

}  // namespace VideoBackend::windows::video
