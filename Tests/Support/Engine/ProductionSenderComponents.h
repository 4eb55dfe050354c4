#pragma once

#include <memory>

#include "Support/Engine/FakeEngineComponents.h"

namespace TestSupport {

// A sender of the real screen: the production capture session, encoder session and
// primary display size, with the fakes' decoder, window, keep-awake, virtual display and
// capability lists, so it touches no bus, window or display helper.
class ProductionSenderComponents final : public ShareScreen::IEngineComponents {
public:
    ProductionSenderComponents();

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
                                                          bool webrtcRtpV2) override;
    void EnsureReceiverCapabilityCache() override;

    FakeEngineComponents fakes;

private:
    std::shared_ptr<ShareScreen::IEngineComponents> production_;
};

}  // namespace TestSupport
