// SIGTERM, SIGINT and SIGHUP handed to the UI thread, with a deadline kept by a thread of their own.
#include "Platform/Ui/TerminationSignals.h"

#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QObject>

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>

namespace Screen {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end for the handler; -1 while no watch runs.
std::atomic<int> signalPipe{-1};
// Set once the orderly way out is over; the deadline no longer applies.
std::atomic<bool> wayOutFinished{false};

void OnSignal(int number) {
    const int savedErrno = errno;
    const int fd = signalPipe.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

// Ends the process as an unhandled signal would; the exit code of a shell's report of it
// where the signal does not end this thread.
[[noreturn]] void EndBySignal(int number) {
    ::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    ::_exit(128 + number);
}

}  // namespace

struct TerminationSignals::Watch {
    Options options;
    int pipe[2] = {-1, -1};  // the handler writes into pipe[1]
    int stop = -1;           // eventfd: the owner went without a signal
    struct sigaction previous[3] = {};
    bool installed[3] = {};  // false: the signal's disposition was left as inherited
    std::thread thread;

    std::mutex mutex;
    QObject* context = nullptr;  // under mutex; null once the owner is going
    bool signalled = false;      // under mutex: onSignal was handed to the UI thread

    ~Watch() {
        for (int fd : {pipe[0], pipe[1], stop}) {
            if (fd >= 0) ::close(fd);
        }
    }

    void Run() {
        int received = 0;
        std::chrono::steady_clock::time_point deadline;
        for (;;) {
            int timeout = -1;
            if (received != 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    if (wayOutFinished.load()) return;
                    ForcedExit(received);
                }
                timeout = static_cast<int>(left.count()) + 1;
            }
            pollfd fds[2] = {{pipe[0], POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            if (fds[0].revents == 0) continue;
            unsigned char byte = 0;
            while (::read(pipe[0], &byte, 1) == 1) {
                if (received != 0) continue;
                received = byte;
                deadline = std::chrono::steady_clock::now() + options.grace;
                HandToUi(received);
            }
        }
    }

    void HandToUi(int number) {
        std::lock_guard lock(mutex);
        if (context == nullptr || !options.onSignal) return;
        signalled = true;
        QMetaObject::invokeMethod(
            context, [onSignal = options.onSignal, number] { onSignal(number); }, Qt::QueuedConnection);
    }

    [[noreturn]] void ForcedExit(int number) {
        if (options.beforeForcedExit) {
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> finished = done->get_future();
            std::thread([last = options.beforeForcedExit, number, done] {
                last(number);
                done->set_value();
            }).detach();
            finished.wait_for(options.forcedExitWait);
        }
        EndBySignal(number);
    }
};

TerminationSignals::TerminationSignals(Options options) : context_(std::make_unique<QObject>()) {
    auto watch = std::make_shared<Watch>();
    watch->options = std::move(options);
    watch->context = context_.get();
    if (::pipe2(watch->pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    watch->stop = ::eventfd(0, EFD_CLOEXEC);
    if (watch->stop < 0) return;
    // The thread starts before the handlers, so no signal finds the pipe unread.
    watch->thread = std::thread([watch] { watch->Run(); });
    signalPipe.store(watch->pipe[1]);
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        ::sigaction(kSignals[i], nullptr, &watch->previous[i]);
        // A program started under nohup (or in the background of a shell without job control)
        // was asked to outlive its terminal; SIGTERM is the one way to end it that stays.
        if (kSignals[i] != SIGTERM && watch->previous[i].sa_handler == SIG_IGN) continue;
        watch->installed[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
    }
    watch_ = std::move(watch);
}

void TerminationSignals::WayOutFinished() { wayOutFinished.store(true); }

TerminationSignals::~TerminationSignals() {
    if (!watch_) return;
    bool signalled = false;
    {
        std::lock_guard lock(watch_->mutex);
        watch_->context = nullptr;
        signalled = watch_->signalled;
    }
    context_.reset();
    if (signalled) {
        // The process is on its way out: the deadline holds until it is gone, and a later
        // signal still finds the pipe.
        watch_->thread.detach();
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(watch_->stop, &one, sizeof one);
    watch_->thread.join();
    for (int i = 0; i < 3; ++i) {
        if (watch_->installed[i]) ::sigaction(kSignals[i], &watch_->previous[i], nullptr);
    }
    signalPipe.store(-1);
}

}  // namespace Screen
