#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "App/Tray/TrayShell.h"

namespace TestSupport {

// A tray shell that records its boxes and keeps posted tasks until the test, as the UI
// thread, runs them.
class FakeTrayShell final : public Screen::ITrayShell {
public:
    struct Box {
        std::string text;
        std::string caption;
        BoxIcon icon;
    };
    std::vector<Box> boxes;

    void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override {
        boxes.push_back({text, caption, icon});
    }
    void PostToUi(std::function<void()> task) override {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    // Runs the oldest posted task on the calling thread; false when there is none.
    bool RunOne() {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return false;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        return true;
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace TestSupport
