// The bug report: the mail program's command with the logs attached, else a mailto link.
#include "BugReport.h"

#include <exception>

#include "App/Feedback/FeedbackText.h"
#include "ShellOpen.h"
#include "Platform/Text/Utf.h"

namespace Screen {
namespace {

using Platform::Process::IProcessRunner;
using Platform::Process::ProcessEnd;

constexpr char kCaption[] = "Bug Report";

// Copied into each callback, because the steps run after SendBugReport has returned. The shell is
// held weakly, so a mail program that is slow to end does not keep the tray alive.
struct Flow {
    std::weak_ptr<ITrayShell> shell;
    std::shared_ptr<IProcessRunner> runner;
    std::string version;
};

// Runs the program; `next` runs on the UI thread with how it ended, while the shell lives.
template <typename Next>
void RunThen(const Flow& flow, const std::vector<std::string>& argv, Next next) {
    flow.runner->Run(argv, [flow, next](ProcessEnd end) {
        // The shell is locked twice: here to post to the UI thread, and again in the posted step,
        // since it may have gone away in between.
        const std::shared_ptr<ITrayShell> shell = flow.shell.lock();
        if (!shell) return;
        shell->PostToUi([flow, next, end] {
            const std::shared_ptr<ITrayShell> current = flow.shell.lock();
            if (!current) return;
            // By now the try block of SendBugReport has been left, so an exception from a later
            // step has to be caught here to reach the user as a message.
            try {
                next(*current, end);
            } catch (const std::exception&) {
                ShowBugReportFailed(*current);
            }
        });
    });
}

// Works as a chain: the mailto link is opened first, the log folder once that has ended, and the
// message box comes last. A mailto link carries no attachments, so the user is asked to add the
// files by hand.
void Fallback(const Flow& flow) {
    RunThen(flow, {"xdg-open", BugReportMailtoLink(flow.version)}, [flow](ITrayShell&, ProcessEnd linkEnd) {
        // Exit code 0 or a program still running gives 42 and counts as opened; 2 (not started)
        // and 31 (failed or killed) do not.
        const bool linkOpened = ShellOpenResult(linkEnd) > 32;
        const std::string folder = Platform::Text::WideToUtf8(Logging::GetLogDirectory());
        RunThen(flow, {"xdg-open", folder}, [linkOpened](ITrayShell& shell, ProcessEnd) {
            if (linkOpened) {
                shell.ShowMessageBox(
                    "Your mail app does not support automatic log attachments. The log folder is open; please "
                    "attach the log files to the email before sending.",
                    kCaption, ITrayShell::BoxIcon::Information);
            } else {
                shell.ShowMessageBox(std::string("No compatible mail app is available. Please send the files from "
                                                 "the opened log folder to ") +
                                         BugReportAddress() + " and include the app version.",
                                     kCaption, ITrayShell::BoxIcon::Information);
            }
        });
    });
}

}  // namespace

void ShowBugReportFailed(ITrayShell& shell) {
    shell.ShowMessageBox("Unable to prepare the bug report.", kCaption, ITrayShell::BoxIcon::Error);
}

// Shared with the generic feedback error text, so one build setting changes both.
const char* BugReportAddress() { return FeedbackSupportAddress(); }

// Builds one list element per argument, so spaces in the version or in a path need no quoting. Two
// log files give ten elements: five up to the body, two for each file and the address.
std::vector<std::string> BugReportMailCommand(const std::string& version, const std::vector<std::string>& logFiles) {
    // xdg-email encodes each line break of the body as CR LF itself: a CR of ours would come
    // out doubled.
    std::vector<std::string> argv = {
        "xdg-email", "--subject", "Pondrell Screen Linux " + version + " Bug Report", "--body",
        "Pondrell Screen for Linux\nVersion: " + version +
            "\n\nPlease describe the issue and steps to reproduce:\n\n\nRecent application logs are "
            "attached. Please review before sending."};
    for (const std::string& file : logFiles) {
        argv.emplace_back("--attach");
        argv.push_back(file);
    }
    // xdg-email takes a bare address; the display name has no place in its argument.
    argv.emplace_back(BugReportAddress());
    return argv;
}

// The version goes into the link as it is, so it must hold only characters that need no
// percent-encoding, such as digits and dots. The fixed text is already encoded, with %0D%0A as the
// line break.
std::string BugReportMailtoLink(const std::string& version) {
    return std::string("mailto:") + BugReportAddress() + "?subject=Pondrell%20Screen%20Linux%20" + version +
           "%20Bug%20Report&body=Version%3A%20" + version +
           "%0D%0APlease%20describe%20the%20issue%20and%20attach%20the%20log%20files.";
}

void SendBugReport(const std::shared_ptr<ITrayShell>& shell,
                   const std::shared_ptr<Platform::Process::IProcessRunner>& runner, Logging::ILogger& logger,
                   const std::string& version) {
    try {
        Logging::Log("[Pondrell Screen][BugReport] Preparing log attachments");
        // Flushed before the files are listed, so that the attachments hold the latest lines,
        // including the one just logged. If that fails, the report stops before any mail program
        // is started.
        if (!logger.Flush()) {
            shell->ShowMessageBox("Unable to save all logs. Check free disk space and folder permissions, then try "
                                  "again.",
                                  kCaption, ITrayShell::BoxIcon::Error);
            return;
        }
        std::vector<std::string> files;
        for (const auto& path : logger.ListLogFiles()) files.push_back(path.string());
        const Flow flow{shell, runner, version};
        RunThen(flow, BugReportMailCommand(version, files), [flow](ITrayShell&, ProcessEnd end) {
            // Exit 0: the mail program has the message. Anything else: not supported (26).
            if (end.kind == ProcessEnd::Kind::Exited && end.exitCode == 0) return;
            // A mail program that is still open has taken the request; going on to the fallback
            // would open a second message beside it.
            if (end.kind == ProcessEnd::Kind::StillRunning) return;
            // Reached when xdg-email could not be started, was killed or ended with a code other
            // than 0.
            Fallback(flow);
        });
    } catch (const std::exception&) {
        // Covers the preparation and the launch only; RunThen handles what its later steps throw.
        ShowBugReportFailed(*shell);
    }
}

}  // namespace Screen
