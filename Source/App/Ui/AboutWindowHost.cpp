// Makes, shows and hides the About window and carries out its buttons.
#include "AboutWindowHost.h"

#include <cerrno>
#include <exception>
#include <new>

#include "App/Tray/ShellOpen.h"
#include "Logging/Logger.h"
#include "AboutTexts.h"
#include "AboutWindow.h"

namespace Screen {
namespace {

void LogUi(const std::string& text) { Logging::Log("[Pondrell Screen][UI] " + text); }

constexpr int kAboutIconState = 1;
constexpr int kAboutIconSize = 80;

}  // namespace

// Both links get their defaults once, here, so OnCommand can pass them to OpenUrl without checking
// for empty strings.
AboutWindowHost::AboutWindowHost(Services services) : services_(std::move(services)) {
    if (services_.websiteUrl.empty()) services_.websiteUrl = AboutWebsiteUrl();
    if (services_.noticesPath.empty()) services_.noticesPath = ThirdPartyNoticesPath();
}

AboutWindowHost::~AboutWindowHost() = default;

// The window is made on the first request and kept afterwards, since closing only hides it; later
// requests centre and show the same object. After a failed creation window_ is null, so the next
// request tries again.
void AboutWindowHost::ShowAboutWindow() {
    LogUi("show About Pondrell Screen requested");
    if (window_ == nullptr && !CreateAboutWindow()) {
        services_.shell->ShowMessageBox("Failed to open About Pondrell Screen.", "Pondrell Screen",
                                        ITrayShell::BoxIcon::Error);
        return;
    }
    CenterOnWorkArea(*window_);
    window_->showNormal();
    CenterOnWorkArea(*window_);  // again with the frame, which is known once the window is shown
    window_->activateWindow();
}

bool AboutWindowHost::CreateAboutWindow() {
    // Qt reports no creation failures of its own; what can fail is memory or the icon's maker.
    try {
        // An empty createStateIcon gives a null image. The call stands inside the try because the
        // maker may throw.
        const QImage icon = services_.createStateIcon ? services_.createStateIcon(kAboutIconState, kAboutIconSize)
                                                      : QImage();
        // The callback holds a bare `this`. That holds up because the host owns the window, and
        // window_, declared after services_, is destroyed before the services the callback uses.
        window_ = std::make_unique<AboutWindow>(services_.productVersion, icon, [this](int id) { OnCommand(id); });
    } catch (const std::exception& error) {
        const int code = dynamic_cast<const std::bad_alloc*>(&error) != nullptr ? ENOMEM : EINVAL;
        LogUi("about window CreateWindowEx failed error=" + std::to_string(code));
        window_.reset();
        return false;
    }
    CenterOnWorkArea(*window_);
    return true;
}

void AboutWindowHost::DestroyAboutWindow() { window_.reset(); }

void AboutWindowHost::OnCommand(int id) {
    switch (id) {
        case kAboutWebsite:
            LogUi("about command open Pondrell website");
            OpenUrl(*services_.runner, services_.websiteUrl);
            break;
        case kAboutCheckForUpdates:
            LogUi("about command check for updates");
            if (services_.checkForUpdates) services_.checkForUpdates();
            break;
        case kAboutLicenses:
            LogUi("about command open licenses");
            OpenUrl(*services_.runner, services_.noticesPath);
            break;
        case kAboutClose:
            // Hidden rather than reset: the command comes from one of this window's own buttons,
            // which would otherwise be deleted during its own click.
            if (window_ != nullptr) window_->hide();
            break;
        case kAboutBugReport:
            if (services_.sendBugReport) services_.sendBugReport();
            break;
        default:
            break;
    }
}

}  // namespace Screen
