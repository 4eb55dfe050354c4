#pragma once

#include <chrono>
#include <string>

#include "App/Tray/TrayHelpers.h"

namespace Screen {

// Times the steps of the program's way out: each `Done` logs how long the step since the
// previous one (or since the start) took, so a slow shutdown shows where its time went.
class ShutdownStages {
public:
    // Starts timing the next step from now.
    void Begin() { last_ = std::chrono::steady_clock::now(); }

    void Done(const char* stage) {
        const auto now = std::chrono::steady_clock::now();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
        last_ = now;
        LogUi(std::string("shutdown stage=") + stage + " ms=" + std::to_string(took));
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace Screen
