#pragma once

#include <functional>
#include <memory>

namespace Screen {

// Follows the tray hosts of the session without ever waiting for one: a StatusNotifierWatcher
// on the session bus with a registered host, and an XEmbed tray owning the X screen's
// `_NET_SYSTEM_TRAY_S<n>` selection. Either may start before or after the program, and again
// after it stopped. Every question goes out asynchronously and its answer comes back through
// the event loop: a host may itself be waiting for the program's UI thread (a panel reading
// the item's menu), so a blocking call could wait on itself. `appeared` runs on the UI thread
// whenever a host is newly known to be there (the first, or one that came back). `absent` runs
// on the UI thread at most once, when both kinds have first been answered and neither host is
// there: the program then waits for one. Make, use and destroy on the UI thread, after the
// QApplication.
class TrayHostWatch {
public:
    explicit TrayHostWatch(std::function<void()> appeared, std::function<void()> absent = {});
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // Whether a host of either kind is known to be there now, from what the watch has been
    // told so far; asks no one.
    bool HostKnown() const;

private:
    void CheckFirstAnswers();

    class StatusNotifierSide;
    class XEmbedSide;
    std::unique_ptr<StatusNotifierSide> statusNotifier_;
    std::unique_ptr<XEmbedSide> xembed_;
    std::function<void()> absent_;
    bool firstAnswersIn_ = false;
};

}  // namespace Screen
