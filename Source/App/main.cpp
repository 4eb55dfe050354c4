// The tray program's entry: one instance per user, the Qt shell, the tray and the updater.
#include <QApplication>
#include <QMessageBox>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "App/Tray/BugReport.h"
#include "App/Tray/ShutdownStages.h"
#include "App/Adapters/DiscoveryAdapter.h"
#include "App/Adapters/ShareManagerControl.h"
#include "App/Tray/TrayApp.h"
#include "App/Tray/TrayHelpers.h"
#include "App/Tray/TrayIcon.h"
#include "App/Tray/TrayMessages.h"
#include "Logging/Logger.h"
#include "Platform/Http/HttpsPost.h"
#include "Platform/Process/ProcessRunner.h"
#include "Platform/Settings/SettingsStore.h"
#include "App/Ui/AboutWindowHost.h"
#include "Platform/Ui/ActivationServer.h"
#include "Platform/Ui/InstanceLock.h"
#include "Platform/Ui/TerminationSignals.h"
#include "App/Ui/QtTrayShell.h"
#include "Platform/Ui/QtUpdatePrompts.h"
#include "Platform/Update/AppcastUpdater.h"
#include "Platform/VirtualDriver/SessionDriver.h"
#include "Platform/X11/Connection.h"
#include "Platform/X11/Outputs.h"
#include "ShareScreen/Display/DisplayWatcher.h"

// Xlib's own header cannot be mixed with Qt's (both define Bool and Status).
extern "C" int XInitThreads(void);

#if defined(__SANITIZE_ADDRESS__)
// The encode capability probes run libx265, which keeps some frame-filter buffers after
// x265_encoder_close; they are the library's, so LeakSanitizer is told to skip them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
extern "C" void __lsan_do_leak_check(void);
#endif

namespace {

constexpr char kCaption[] = "Pondrell Screen";
// A cancelled transfer ends within milliseconds; this only bounds a stuck one.
constexpr std::chrono::milliseconds kTransferEndWait{500};

void ShowStartupError(const char* text) { QMessageBox::critical(nullptr, kCaption, text); }

void FlushLogger() {
    try {
        Logging::GetLogger()->Flush();
    } catch (const std::exception&) {
        // Logging is off; there is nothing to write out.
    }
}

// The watch thread of the termination signals, when the orderly way out did not end the
// process in time.
void EndWithoutUi(int signal) {
    Screen::LogUi("termination signal=" + std::to_string(signal) +
                  ": the program did not end in time; ending it without the rest of its shutdown");
    FlushLogger();
}

Screen::DisplaySize PrimaryDisplaySize() {
    const Platform::X11::DisplaySize size = Platform::X11::PrimaryDisplaySize();
    return {static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height)};
}

// Runs from a button's slot, which must not throw: the process logger may fail to come up
// before the report's own error handling starts.
void SendBugReportFromAbout(const std::shared_ptr<Screen::ITrayShell>& shell,
                            const std::shared_ptr<Platform::Process::IProcessRunner>& runner) {
    Logging::ILogger* logger = nullptr;
    try {
        logger = Logging::GetLogger();
    } catch (const std::exception&) {
        Screen::ShowBugReportFailed(*shell);
        return;
    }
    Screen::SendBugReport(shell, runner, *logger, Screen::ProductVersion());
}

// The orderly shutdown is over: what is left, the libraries' static destructors, only gives
// back memory the process's end gives back anyway, so the process ends without them. A
// sanitizer build still checks for leaks first, as it would at exit; that check is no part of
// the program's way out, so a termination signal's deadline does not cut it off. _Exit runs
// no exit handler, the logger's neither: the log is written out as the very last step, with
// the lines that detached threads logged until then.
[[noreturn]] void EndProcess(Screen::ShutdownStages& stages, int exitCode) {
    FlushLogger();
    Screen::TerminationSignals::WayOutFinished();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    stages.Done("exit");
    FlushLogger();
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

int RunTray(Screen::InstanceLock& lock, Screen::ShutdownStages& stages) {
    // First, so that it ends last: it undoes what an earlier run left on the display, and its
    // watcher undoes what this run leaves should the program end without doing so itself.
    const ShareScreen::VirtualDisplayGuard displayGuard;
    // The virtual display driver's session half: a thread rather than a program of its own,
    // so it lives exactly as long as the one tray of this session, acts on the tray's own
    // display, and needs no second program to install, start and stop. It outlives the tray
    // object below, whose virtual display it serves.
    const auto virtualDisplayDriver = Platform::VirtualDriver::StartSessionDriver(Logging::Log);
    auto settings = std::make_shared<Platform::Settings::SettingsFileStore>(
        Platform::Settings::SettingsFileStore::DefaultPath());
    Screen::WebService service = Screen::ReadWebService(*settings);
    service.transfers = std::make_shared<Platform::Http::TransferCanceller>();
    auto shell = std::make_shared<Screen::QtTrayShell>(service);
    // A signal takes the Quit path once the loop runs; a UI thread that does not get there
    // in time is left behind, with the log written out.
    Screen::TerminationSignals::Options signalOptions;
    signalOptions.onSignal = [window = std::weak_ptr(shell)](int signal) {
        Screen::LogUi("termination signal=" + std::to_string(signal) + ": quitting");
        // The rest of the way out may not finish if the session is ending.
        FlushLogger();
        if (auto current = window.lock()) current->DestroyTrayWindow();
    };
    signalOptions.beforeForcedExit = &EndWithoutUi;
    const Screen::TerminationSignals termination(std::move(signalOptions));
    Screen::QtUpdatePrompts prompts;
    Platform::Update::AppcastUpdaterOptions updaterOptions;
    updaterOptions.settings = settings.get();
    updaterOptions.prompts = &prompts;
    updaterOptions.caFile = service.caFile;

    Screen::TrayAppDependencies deps;
    deps.shell = shell;
    deps.settings = settings;
    deps.updater = std::make_shared<Platform::Update::AppcastUpdater>(updaterOptions);
    deps.createShareControl = [] { return std::make_unique<Screen::ShareManagerControl>(); };
    deps.createDiscovery = [] { return std::make_unique<Screen::DiscoveryAdapter>(); };
    deps.service = service;
    deps.primaryDisplaySize = &PrimaryDisplaySize;
    deps.flushLog = &FlushLogger;
    auto runner = std::make_shared<Platform::Process::SpawnProcessRunner>();
    // The About window's update check goes through the tray, which is made below.
    std::weak_ptr<Screen::TrayApp> weakTray;
    deps.aboutWindow = std::make_shared<Screen::AboutWindowHost>(Screen::AboutWindowHost::Services{
        Screen::ProductVersion(), shell, runner,
        [&weakTray] {
            if (auto tray = weakTray.lock()) tray->OnCommand(Screen::kCommandCheckForUpdates);
        },
        [shell, runner] { SendBugReportFromAbout(shell, runner); },
        [](int state, int size) { return Screen::TrayIconToImage(Screen::CreateStateIcon(state, size)); }, {}, {}});

    // Until the window exists, activations are dropped.
    // The shell must go before the QApplication: nothing Qt keeps may own it.
    Screen::ActivationServer activation(lock, [window = std::weak_ptr(shell)] {
        if (auto current = window.lock()) current->PostTrayMessage(Screen::kActivateMessage, 0, 0);
    });
    if (!activation.Listening()) Screen::LogUi("activation socket failed error=\"" + activation.Error() + "\"");

    auto tray = std::make_shared<Screen::TrayApp>(std::move(deps));
    weakTray = tray;
    if (!tray->Initialize()) {
        ShowStartupError("Failed to initialize Pondrell Screen.");
        return 1;
    }
    const int exitCode = tray->RunMessageLoop();
    stages.Begin();
    // Usage reports, share events and feedback run on detached threads: they end now, as
    // failures, instead of outliving the program's shutdown.
    service.transfers->Cancel();
    if (!service.transfers->WaitIdle(kTransferEndWait)) Screen::LogUi("web transfers still running at exit");
    stages.Done("web-transfers");
    weakTray.reset();
    tray.reset();
    stages.Done("tray");
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    // The display watcher is this program in a mode of its own, started by the tray below.
    if (const std::optional<int> watcherExit = ShareScreen::RunIfDisplayWatcher(argc, argv)) return *watcherExit;
    XInitThreads();
    Platform::X11::InstallErrorHandlers();
    Platform::Http::GlobalInit();
    try {
        Logging::GetLogger();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Pondrell Screen: logging is off (%s): set XDG_STATE_HOME or HOME.\n", error.what());
    }

    Screen::ShutdownStages stages;
    int exitCode = 0;
    {
        QApplication application(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);

        Screen::InstanceLock lock;
        std::string reason;
        switch (lock.Acquire(std::getenv("XDG_RUNTIME_DIR"), reason)) {
        case Screen::InstanceLock::Outcome::Failed:
            Screen::LogUi("single-instance lock failed: " + reason);
            ShowStartupError("Failed to create the Pondrell Screen single-instance lock.");
            FlushLogger();
            return 1;
        case Screen::InstanceLock::Outcome::AlreadyRunning:
            Screen::SendActivation(lock.SocketPath());
            return 0;
        case Screen::InstanceLock::Outcome::Acquired:
            break;
        }

        // The tray and all it owns are gone before the application object.
        exitCode = RunTray(lock, stages);
        stages.Done("program-objects");
    }
    stages.Done("toolkit");
    EndProcess(stages, exitCode);
}
