// Resolutions of announced names side by side, and the few threads that start and end them.
#include "ResolveRunner.h"

#include <algorithm>

#include "DiscoveryHelpers.h"

namespace Network {
namespace {

// The runner whose work the current thread is doing, so that an End from inside a handler (a
// listener that stops discovery) does not wait for itself.
thread_local const ResolveRunner* runningIn = nullptr;

}  // namespace

// Resolves names without tying a thread to each request: Loop takes a change from the queue,
// Submit sends the request and returns, OnAnswer records the reply, and Finish delivers it or
// cancels an overdue one. One mutex guards the shared state and is released around outside calls
// and handlers. Each End raises run_, so work begun earlier can tell that it is stale, while busy_
// counts the work going on outside the lock. At least one thread is allowed, as zero would leave
// the queue unserved; `lines` is held by reference and must outlive the runner.
ResolveRunner::ResolveRunner(std::size_t maxThreads, Handlers handlers, Logging::LineLimits& lines)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), handlers_(std::move(handlers)), lines_(lines) {}

ResolveRunner::~ResolveRunner() {
    // Comes first because it clears active_, after which Add starts no more threads. The joins
    // below run without the mutex, which each thread needs in order to see stopping_.
    End();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void ResolveRunner::Begin(std::shared_ptr<Platform::Dnssd::IDnsSd> dnsSd, std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    dnsSd_ = std::move(dnsSd);
    timeout_ = timeout;
    active_ = dnsSd_ != nullptr;
}

ResolveQueue::Added ResolveRunner::Add(const std::vector<PtrChange>& changes) {
    ResolveQueue::Added added;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!active_ || stopping_) {
            return added;
        }
        // Queued and staffed under one lock, so a thread about to sleep either sees the new names
        // or is counted as idle and gets the notification.
        added = queue_.Add(changes);
        StartThreadIfNeeded();
    }
    work_.notify_all();
    return added;
}

void ResolveRunner::End() {
    std::vector<std::uint64_t> cancelled;
    std::shared_ptr<Platform::Dnssd::IDnsSd> dnsSd;
    std::unique_lock<std::mutex> lock(mutex_);
    active_ = false;
    // Marks all work of this run as stale, even if Begin starts a new run before that work comes
    // back.
    ++run_;
    queue_.Clear();
    dnsSd = dnsSd_;
    for (auto flight = flights_.begin(); flight != flights_.end();) {
        Flight& item = flight->second;
        if (item.handling || !item.submitted) {
            ++flight;  // its thread sees the run has ended
        } else if (item.answered) {
            // Answered but not yet picked up: no callback is outstanding, so it can go without a
            // cancel.
            flight = flights_.erase(flight);
        } else {
            // Claims the flight, so that Loop does not finish it as overdue while the lock is
            // released for the cancel.
            item.handling = true;
            cancelled.push_back(flight->first);
            ++flight;
        }
    }
    if (!cancelled.empty()) {
        // Keeps another End from returning while these cancels are still going on.
        ++busy_;
        // ResolveCancel waits for the last callback, and OnAnswer needs this mutex; holding it
        // here would deadlock.
        lock.unlock();
        for (const std::uint64_t id : cancelled) {
            Platform::Dnssd::RequestHandle handle = 0;
            {
                std::lock_guard<std::mutex> relock(mutex_);
                handle = flights_.at(id).cancel;
            }
            // Its last callback comes before this returns; none after.
            dnsSd->ResolveCancel(handle);
        }
        lock.lock();
        for (const std::uint64_t id : cancelled) {
            flights_.erase(id);
        }
        --busy_;
    }
    // A handler that calls End is itself counted in busy_. With three handlers at work, the one
    // calling waits until the count is 1, whereas a caller outside waits for 0.
    const std::size_t own = runningIn == this ? 1 : 0;
    idle_.notify_all();
    idle_.wait(lock, [&] { return busy_ <= own; });
}

void ResolveRunner::WaitIdleForTesting() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return Idle(); });
}

std::size_t ResolveRunner::ThreadsForTesting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

bool ResolveRunner::Idle() const {
    // All three are needed: a request awaiting its answer occupies no thread, so busy_ can be 0
    // while a flight is still open.
    return busy_ == 0 && flights_.empty() && queue_.Waiting() == 0;
}

void ResolveRunner::StartThreadIfNeeded() {
    // Runs under mutex_. A new thread is started only when none sleeps, so light traffic keeps to
    // few threads.
    if (idleThreads_ == 0 && threads_.size() < maxThreads_) {
        threads_.emplace_back(&ResolveRunner::Loop, this);
    }
}

// Picks a flight that is answered or overdue. One not yet submitted is passed over even if its
// callback has come, because Submit still has to store its cancel handle. Ids grow, so the
// earliest submission goes first.
std::map<std::uint64_t, ResolveRunner::Flight>::iterator ResolveRunner::Ended(Clock::time_point now) {
    return std::find_if(flights_.begin(), flights_.end(), [&](const auto& item) {
        const Flight& flight = item.second;
        return !flight.handling && flight.submitted && (flight.answered || flight.deadline <= now);
    });
}

std::optional<ResolveRunner::Clock::time_point> ResolveRunner::NextDeadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, flight] : flights_) {
        // A flight being handled must not count: its deadline may be past, and an idle thread
        // would wake at once again and again.
        if (!flight.handling && flight.submitted && !flight.answered && (!next || flight.deadline < *next)) {
            next = flight.deadline;
        }
    }
    return next;
}

void ResolveRunner::Loop() {
    runningIn = this;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_) {
            return;
        }
        // Ended flights go before new names because finishing one frees its host and a running
        // place for Take. Each pass does one piece of work and then looks afresh, since the state
        // may have changed while the lock was released.
        const auto ended = Ended(Clock::now());
        if (ended != flights_.end()) {
            ended->second.handling = true;
            Finish(lock, ended->first);
            continue;
        }
        if (active_) {
            if (std::optional<PtrChange> change = queue_.Take()) {
                if (change->removed) {
                    Remove(lock, std::move(*change));
                } else {
                    Submit(lock, std::move(*change));
                }
                continue;
            }
        }
        ++idleThreads_;
        // Sleeps to the nearest deadline, so time-outs need no timer thread: with flights due in 5
        // s and 8 s it wakes after 5. An early or needless wake-up does no harm, as the loop
        // checks everything again.
        if (const auto deadline = NextDeadline()) {
            work_.wait_until(lock, *deadline);
        } else {
            work_.wait(lock);
        }
        --idleThreads_;
    }
}

void ResolveRunner::Remove(std::unique_lock<std::mutex>& lock, PtrChange change) {
    const std::uint64_t run = run_;
    ++busy_;
    lock.unlock();
    const std::string name = WideToUtf8(change.name);
    LogDiscoveryOnce("PTR:" + name, "DNS-SD PTR received service=" + name + " removed=1", &lines_);
    handlers_.removed(change);
    lock.lock();
    --busy_;
    // After an End the queue was cleared and may already hold a new run. A late Done could then
    // release a name of the same host that another thread has in hand.
    if (run == run_) {
        queue_.Done(change.source);
    }
    idle_.notify_all();
}

void ResolveRunner::Submit(std::unique_lock<std::mutex>& lock, PtrChange change) {
    const std::uint64_t id = nextId_++;
    const std::uint64_t run = run_;
    const std::shared_ptr<Platform::Dnssd::IDnsSd> dnsSd = dnsSd_;
    // Entered before the request goes out, because the callback may arrive before Resolve returns
    // and OnAnswer finds its flight by id.
    Flight& flight = flights_[id];
    flight.change = change;
    flight.run = run;
    flight.deadline = Clock::now() + timeout_;
    ++busy_;
    lock.unlock();

    const std::string name = WideToUtf8(change.name);
    LogDiscoveryOnce("PTR:" + name, "DNS-SD PTR received service=" + name + " removed=0", &lines_);
    Platform::Dnssd::ResolveRequest request;
    request.interfaceIndex = 0;
    request.queryName = change.name;
    request.complete = [this, id](std::uint32_t status, const std::optional<Platform::Dnssd::ServiceInstance>& instance) {
        OnAnswer(id, status, instance);
    };
    Platform::Dnssd::RequestHandle cancel = 0;
    const std::uint32_t submitted = dnsSd->Resolve(request, cancel);
    LogDiscoveryOnce("resolve-start:" + name,
                     "DNS-SD Resolve submitted service=" + name + " interface=0 status=" + std::to_string(submitted),
                     &lines_);

    lock.lock();
    --busy_;
    Flight& item = flights_.at(id);
    item.submitted = true;
    // Stored together with `submitted`, which is what allows Finish and End to use the handle.
    item.cancel = cancel;
    if (submitted != Platform::Dnssd::kStatusRequestPending && submitted != Platform::Dnssd::kStatusSuccess &&
        !item.answered) {
        item.answered = true;  // refused at once: no callback comes
        item.status = submitted;
    }
    if (run != run_ && !item.handling) {
        // The run ended while the request went out: it is withdrawn unanswered.
        item.handling = true;
        const bool answered = item.answered;
        ++busy_;
        lock.unlock();
        // An answered or refused request has nothing left to cancel. Done is not called either,
        // since End already emptied the queue.
        if (!answered) {
            dnsSd->ResolveCancel(cancel);
        }
        lock.lock();
        --busy_;
        flights_.erase(id);
    }
    // Idle threads may be sleeping without a deadline or towards a later one; waking them makes
    // them take this flight into account.
    work_.notify_all();
    idle_.notify_all();
}

// Only records the answer and leaves the work to Loop, so the caller's thread is not held up by
// handlers. The first answer counts; one for an unknown or already answered flight is dropped.
void ResolveRunner::OnAnswer(std::uint64_t id, std::uint32_t status,
                             const std::optional<Platform::Dnssd::ServiceInstance>& instance) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = flights_.find(id);
        if (found == flights_.end() || found->second.answered) {
            return;
        }
        Flight& flight = found->second;
        flight.answered = true;
        flight.status = status;
        if (status == Platform::Dnssd::kStatusSuccess && instance) {
            flight.instance = instance;
        }
    }
    work_.notify_all();
}

void ResolveRunner::Finish(std::unique_lock<std::mutex>& lock, std::uint64_t id) {
    Flight& flight = flights_.at(id);
    const PtrChange change = flight.change;
    const std::uint64_t run = flight.run;
    const bool answered = flight.answered;
    const Platform::Dnssd::RequestHandle cancel = flight.cancel;
    // A shared copy keeps the object alive through the cancel, even if Begin replaces dnsSd_
    // meanwhile.
    const std::shared_ptr<Platform::Dnssd::IDnsSd> dnsSd = dnsSd_;
    const auto timeoutMs = timeout_.count();
    ++busy_;
    lock.unlock();

    const std::string name = WideToUtf8(change.name);
    if (!answered) {
        LogDiscoveryOnce("resolve-timeout:" + name,
                         "DNS-SD Resolve timeout service=" + name + " timeoutMs=" + std::to_string(timeoutMs),
                         &lines_);
        // Its last callback (cancelled, or the answer that beat the cancel) comes before this returns.
        dnsSd->ResolveCancel(cancel);
    }
    lock.lock();
    // Read again because the answer may have come during the cancel; an answer that beat it is
    // still delivered.
    Flight& ended = flights_.at(id);
    const bool hasAnswer = ended.answered;
    const std::uint32_t status = ended.status;
    const std::optional<Platform::Dnssd::ServiceInstance> instance = std::move(ended.instance);
    const bool current = run == run_;  // an answer that comes after the run ended is not taken in
    lock.unlock();

    if (hasAnswer && current) {
        const bool hasInstance = status == Platform::Dnssd::kStatusSuccess && instance.has_value();
        LogDiscoveryOnce("resolve-result:" + name,
                         "DNS-SD Resolve completed service=" + name + " status=" + std::to_string(status) +
                             " hasInstance=" + (hasInstance ? "1" : "0"),
                         &lines_);
        if (hasInstance) {
            // Called without the lock, so a handler may call Add or End. The flight stays listed
            // and its host running until it returns, so that host's next name is not started in
            // the meantime.
            handlers_.resolved(*instance, change.name);
        }
    }
    lock.lock();
    --busy_;
    flights_.erase(id);
    // Compared again after the handler, which may itself have ended the run.
    if (run == run_) {
        queue_.Done(change.source);
    }
    work_.notify_all();
    idle_.notify_all();
}

}  // namespace Network
