#include "StartHookComponents.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "ShareScreen/Display/VirtualDisplay.h"

namespace Share::Test {

namespace {

using namespace ShareScreen;

// Attaches nothing: its empty name makes the capture take the primary display.
class PrimaryStandIn final : public IVirtualDisplay {
public:
    // Success whatever size is asked for, so the caller goes on as with an attached display.
    bool Attach(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
    void Detach() override {}
    bool Gone() override { return false; }
    std::wstring DeviceName() const override { return {}; }
    std::string LastError() const override { return {}; }
};

// Waits out the hold, or less once the probe is stopped.
void Hold(std::chrono::milliseconds hold, const std::stop_token& stop) {
    // A zero hold, the default, returns before any lock or wait is set up.
    if (hold.count() <= 0) return;
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wakeup waits again and only the timeout or a stop
    // request ends the wait. With a stop already requested it returns at once. The mutex is local
    // and guards nothing; the wait just needs a lock.
    stopped.wait_for(lock, stop, hold, [] { return false; });
}

}  // namespace

StartHookComponents::StartHookComponents(std::shared_ptr<IEngineComponents> inner) : inner_(std::move(inner)) {}

std::unique_ptr<IEngineCapture> StartHookComponents::CreateCapture() { return inner_->CreateCapture(); }
std::unique_ptr<IEngineEncoderSession> StartHookComponents::CreateEncoderSession() {
    return inner_->CreateEncoderSession();
}
std::unique_ptr<IEngineDecoderSession> StartHookComponents::CreateDecoderSession() {
    return inner_->CreateDecoderSession();
}
std::unique_ptr<IEngineRenderWindow> StartHookComponents::CreateRenderWindow() { return inner_->CreateRenderWindow(); }
std::unique_ptr<IEngineKeepAwake> StartHookComponents::CreateKeepAwake() { return inner_->CreateKeepAwake(); }

std::unique_ptr<IVirtualDisplay> StartHookComponents::CreateVirtualDisplay() {
    // Read at each creation: a display handed out earlier keeps its kind when the setting changes.
    if (extendOnPrimary_.load()) return std::make_unique<PrimaryStandIn>();
    return inner_->CreateVirtualDisplay();
}

PrimaryDisplaySizeValue StartHookComponents::PrimaryDisplaySize() { return inner_->PrimaryDisplaySize(); }

VideoCapabilities StartHookComponents::BuildVideoCapabilities(VideoCapabilityDirection direction,
                                                              VideoNegotiationOperation operation,
                                                              std::uint32_t pixelWidth, std::uint32_t pixelHeight,
                                                              std::uint32_t logicalWidth, std::uint32_t logicalHeight,
                                                              float backingScale, std::uint32_t requestId,
                                                              bool webrtcRtpV2, std::stop_token stop) {
    // Decode probes are not delayed. The hold borrows the token, which is moved on only
    // afterwards, so a stop during the hold still reaches the wrapped probe, which is called
    // either way.
    if (direction == VideoCapabilityDirection::Encode) Hold(probeHold_.load(), stop);
    return inner_->BuildVideoCapabilities(direction, operation, pixelWidth, pixelHeight, logicalWidth, logicalHeight,
                                          backingScale, requestId, webrtcRtpV2, std::move(stop));
}

void StartHookComponents::EnsureReceiverCapabilityCache(std::stop_token stop) {
    inner_->EnsureReceiverCapabilityCache(std::move(stop));
}

void StartHookComponents::WarmSenderCapabilityCache(std::uint32_t width, std::uint32_t height, std::stop_token stop) {
    inner_->WarmSenderCapabilityCache(width, height, std::move(stop));
}

}  // namespace Share::Test
