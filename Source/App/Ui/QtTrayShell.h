#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <QPointer>

#include "App/Tray/TrayShell.h"
#include "App/Web/WebService.h"
#include "FeedbackDialog.h"

class QImage;
class QMenu;
class QMessageBox;
class QObject;
class QSystemTrayIcon;
class QTimer;

namespace Screen {

class DesktopEvents;
class TrayHostWatch;

// The drawn tray icon as a Qt picture; null when the image is empty or malformed.
QImage TrayIconToImage(const TrayIconImage& image);

// Makes `menu` show `model`, changing only what differs; choosing an entry with a command id
// calls `onCommand` with it. The title, and entries without an id, are not selectable.
void SyncTrayMenu(QMenu& menu, const MenuModel& model, const std::function<void(unsigned)>& onCommand);

// The tray's window on Qt: a receiver object on the UI thread to which messages are posted
// as events, one QTimer per timer id, message boxes, the feedback dialog, and the tray icon
// (QSystemTrayIcon: a left click is the callback message's left button, a host's request for
// the menu its context-menu event) with its menu. Nothing here waits for the tray host: what
// the icon calls report comes from the host watch.
// The desktop's events arrive as the window's messages:
// - a tray host that appears (also after a restart): the taskbar-created message;
// - palette and theme changes: the theme message; the portal's colour scheme: the
//   setting-change message;
// - the session manager's commit request: the query end-session message; the application
//   quitting while the window exists, or logind preparing the shutdown where no session
//   manager runs: the end-session message (wParam 1).
// The tray icon is made only once a host is there: the toolkit picks its kind of tray once,
// when the first icon is made. Make, use and destroy on the UI thread (posting excepted),
// after the QApplication.
class QtTrayShell final : public ITrayWindowShell {
public:
    explicit QtTrayShell(WebService service);
    ~QtTrayShell() override;
    QtTrayShell(const QtTrayShell&) = delete;
    QtTrayShell& operator=(const QtTrayShell&) = delete;

    void ShowMessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
    void PostToUi(std::function<void()> task) override;

    bool CreateTrayWindow(ITrayWindowProc& proc) override;
    bool PostTrayMessage(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void DestroyTrayWindow() override;
    int StartTimer(unsigned id, unsigned intervalMs) override;
    void StopTimer(unsigned id) override;
    long DefaultWindowProc(unsigned message, std::uintptr_t wParam, std::intptr_t lParam) override;
    int RunMessageLoop() override;
    void PostQuit(int exitCode) override;
    int ShowFeedbackDialog() override;
    int OpenQuestionBox(const std::string& text, const std::string& caption,
                        std::function<void(bool yes)> answer) override;
    void CloseQuestionBox(int id) override;
    TrayIconResult AddTrayIcon(const TrayIconImage& icon, const std::string& toolTip) override;
    TrayIconResult ModifyTrayIcon(const TrayIconImage& icon, const std::string& toolTip) override;
    void RemoveTrayIcon() override;
    void SetTrayMenu(const MenuModel& menu, bool popUp) override;

    class Window;

private:
    Window* CurrentWindow();
    bool HostKnown() const;
    // Rebuilds the menu from the tray's state once the queued events ahead have run. Coalesced:
    // with a rebuild already queued, none more, as that one reads the state when it runs.
    // A command's rebuild is not: it must follow the command's message.
    void RefreshMenuSoon(bool coalesce);

    std::unique_ptr<QObject> context_;  // PostToUi's tasks die with it
    std::mutex windowMutex_;            // window_ as seen by posting threads
    Window* window_ = nullptr;          // owned; deleted on the UI thread
    std::map<unsigned, std::unique_ptr<QTimer>> timers_;
    std::unique_ptr<TrayHostWatch> hostWatch_;
    std::unique_ptr<DesktopEvents> desktopEvents_;
    FeedbackDialog feedbackDialog_;
    // One menu is both the popup and the menu the tray host shows.
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    bool poppingUp_ = false;
    bool menuRefreshQueued_ = false;  // UI thread: a coalesced rebuild waits in the queue
    int lastQuestionBox_ = 0;
    std::map<int, QPointer<QMessageBox>> questionBoxes_;
};

}  // namespace Screen
