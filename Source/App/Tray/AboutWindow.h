#pragma once

namespace Screen {

// The About window as the tray core sees it; the Qt window implements it. UI thread only.
class IAboutWindow {
public:
    virtual ~IAboutWindow() = default;
    // Creates the window on first use, centres it on the work area and shows it; tells the
    // user when it cannot be made.
    virtual void ShowAboutWindow() = 0;
    // Destroys the window and what it holds; a later Show makes a new one.
    virtual void DestroyAboutWindow() = 0;
};

}  // namespace Screen
