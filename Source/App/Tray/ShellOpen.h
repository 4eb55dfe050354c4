#pragma once

#include <string>

#include "Platform/Process/ProcessRunner.h"

namespace Screen {

// The result number of opening a file or link, in the numbering of the system's shell
// call: above 32 when it opened (a handler that stays running counts), 2 when the opener
// could not be started, 31 (no association) for any other failure.
int ShellOpenResult(const Platform::Process::ProcessEnd& end);

// Opens the URL with xdg-open, not waiting for it; a failure is only logged (UI)
// "open url failed error=" + ShellOpenResult, from the runner's thread.
void OpenUrl(Platform::Process::IProcessRunner& runner, const std::string& url);

}  // namespace Screen
