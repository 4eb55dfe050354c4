/*
 * Turns service states into sd_notify messages. StatusReporter holds one mutex for the whole
 * report, so the stop check, the checkpoint and the message stay together while ServiceMain's two
 * threads report. Messages go out through the IStatusNotifier, and SdNotifier passes them to
 * systemd.
 */
#include "DisplayService/ServiceStatus.h"

#include <poll.h>
#include <systemd/sd-daemon.h>

namespace DisplayService {
namespace {

// A 20000 ms wait hint: how much longer systemd is to wait for the next report.
constexpr char kWaitHint[] = "EXTEND_TIMEOUT_USEC=20000000";

}  // namespace

// The 0 keeps NOTIFY_SOCKET in the environment, which later calls need.
void SdNotifier::Notify(const std::string& message) { ::sd_notify(0, message.c_str()); }

StatusReporter::StatusReporter(IStatusNotifier& notifier, int stopFd) : notifier_(notifier), stopFd_(stopFd) {}

bool StatusReporter::StopAsked() const {
    pollfd entry{stopFd_, POLLIN, 0};
    return stopFd_ >= 0 && ::poll(&entry, 1, 0) > 0;
}

void StatusReporter::ReportServiceStatus(ServiceState state, std::uint32_t exitCode) {
    std::lock_guard guard(lock_);
    // A stop can arrive between the launch loop's wait and this report; READY=1 would then
    // contradict it.
    if (state == ServiceState::Running && StopAsked()) {
        state = ServiceState::StopPending;
    }
    switch (state) {
        case ServiceState::Running:
            checkpoint_ = 0;
            notifier_.Notify("READY=1");
            break;
        case ServiceState::StartPending:
            // The first start gives checkpoint=1; after a Running report the count begins at 1
            // again.
            notifier_.Notify("STATUS=start-pending checkpoint=" + std::to_string(++checkpoint_) + "\n" + kWaitHint);
            break;
        case ServiceState::StopPending:
            ++checkpoint_;
            notifier_.Notify("STOPPING=1");
            break;
        case ServiceState::Stopped:
            checkpoint_ = 0;
            notifier_.Notify("STATUS=stopped error=" + std::to_string(exitCode));
            break;
    }
}

}  // namespace DisplayService
