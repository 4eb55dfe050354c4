#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace DisplayService {

enum class ServiceState { StartPending, Running, StopPending, Stopped };

// Where status reports go: systemd's notification socket in the program.
class IStatusNotifier {
public:
    virtual ~IStatusNotifier() = default;
    virtual void Notify(const std::string& message) = 0;
};

// sd_notify; nothing happens without NOTIFY_SOCKET (not started by systemd).
class SdNotifier final : public IStatusNotifier {
public:
    void Notify(const std::string& message) override;
};

// ReportServiceStatus: turns the service's states into notifications. Safe from any
// thread; the mutex keeps reports apart.
//   running        READY=1 (STOPPING=1 once a stop was asked)
//   start-pending  STATUS=start-pending checkpoint=N and EXTEND_TIMEOUT_USEC=20000000, N
//                  growing by one with every pending report
//   stop-pending   STOPPING=1
//   stopped        STATUS=stopped error=<exit code>
class StatusReporter {
public:
    // stopFd: the service's stop eventfd (-1: none yet).
    StatusReporter(IStatusNotifier& notifier, int stopFd);

    void ReportServiceStatus(ServiceState state, std::uint32_t exitCode = 0);

private:
    bool StopAsked() const;

    std::mutex lock_;
    IStatusNotifier& notifier_;
    const int stopFd_;
    std::uint32_t checkpoint_ = 0;
};

}  // namespace DisplayService
