/*
 * Maps how an opener process ended to a number in the manner of ShellExecute, where above 32 means
 * success; a program that is still running counts as opened.
 */
#include "App/ShellOpen.h"

namespace Screen {

int ShellOpenResult(const Platform::Process::ProcessEnd& end) {
    using Kind = Platform::Process::ProcessEnd::Kind;
    constexpr int kOpened = 42;
    constexpr int kFileNotFound = 2;
    constexpr int kNoAssociation = 31;
    switch (end.kind) {
        case Kind::NotStarted: return kFileNotFound;
        case Kind::StillRunning: return kOpened;
        case Kind::Exited: return end.exitCode == 0 ? kOpened : kNoAssociation;
        case Kind::Killed: return kNoAssociation;
    }
    return kNoAssociation;
}

}  // namespace Screen
