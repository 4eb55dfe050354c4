// A scripted DNS-SD backend with callbacks on its own thread.
#include "FakeDnsSd.h"

#include <future>

namespace TestSupport {

using namespace Platform::Dnssd;

// The thread may enter Loop before the constructor returns, so the members Loop uses have to be
// declared ahead of `thread_`.
FakeDnsSd::FakeDnsSd() : thread_([this] { Loop(); }) {}

// Loop checks `stopping_` before it takes a task, so a running task finishes while queued ones are
// dropped without their callbacks. The join means the object must not be destroyed from one of its
// own callbacks.
FakeDnsSd::~FakeDnsSd() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void FakeDnsSd::ScriptRegister(RegisterScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    registerScript_ = script;
}

void FakeDnsSd::ScriptResolve(const std::wstring& name, ResolveScript script) {
    std::lock_guard<std::mutex> lock(mutex_);
    resolveScripts_[name] = std::move(script);
}

void FakeDnsSd::ScriptQuery(const std::wstring& name, std::uint16_t type, QueryResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    queryScripts_[{name, type}] = std::move(result);
}

// Returns at once; the browses are looked up when the task runs, not when it is posted.
void FakeDnsSd::EmitBrowse(Status status, std::vector<DnsRecord> records) {
    Post(0, Milliseconds(0), [this, status, records = std::move(records)] {
        std::vector<BrowseCallback> callbacks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [handle, request] : browses_) {
                callbacks.push_back(request.callback);
            }
        }
        // Callbacks run on copies with the mutex released, so they may call back into this object,
        // for example to cancel their browse.
        for (const auto& callback : callbacks) {
            callback(status, records);
        }
    });
}

// Waits until an empty task has run on the worker. Tasks with a later due time, such as a callback
// scripted with a delay, can still be queued afterwards.
void FakeDnsSd::Drain() {
    RunOnThread([] {});
}

std::vector<RegisterRequest> FakeDnsSd::ActiveRegistrations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RegisterRequest> active;
    for (const auto& [handle, request] : registrations_) {
        active.push_back(request);
    }
    return active;
}

std::vector<std::wstring> FakeDnsSd::ResolvesAsked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
}

int FakeDnsSd::QueryCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queryCount_;
}

// A scripted status other than pending refuses the request: no handle is given out and no callback
// follows. An accepted request stays in ActiveRegistrations until DeRegister, whatever status its
// callback reports.
std::uint32_t FakeDnsSd::Register(const RegisterRequest& request, RequestHandle& handle) {
    RegisterScript script;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        script = registerScript_;
        if (script.returnStatus != kStatusRequestPending) {
            return script.returnStatus;
        }
        handle = nextHandle_++;
        registrations_[handle] = request;
        deregisterStatus_[handle] = script.deregisterStatus;
    }
    if (script.callbackStatus) {
        const RegisterCallback complete = request.complete;
        const Status status = *script.callbackStatus;
        Post(handle, script.delay, [complete, status] { complete(status); });
    }
    return kStatusRequestPending;
}

// The work is done on the callback thread, so a caller on another thread returns only after the
// completion callback has run. An unknown handle yields kStatusInvalidParameter and no callback.
std::uint32_t FakeDnsSd::DeRegister(RequestHandle handle) {
    Status result = kStatusInvalidParameter;
    RunOnThread([this, handle, &result] {
        RegisterCallback complete;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = registrations_.find(handle);
            if (found == registrations_.end()) {
                return;
            }
            complete = found->second.complete;
            result = deregisterStatus_[handle];
            registrations_.erase(found);
            deregisterStatus_.erase(handle);
            // Drops a registration callback that is still waiting for its delay, so it cannot
            // arrive after the deregistration was reported.
            for (auto it = tasks_.begin(); it != tasks_.end();) {
                it = it->second.handle == handle ? tasks_.erase(it) : std::next(it);
            }
        }
        if (complete) {
            complete(result);
        }
    });
    // Success is reported to the caller as pending, while the callback receives the plain status;
    // a scripted failure goes to both unchanged.
    return result == kStatusSuccess ? kStatusRequestPending : result;
}

std::uint32_t FakeDnsSd::Browse(const BrowseRequest& request, RequestHandle& cancel) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancel = nextHandle_++;
    browses_[cancel] = request;
    return kStatusRequestPending;
}

// The browse is erased before its callback hears kStatusCancelled, so a second cancel of the same
// handle gets kStatusInvalidParameter.
std::uint32_t FakeDnsSd::BrowseCancel(RequestHandle cancel) {
    Status result = kStatusInvalidParameter;
    RunOnThread([this, cancel, &result] {
        BrowseCallback callback;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = browses_.find(cancel);
            if (found == browses_.end()) {
                return;
            }
            callback = found->second.callback;
            browses_.erase(found);
        }
        result = kStatusSuccess;
        if (callback) {
            callback(kStatusCancelled, {});
        }
    });
    return result;
}

// The name is logged first, so ResolvesAsked includes names without a script, which time out at
// once. If the script has no callback status, the request stays open until ResolveCancel.
std::uint32_t FakeDnsSd::Resolve(const ResolveRequest& request, RequestHandle& cancel) {
    ResolveScript script;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(request.queryName);
        const auto found = resolveScripts_.find(request.queryName);
        if (found == resolveScripts_.end()) {
            return kStatusTimeout;
        }
        script = found->second;
        if (script.returnStatus != kStatusRequestPending) {
            return script.returnStatus;
        }
        cancel = nextHandle_++;
        resolves_[cancel] = request;
    }
    if (script.callbackStatus) {
        // The handle is copied because `cancel` refers to the caller's variable, which may be gone
        // when the task runs.
        const RequestHandle handle = cancel;
        const Status status = *script.callbackStatus;
        Post(handle, script.delay, [this, handle, status, instance = script.instance] {
            ResolveCallback complete;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Whichever of completion and cancellation erases the entry makes the request's
                // one callback; the other finds nothing and leaves.
                const auto found = resolves_.find(handle);
                if (found == resolves_.end()) {
                    return;
                }
                complete = found->second.complete;
                resolves_.erase(found);
            }
            complete(status, status == kStatusSuccess ? instance : std::nullopt);
        });
    }
    return kStatusRequestPending;
}

// Returns success even for an unknown or completed handle. Called from another thread, it returns
// once the cancellation callback, if there is one, has finished.
std::uint32_t FakeDnsSd::ResolveCancel(RequestHandle cancel) {
    RunOnThread([this, cancel] {
        ResolveCallback complete;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto found = resolves_.find(cancel);
            if (found == resolves_.end()) {
                return;  // already completed: no further callback
            }
            complete = found->second.complete;
            resolves_.erase(found);
            for (auto it = tasks_.begin(); it != tasks_.end();) {
                it = it->second.handle == cancel ? tasks_.erase(it) : std::next(it);
            }
        }
        complete(kStatusCancelled, std::nullopt);
    });
    return kStatusSuccess;
}

// Answers synchronously on the calling thread. Name and type must both match a script; otherwise
// the result is a default QueryResult, and the query still counts.
QueryResult FakeDnsSd::QueryMulticast(const std::wstring& name, std::uint16_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++queryCount_;
    const auto found = queryScripts_.find({name, type});
    return found == queryScripts_.end() ? QueryResult{} : found->second;
}

// Takes `mutex_` itself, so callers must have released it. The delay counts from this call.
void FakeDnsSd::Post(RequestHandle handle, Milliseconds delay, std::function<void()> run) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto due = Clock::now() + delay;
        tasks_.emplace(due, Task{due, handle, std::move(run)});
    }
    changed_.notify_all();
}

void FakeDnsSd::RunOnThread(const std::function<void()>& fn) {
    // Code already on the worker, such as a callback that cancels its own request, must run `fn`
    // directly: waiting for a queued task would block the only thread able to run it.
    if (std::this_thread::get_id() == thread_.get_id()) {
        fn();
        return;
    }
    std::promise<void> done;
    // Capturing the locals by reference works because this function does not return before the
    // task has signalled `done`.
    Post(0, Milliseconds(0), [&fn, &done] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

void FakeDnsSd::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_) {
            return;
        }
        if (tasks_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto first = tasks_.begin();
        if (first->first > Clock::now()) {
            // Post also wakes this wait, and the loop then looks at the front again, so a newly
            // posted task that is due earlier is not held up by this deadline.
            changed_.wait_until(lock, first->first);
            continue;
        }
        // The task leaves the queue before the lock is released, so the callback may post or erase
        // tasks without invalidating anything used here.
        Task task = std::move(first->second);
        tasks_.erase(first);
        lock.unlock();
        task.run();
        lock.lock();
    }
}

}  // namespace TestSupport
