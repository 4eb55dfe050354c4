// Keeping the system and display awake while video flows, through one power request.
#include "StreamingKeepAwake.h"

#include "Logging/Logger.h"
#include "Platform/Power/PowerRequestApi.h"

#include <string>

namespace ShareScreen {

namespace {

using Platform::Power::PowerRequestType;

constexpr const char* kReason = "Pondrell Screen is sending or receiving video";

void LogPower(const std::string& text) { Logging::Log("[Pondrell Screen][Power] " + text); }

void LogFailure(const char* label, std::uint32_t error) {
    LogPower(std::string(label) + " failed error=" + std::to_string(error));
}

const char* YesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace

struct StreamingKeepAwake::Impl {
    explicit Impl(std::shared_ptr<Platform::Power::IPowerRequestApi> powerApi) : api(std::move(powerApi)) {}
    // An owner that goes away while still active gets the same clear, close and log as on
    // SetActive(false); with nothing held this does nothing.
    ~Impl() { SwitchOff(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void SwitchOn() {
        Platform::Power::PowerRequestId id = Platform::Power::kNoPowerRequest;
        // On failure `request` is never assigned, so the later SwitchOff finds nothing held and
        // returns without a clear or a "stopped" line.
        if (const std::uint32_t error = api->CreateRequest(kReason, id); error != 0) {
            LogFailure("PowerCreateRequest", error);
            return;
        }
        request = Platform::Power::PowerRequest(*api, id);
        // The two types are set independently: if system succeeds and display fails, the request
        // stays held, the log says system=YES display=NO, and SwitchOff clears only system.
        systemSet = Set(PowerRequestType::SystemRequired, "PowerSetRequest system");
        displaySet = Set(PowerRequestType::DisplayRequired, "PowerSetRequest display");
        LogPower(std::string("streaming keep-awake started system=") + YesNo(systemSet) +
                 " display=" + YesNo(displaySet));
    }

    void SwitchOff() {
        if (!request.Held()) {
            return;
        }
        // Only what was set is cleared, in reverse order and before Close, because ClearRequest
        // needs the id of the held request. A failed clear is logged and the close still follows.
        if (displaySet) {
            Clear(PowerRequestType::DisplayRequired, "PowerClearRequest display");
        }
        if (systemSet) {
            Clear(PowerRequestType::SystemRequired, "PowerClearRequest system");
        }
        request.Close();
        systemSet = false;
        displaySet = false;
        LogPower("streaming keep-awake stopped");
    }

    bool Set(PowerRequestType type, const char* label) {
        const std::uint32_t error = api->SetRequest(request.Id(), type);
        if (error != 0) {
            LogFailure(label, error);
        }
        return error == 0;
    }

    void Clear(PowerRequestType type, const char* label) {
        if (const std::uint32_t error = api->ClearRequest(request.Id(), type); error != 0) {
            LogFailure(label, error);
        }
    }

    // Declared before `request`, which is built on *api, so that it is destroyed after it.
    std::shared_ptr<Platform::Power::IPowerRequestApi> api;
    Platform::Power::PowerRequest request;
    // What the owner last asked for, not whether a request is held.
    bool active = false;
    bool systemSet = false;
    bool displaySet = false;
};

StreamingKeepAwake::StreamingKeepAwake() : StreamingKeepAwake(Platform::Power::CreateSessionPowerRequestApi()) {}

StreamingKeepAwake::StreamingKeepAwake(std::shared_ptr<Platform::Power::IPowerRequestApi> api)
    : impl_(std::make_unique<Impl>(std::move(api))) {}

StreamingKeepAwake::~StreamingKeepAwake() = default;

void StreamingKeepAwake::SetActive(bool active) {
    // Repeating a state does nothing, so one request is created per switch on. After a failed
    // creation another true does not retry; it takes false, then true.
    if (active == impl_->active) {
        return;
    }
    impl_->active = active;
    if (active) {
        impl_->SwitchOn();
    } else {
        impl_->SwitchOff();
    }
}

}  // namespace ShareScreen
