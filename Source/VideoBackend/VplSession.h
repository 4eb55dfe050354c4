#pragma once

#include <string>

#include "VideoBackend/VplLibrary.h"

namespace VideoBackend::windows::video {

// One hardware HEVC session of the oneVPL dispatcher, restricted to Intel hardware
// implementations on the platform's GPU stack. Used by one thread at a time.
class VplSession {
public:
    explicit VplSession(bool encoder);  // throws std::runtime_error
    ~VplSession();
    VplSession(const VplSession&) = delete;
    VplSession& operator=(const VplSession&) = delete;

    VplLibrary library;
    mfxLoader loader = nullptr;
    mfxSession session = nullptr;
    std::string implementationName;
    std::string deviceId;

private:
    void open(bool encoder);
    void addFilter(const char* property, mfxU32 value);
    // Under vplSetupMutex().
    void releaseLocked();
};

}  // namespace VideoBackend::windows::video
