#pragma once

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace Tools {

// SIGTERM and SIGINT as a descriptor to poll beside the others: blocked for the thread that
// makes it (make it before any other thread), read from the descriptor instead.
class SignalDescriptor {
public:
    SignalDescriptor() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    }
    ~SignalDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    SignalDescriptor(const SignalDescriptor&) = delete;
    SignalDescriptor& operator=(const SignalDescriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace Tools
