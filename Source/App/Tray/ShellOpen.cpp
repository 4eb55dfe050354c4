// Opening a file or link with the desktop's opener, with the shell call's result numbers.
#include "ShellOpen.h"

#include "Logging/Logger.h"

namespace Screen {

int ShellOpenResult(const Platform::Process::ProcessEnd& end) {
    using Kind = Platform::Process::ProcessEnd::Kind;
    // Any value above 32 would do, since callers test only against that limit.
    constexpr int kOpened = 42;
    constexpr int kFileNotFound = 2;
    constexpr int kNoAssociation = 31;
    switch (end.kind) {
        case Kind::NotStarted: return kFileNotFound;
        case Kind::StillRunning: return kOpened;
        case Kind::Exited: return end.exitCode == 0 ? kOpened : kNoAssociation;
        case Kind::Killed: return kNoAssociation;
    }
    // Reached only if kind holds a value outside the cases above; it then counts as a failure.
    return kNoAssociation;
}

void OpenUrl(Platform::Process::IProcessRunner& runner, const std::string& url) {
    // The callback captures nothing, so it stays valid however late the opener ends.
    runner.Run({"xdg-open", url}, [](Platform::Process::ProcessEnd end) {
        const int result = ShellOpenResult(end);
        // An exit code of 3, for example, arrives here as 31 and is logged.
        if (result <= 32) Logging::Log("[Pondrell Screen][UI] open url failed error=" + std::to_string(result));
    });
}

}  // namespace Screen
