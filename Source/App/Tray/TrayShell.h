#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "TrayIcon.h"
#include "TrayMenu.h"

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

// The receiver of the tray window's messages; called on the UI thread only.
class ITrayWindowProc {
public:
    virtual ~ITrayWindowProc() = default;
    virtual long WindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
};

// The tray's hidden window, its timers and message loop, and the dialogs the tray shows.
// UI thread only unless said otherwise.
class ITrayWindowShell : public ITrayShell {
public:
    // Makes the hidden window; from then on its messages go to `proc` until the window is
    // destroyed. False when it cannot be made.
    virtual bool CreateTrayWindow(ITrayWindowProc& proc) = 0;
    // Queues a message for the window; any thread. False when there is no window.
    virtual bool PostTrayMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
    // Delivers the destroy message to the window at once, then forgets the window; later
    // posts are dropped.
    virtual void DestroyTrayWindow() = 0;
    // 0, or the error number when the timer cannot be started. Its ticks arrive as the
    // timer message with the id as wParam.
    virtual int StartTimer(unsigned id, unsigned intervalMs) = 0;
    virtual void StopTimer(unsigned id) = 0;
    // What a message the window does not handle itself gives.
    virtual long DefaultWindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) = 0;
    // Runs the loop until PostQuit; returns its exit code.
    virtual int RunMessageLoop() = 0;
    // Ends the loop with the code once it runs (also when asked before it started).
    virtual void PostQuit(int exitCode) = 0;
    // Shows the one-time feedback dialog; 0, or an error number when it cannot be made.
    virtual int ShowFeedbackDialog() = 0;
    // Opens a Yes/No question box (question icon, No the default) owned by the tray's
    // window and returns at once with the box's id (never 0). `answer` runs once on the UI
    // thread: true for Yes, false for No or a closed box.
    virtual int OpenQuestionBox(const std::string& text, const std::string& caption,
                                std::function<void(bool yes)> answer) = 0;
    // Closes the box without an answer; nothing when it is gone already.
    virtual void CloseQuestionBox(int id) = 0;

    // IconFailed: the picture could not be made; Failed: the tray did not take it (also while
    // the shell has not yet learnt whether a tray host is there). A shell that learns there
    // is none posts the tray-host-absent message; one that learns of a host, the
    // taskbar-created message.
    enum class TrayIconResult { Done, Failed, IconFailed };
    virtual TrayIconResult AddTrayIcon(const TrayIconImage& icon, const std::string& toolTip) = 0;
    virtual TrayIconResult ModifyTrayIcon(const TrayIconImage& icon, const std::string& toolTip) = 0;
    virtual void RemoveTrayIcon() = 0;
    // Replaces the tray menu's entries (never while it is open); `popUp` shows it at the
    // pointer. Its commands arrive as command messages; just before the tray host opens it,
    // the menu-about-to-show message is delivered at once.
    virtual void SetTrayMenu(const MenuModel& menu, bool popUp) = 0;
};

}  // namespace Screen
