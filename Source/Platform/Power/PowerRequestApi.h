#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// Power requests that keep the system awake and the display on while they are held.
// Results are Win32 codes (0 success) from the area's table: 1460 time-out, 5 refused,
// 2 bus or service missing, 31 anything else.
namespace Platform::Power {

enum class PowerRequestType { DisplayRequired, SystemRequired };

// A request made by one IPowerRequestApi; kNoPowerRequest is none.
using PowerRequestId = std::uint64_t;
inline constexpr PowerRequestId kNoPowerRequest = 0;

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorTimeout = 1460;

// One caller at a time: the calls of one object never overlap.
class IPowerRequestApi {
public:
    virtual ~IPowerRequestApi() = default;
    // Makes a request that holds nothing yet; `request` is kNoPowerRequest on failure.
    virtual std::uint32_t CreateRequest(const std::string& reason, PowerRequestId& request) = 0;
    virtual std::uint32_t SetRequest(PowerRequestId request, PowerRequestType type) = 0;
    virtual std::uint32_t ClearRequest(PowerRequestId request, PowerRequestType type) = 0;
    // Releases whatever the request still holds and forgets it.
    virtual void CloseRequest(PowerRequestId request) = 0;
};

// Owns one request and closes it when destroyed; the api must outlive it.
class PowerRequest {
public:
    PowerRequest() = default;
    PowerRequest(IPowerRequestApi& api, PowerRequestId id) : api_(&api), id_(id) {}
    ~PowerRequest() { Close(); }
    PowerRequest(PowerRequest&& other) noexcept : api_(other.api_), id_(other.id_) { other.id_ = kNoPowerRequest; }
    PowerRequest& operator=(PowerRequest&& other) noexcept {
        if (this != &other) {
            Close();
            api_ = other.api_;
            id_ = other.id_;
            other.id_ = kNoPowerRequest;
        }
        return *this;
    }
    PowerRequest(const PowerRequest&) = delete;
    PowerRequest& operator=(const PowerRequest&) = delete;

    bool Held() const { return id_ != kNoPowerRequest; }
    PowerRequestId Id() const { return id_; }
    void Close() {
        if (id_ != kNoPowerRequest) {
            api_->CloseRequest(id_);
            id_ = kNoPowerRequest;
        }
    }

private:
    IPowerRequestApi* api_ = nullptr;
    PowerRequestId id_ = kNoPowerRequest;
};

struct SessionPowerOptions {
    // Longest wait of one bus call, connecting included: callers hold their own state
    // lock across SetRequest, and sd-bus would otherwise wait 25 s for a silent service.
    std::chrono::milliseconds callTimeout{2000};
};

// System-required: logind's Inhibit("sleep:idle") on the system bus, holding the
// descriptor it returns. Display-required: the screen saver's Inhibit on the session
// bus, holding that connection and its cookie (the service drops a cookie whose owner
// leaves the bus). Bus addresses come from DBUS_SYSTEM_BUS_ADDRESS and
// DBUS_SESSION_BUS_ADDRESS, else the standard sockets.
std::unique_ptr<IPowerRequestApi> CreateSessionPowerRequestApi(const SessionPowerOptions& options = {});

}  // namespace Platform::Power
