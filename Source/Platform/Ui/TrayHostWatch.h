#pragma once

#include <functional>
#include <memory>

namespace Screen {

// Tells when a tray host appears after the program: a StatusNotifierWatcher taking its
// session bus name or announcing its host, or an XEmbed tray taking the X screen's
// `_NET_SYSTEM_TRAY_S<n>` selection. Either may start before or after the program, and
// again after it stopped. Make, use and destroy on the UI thread, after the QApplication.
class TrayHostWatch {
public:
    explicit TrayHostWatch(std::function<void()> appeared);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

    // A watcher with a registered host, or an owner of the tray selection, is there now.
    bool HostPresent();

private:
    class StatusNotifierSide;
    class XEmbedSide;
    std::unique_ptr<StatusNotifierSide> statusNotifier_;
    std::unique_ptr<XEmbedSide> xembed_;
};

}  // namespace Screen
