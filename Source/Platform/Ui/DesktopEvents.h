#pragma once

#include <functional>
#include <memory>

namespace Screen {

class DBusSignalRelay;

// What the desktop session tells a program without windows, beyond the toolkit's own
// palette and theme events:
// - settingChanged: the desktop portal changed an appearance setting (the colour scheme);
// - queryEndSession: the session manager asks to save before the session ends;
// - endSession: the session is ending: the application quits while the tray still runs,
//   or, where no session manager runs, logind prepares the shutdown.
// Make, use and destroy on the UI thread, after the QApplication.
class DesktopEvents {
public:
    struct Handlers {
        std::function<void()> settingChanged;
        std::function<void()> queryEndSession;
        std::function<void()> endSession;
    };

    explicit DesktopEvents(Handlers handlers);
    ~DesktopEvents();
    DesktopEvents(const DesktopEvents&) = delete;
    DesktopEvents& operator=(const DesktopEvents&) = delete;

private:
    Handlers handlers_;
    std::unique_ptr<DBusSignalRelay> appearance_;
    std::unique_ptr<DBusSignalRelay> shutdown_;
    std::unique_ptr<DBusSignalRelay> application_;  // context of the application's signals
};

}  // namespace Screen
