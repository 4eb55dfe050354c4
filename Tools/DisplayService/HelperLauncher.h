#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "Common/UniqueFd.h"

namespace DisplayService {

struct LaunchedHelper {
    pid_t pid = -1;
    Tools::UniqueFd pidfd;
};

// Starts the helper at helperPath, in its own process group, from its folder, with only
// descriptors 0-2, stopFd as 3 and readyFd as 4, an environment of PATH alone and the
// arguments "3 4". It is killed when the calling thread ends (PR_SET_PDEATHSIG), so call
// from the long-lived thread that also waits for it. 0 once the program runs; else the
// Win32 code of the failed step (an exec error comes back through a close-on-exec pipe).
std::uint32_t LaunchHelper(const std::string& helperPath, int stopFd, int readyFd, LaunchedHelper& helper);

}  // namespace DisplayService
