#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "ShareScreen/EngineComponents.h"

namespace Share::Test {

// Engine components that pass every call on to others, with two settings of a test peer:
// the encode capability probe held for a while first (a slow probe on a busy machine), and
// an Extend whose display is the primary one (no display helper in the simulated host).
class StartHookComponents final : public ShareScreen::IEngineComponents {
public:
    explicit StartHookComponents(std::shared_ptr<ShareScreen::IEngineComponents> inner);

    void SetEncodeProbeHold(std::chrono::milliseconds hold) { probeHold_.store(hold); }
    void SetExtendOnPrimary(bool on) { extendOnPrimary_.store(on); }

    std::unique_ptr<ShareScreen::IEngineCapture> CreateCapture() override;
    std::unique_ptr<ShareScreen::IEngineEncoderSession> CreateEncoderSession() override;
    std::unique_ptr<ShareScreen::IEngineDecoderSession> CreateDecoderSession() override;
    std::unique_ptr<ShareScreen::IEngineRenderWindow> CreateRenderWindow() override;
    std::unique_ptr<ShareScreen::IEngineKeepAwake> CreateKeepAwake() override;
    std::unique_ptr<ShareScreen::IVirtualDisplay> CreateVirtualDisplay() override;
    ShareScreen::PrimaryDisplaySizeValue PrimaryDisplaySize() override;
    ShareScreen::VideoCapabilities BuildVideoCapabilities(ShareScreen::VideoCapabilityDirection direction,
                                                          ShareScreen::VideoNegotiationOperation operation,
                                                          std::uint32_t pixelWidth, std::uint32_t pixelHeight,
                                                          std::uint32_t logicalWidth, std::uint32_t logicalHeight,
                                                          float backingScale, std::uint32_t requestId,
                                                          bool webrtcRtpV2, std::stop_token stop) override;
    void EnsureReceiverCapabilityCache(std::stop_token stop) override;
    void WarmSenderCapabilityCache(std::uint32_t width, std::uint32_t height, std::stop_token stop) override;

private:
    std::shared_ptr<ShareScreen::IEngineComponents> inner_;
    std::atomic<std::chrono::milliseconds> probeHold_{std::chrono::milliseconds(0)};
    std::atomic<bool> extendOnPrimary_{false};
};

}  // namespace Share::Test
