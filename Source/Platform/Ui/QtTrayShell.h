#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "App/TrayShell.h"
#include "App/WebService.h"
#include "Platform/Ui/FeedbackDialog.h"

class QObject;
class QTimer;

namespace Screen {

class TerminationSignals;

// The tray's window on Qt: a receiver object on the UI thread to which messages are posted
// as events, one QTimer per timer id, message boxes and the feedback dialog. Palette
// changes arrive as the theme message, the session manager's commit request as the query
// end-session message, and SIGTERM, SIGINT and SIGHUP as a log flush followed by the
// destroy path. Make, use and destroy on the UI thread (posting excepted), after the
// QApplication.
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

    class Window;

private:
    std::unique_ptr<QObject> context_;  // PostToUi's tasks die with it
    std::mutex windowMutex_;            // window_ as seen by posting threads
    Window* window_ = nullptr;          // owned; deleted on the UI thread
    std::map<unsigned, std::unique_ptr<QTimer>> timers_;
    std::unique_ptr<TerminationSignals> signals_;
    FeedbackDialog feedbackDialog_;
};

}  // namespace Screen
