#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Common/DisplayControlRpc.h"
#include "Common/UniqueFd.h"
#include "Common/VddRpcDevice.h"

namespace DisplayHelper {

using DisplayControlRpc::DisplaySessionHandle;

// One open display session, made by a successful open.
struct DisplaySession {
    Tools::UniqueFd process;  // pidfd of the client
    pid_t processId = 0;
    bool active = true;           // the device is switched on for it
    bool closePending = false;    // the device still has to be switched off for it
    bool rundownPending = false;  // free it once its switch-off worked

    // Switches the device off for the session: 0 (also when not active, or when there is no
    // device: 1168), else the failed switch-off's code with the session still active.
    int Deactivate(IVddRpcDevice& device, DisplaySession*& current);
    bool ProcessEnded() const;
};

// The helper's sessions, at most one of them current (holding the device switched on).
// One mutex guards the table and every call into the device, so one device operation runs
// at a time; callers verify the client before calling in.
class SessionTable {
public:
    explicit SessionTable(IVddRpcDevice& device);
    ~SessionTable();
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    // The body of the open procedures for a verified caller; the mode was checked. 0 with
    // a new token in `handle`; 170 while another session is current; else the device's
    // code, with the device switched off again and no session left behind (unless that
    // switch-off failed, which Supervise then retries).
    std::uint32_t Open(const DisplayControl::DisplayMode& mode, pid_t processId, Tools::UniqueFd process,
                       DisplaySessionHandle& handle);
    // 5 unless the session exists and belongs to processId (0: a refused caller). On 0 the
    // session is gone and `handle` is 0; a failed switch-off is returned and leaves it open.
    std::uint32_t Close(DisplaySessionHandle& handle, pid_t processId);
    // The connection that made the session closed while it was open.
    void Rundown(DisplaySessionHandle handle);
    // One supervision pass: switches the device off for a current session whose close is
    // pending or whose client has ended, and frees it when its rundown is pending too.
    void Supervise();
    // Switches off and frees every session; 0, or the last failed switch-off's code.
    std::uint32_t Shutdown();

    std::size_t Size() const;

private:
    void FreeDisplaySession(DisplaySessionHandle handle);
    DisplaySessionHandle NewHandle() const;

    mutable std::mutex lock_;
    IVddRpcDevice* device_;
    std::unordered_map<DisplaySessionHandle, std::unique_ptr<DisplaySession>> sessions_;
    DisplaySession* current_ = nullptr;
};

}  // namespace DisplayHelper
