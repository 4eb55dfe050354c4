/*
 * Stands in for the virtual display device in tests, noting each call and answering with results
 * set beforehand. One mutex guards the record, the state and the scripted results, so a test may
 * read them while another thread drives the device.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Common/VddRpcDevice.h"

// A device that records every call ("prepare WxH@R", "enable", "disable") and answers with
// scripted results; `enabled` follows the successful switches.
class FakeVddDevice final : public IVddRpcDevice {
public:
    int SetEnabled(bool enable) override {
        std::lock_guard guard(lock_);
        calls_.push_back(enable ? "enable" : "disable");
        const int result = enable ? enableResult_ : disableResult_;
        // A failed switch leaves the state as it was, though the call is still recorded.
        if (result == 0) {
            enabled_ = enable;
        }
        return result;
    }
    int PrepareMode(const DisplayControl::DisplayMode& mode) override {
        std::lock_guard guard(lock_);
        calls_.push_back("prepare " + std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" +
                         std::to_string(mode.refreshRate));
        return prepareResult_;
    }

    // Sets all three under one lock, so a concurrent call never meets a mix of old and new.
    void SetResults(int prepare, int enable, int disable) {
        std::lock_guard guard(lock_);
        prepareResult_ = prepare;
        enableResult_ = enable;
        disableResult_ = disable;
    }
    // Returns a copy, so the caller can go through it while more calls arrive.
    std::vector<std::string> Calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    bool Enabled() const {
        std::lock_guard guard(lock_);
        return enabled_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    bool enabled_ = false;
    int prepareResult_ = 0;
    int enableResult_ = 0;
    int disableResult_ = 0;
};
