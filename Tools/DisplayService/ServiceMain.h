#pragma once

#include <cstdint>

#include "DisplayService/LaunchLoop.h"
#include "DisplayService/ServiceStatus.h"

namespace DisplayService {

// Blocks SIGTERM and SIGINT for the calling thread and every thread it starts later, so
// they arrive only through ServiceMain's signalfd. Call first thing in main.
void BlockStopSignals();

// Runs the service until SIGTERM or SIGINT (the stop and shutdown controls): reports
// start-pending, keeps the helper running (RunLaunchLoop on the calling thread), and reports
// stopped with the launch loop's result, which it returns.
std::uint32_t ServiceMain(const LaunchLoopSettings& settings, IStatusNotifier& notifier);

}  // namespace DisplayService
