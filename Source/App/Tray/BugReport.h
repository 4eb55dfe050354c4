#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TrayShell.h"
#include "Logging/Logger.h"
#include "Platform/Process/ProcessRunner.h"

namespace Screen {

// The bug report's recipient: "Pondrell Support" at the support address.
const char* BugReportAddress();

// The mail program's command: subject, body, one --attach per log file, the address.
std::vector<std::string> BugReportMailCommand(const std::string& version, const std::vector<std::string>& logFiles);
// The mailto link of the fallback; the version goes in as it is.
std::string BugReportMailtoLink(const std::string& version);

// The error box for a bug report that could not be prepared; UI thread.
void ShowBugReportFailed(ITrayShell& shell);

// Flushes the logger, then hands a mail with the log files to the user's mail program
// (xdg-email). When that cannot take it, opens a mailto link and the log folder
// (xdg-open) and tells the user to attach the files. UI thread; the programs are not
// waited for there: the flow goes on, on the UI thread, when each ends. Continuations
// are dropped when the shell is gone.
void SendBugReport(const std::shared_ptr<ITrayShell>& shell,
                   const std::shared_ptr<Platform::Process::IProcessRunner>& runner, Logging::ILogger& logger,
                   const std::string& version);

}  // namespace Screen
