/*
 * Keeps the table of display sessions and switches the device on and off with them. One lock is
 * held through each table operation, device calls included. At most one session is current, and
 * while there is one Open answers busy. A session whose switch-off fails stays current, and
 * Supervise, called at intervals, tries again.
 */
#include "DisplayHelper/Sessions.h"

#include <poll.h>
#include <sys/random.h>

#include "Common/RpcStatus.h"

namespace DisplayHelper {
namespace {

namespace Status = DisplayControlRpc::Status;

// A switch-off of a device that is not there has nothing left to do.
constexpr int kNotFound = 1168;

std::uint32_t ToStatus(int result) { return static_cast<std::uint32_t>(result); }

}  // namespace

// Can be repeated: once inactive, the session returns 0 without touching the device. On a failure
// it stays active and current, which keeps Open busy until a later try succeeds.
int DisplaySession::Deactivate(IVddRpcDevice& device, DisplaySession*& current) {
    if (!active) {
        return 0;
    }
    const int result = device.SetEnabled(false);
    if (result != 0 && result != kNotFound) {
        return result;
    }
    active = false;
    if (current == this) {
        current = nullptr;
    }
    return 0;
}

bool DisplaySession::ProcessEnded() const {
    pollfd entry{process.Get(), POLLIN, 0};
    return process && ::poll(&entry, 1, 0) > 0;
}

SessionTable::SessionTable(IVddRpcDevice& device) : device_(&device) {}

SessionTable::~SessionTable() = default;

std::uint32_t SessionTable::Open(const DisplayControl::DisplayMode& mode, pid_t processId, Tools::UniqueFd process,
                                 DisplaySessionHandle& handle) {
    handle = 0;
    std::lock_guard guard(lock_);
    if (current_ != nullptr) {
        return Status::kBusy;
    }
    const DisplaySessionHandle made = NewHandle();
    auto session = std::make_unique<DisplaySession>();
    session->process = std::move(process);
    session->processId = processId;
    DisplaySession& opened = *session;
    // Listed and made current before the device is touched, so a failed start is undone through
    // the same Deactivate. The reference stays good because moving the unique_ptr does not move
    // the session.
    sessions_.emplace(made, std::move(session));
    current_ = &opened;

    int result = device_->PrepareMode(mode);
    if (result == 0) {
        result = device_->SetEnabled(true);
    }
    // The client gets this first error and handle 0, so it cannot close the session itself. If the
    // switch-off fails as well, both flags stay set for Supervise, which retries and then frees
    // it.
    if (result != 0) {
        opened.rundownPending = true;
        opened.closePending = true;
        if (opened.Deactivate(*device_, current_) == 0) {
            FreeDisplaySession(made);
        }
        return ToStatus(result);
    }
    handle = made;
    return Status::kSuccess;
}

std::uint32_t SessionTable::Close(DisplaySessionHandle& handle, pid_t processId) {
    std::lock_guard guard(lock_);
    const auto found = sessions_.find(handle);
    // 0 is what a refused caller check gives. An unknown handle and another process's session get
    // the same answer, so a client cannot tell them apart.
    if (processId == 0 || found == sessions_.end() || found->second->processId != processId) {
        return Status::kAccessDenied;
    }
    DisplaySession& session = *found->second;
    if (const int result = session.Deactivate(*device_, current_); result != 0) {
        // rundownPending is left alone because the client still has its handle: if Supervise
        // manages the switch-off first, a second Close finds the session inactive and just frees
        // it.
        session.closePending = true;
        return ToStatus(result);
    }
    FreeDisplaySession(handle);
    handle = 0;
    return Status::kSuccess;
}

void SessionTable::Rundown(DisplaySessionHandle handle) {
    std::lock_guard guard(lock_);
    const auto found = sessions_.find(handle);
    // Happens when the same process closed the session over another of its connections: Close
    // matches the process, not the connection.
    if (found == sessions_.end()) {
        return;
    }
    DisplaySession& session = *found->second;
    if (session.Deactivate(*device_, current_) != 0) {
        session.rundownPending = true;
        session.closePending = true;
        return;
    }
    FreeDisplaySession(handle);
}

void SessionTable::Supervise() {
    std::lock_guard guard(lock_);
    if (current_ == nullptr || !(current_->closePending || current_->ProcessEnded())) {
        return;
    }
    DisplaySession* session = current_;
    // Without rundownPending the entry is kept even after its process ended; Close or the
    // connection's Rundown frees it.
    if (session->Deactivate(*device_, current_) != 0 || !session->rundownPending) {
        return;
    }
    for (const auto& [handle, entry] : sessions_) {
        if (entry.get() == session) {
            // The erase invalidates this loop's iterator, so the return must follow at once.
            FreeDisplaySession(handle);
            return;
        }
    }
}

std::uint32_t SessionTable::Shutdown() {
    std::lock_guard guard(lock_);
    std::uint32_t last = Status::kSuccess;
    // Every session is tried even after a failure, and a later success does not clear an earlier
    // error.
    for (auto& [handle, session] : sessions_) {
        if (const int result = session->Deactivate(*device_, current_); result != 0) {
            last = ToStatus(result);
        }
    }
    sessions_.clear();
    current_ = nullptr;
    return last;
}

std::size_t SessionTable::Size() const {
    std::lock_guard guard(lock_);
    return sessions_.size();
}

void SessionTable::FreeDisplaySession(DisplaySessionHandle handle) { sessions_.erase(handle); }

// 64 random bits, never 0 and never one in use: a client cannot guess another's session.
DisplaySessionHandle SessionTable::NewHandle() const {
    DisplaySessionHandle handle = 0;
    while (handle == 0 || sessions_.count(handle) != 0) {
        if (::getrandom(&handle, sizeof handle, 0) != static_cast<ssize_t>(sizeof handle)) {
            handle = 0;
        }
    }
    return handle;
}

}  // namespace DisplayHelper
