#pragma once

#include <QImage>

#include <functional>
#include <memory>
#include <string>

#include "App/Tray/AboutWindow.h"
#include "App/Tray/TrayShell.h"
#include "Platform/Process/ProcessRunner.h"

namespace Screen {

class AboutWindow;

// Makes, shows, hides and destroys the About window, and carries out its buttons. UI thread only.
class AboutWindowHost final : public IAboutWindow {
public:
    struct Services {
        std::string productVersion;
        std::shared_ptr<ITrayShell> shell;                           // the failure box
        std::shared_ptr<Platform::Process::IProcessRunner> runner;  // xdg-open for the links
        std::function<void()> checkForUpdates;                      // "Check for Updates"
        std::function<void()> sendBugReport;                        // "Bug Report"
        std::function<QImage(int state, int size)> createStateIcon;  // none: no icon
        std::string websiteUrl;                                      // "Pondrell Website"
        std::string noticesPath;                                     // "Licenses"
    };
    // Empty websiteUrl and noticesPath are filled with AboutWebsiteUrl() and ThirdPartyNoticesPath().
    explicit AboutWindowHost(Services services);
    ~AboutWindowHost() override;
    AboutWindowHost(const AboutWindowHost&) = delete;
    AboutWindowHost& operator=(const AboutWindowHost&) = delete;

    void ShowAboutWindow() override;
    void DestroyAboutWindow() override;
    bool CreateAboutWindow();
    // A button's command.
    void OnCommand(int id);

    // The window while it exists.
    AboutWindow* Window() const { return window_.get(); }

private:
    Services services_;
    std::unique_ptr<AboutWindow> window_;
};

}  // namespace Screen
