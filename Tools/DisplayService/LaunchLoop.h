#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "DisplayService/ServiceStatus.h"

namespace DisplayService {

struct LaunchWaits {
    std::chrono::milliseconds ready{15000};         // for the helper's ready eventfd
    std::chrono::milliseconds stop{15000};          // for the helper to end once told to stop
    std::chrono::milliseconds afterKill{2000};      // for the helper to end once killed
    std::chrono::milliseconds restartPause{3000};   // between an end and the next start
};

// The calls that end and collect a helper; tests wrap them to watch their order.
struct HelperProcessCalls {
    // kill(2) of the helper's whole process group.
    std::function<int(pid_t group, int signal)> killGroup;
    // waitpid(2) of the helper, which frees its id.
    std::function<pid_t(pid_t pid, int* status)> reap;
};

// The real kill and waitpid.
HelperProcessCalls SystemProcessCalls();

struct LaunchLoopSettings {
    std::string helperPath;
    LaunchWaits waits;
    // Switches the virtual display device off after an abnormal end of the helper.
    std::function<void()> switchDeviceOff;
    // Told every helper's exit code (tests).
    std::function<void(std::uint32_t)> helperEnded;
    HelperProcessCalls processCalls = SystemProcessCalls();
};

// The helper's exit code as the service reads it: 1460 when the service killed it, 1067
// (ERROR_PROCESS_ABORTED) for death by any other signal, else its exit status.
inline constexpr std::uint32_t kKilledByService = 1460;
inline constexpr std::uint32_t kProcessAborted = 1067;

// Keeps the helper running until serviceStopFd (an eventfd) becomes readable: starts it with
// a fresh stop and ready eventfd, reports running once it is ready, tells it to stop when
// the service stops or it was not ready in time, kills its process group when it does not
// end, switches the device off after every abnormal end, and starts it again after the
// pause. Runs on the thread that must outlive the helper. 0, or the error of a launch step.
std::uint32_t RunLaunchLoop(int serviceStopFd, const LaunchLoopSettings& settings, StatusReporter& reporter);

}  // namespace DisplayService
