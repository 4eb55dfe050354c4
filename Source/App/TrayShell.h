#pragma once

#include <functional>
#include <string>

namespace Screen {

// What tray features need of the tray's UI, without a toolkit.
class ITrayShell {
public:
    enum class BoxIcon { Error, Information };

    virtual ~ITrayShell() = default;
    // A message box owned by the tray's current window; UI thread.
    virtual void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon icon) = 0;
    // Runs the task on the UI thread later; any thread.
    virtual void PostToUi(std::function<void()> task) = 0;
};

}  // namespace Screen
