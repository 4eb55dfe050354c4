/*
 * Splits an engine's requests between two component sets: `production_` answers for capture,
 * encoder and primary display size, `fakes` for the rest. A test therefore steers the decoder,
 * window, keep-awake and virtual display through `fakes`, while scripting the fake capture or
 * encoder there has no effect on this engine.
 */
#include "Support/Engine/ProductionSenderComponents.h"

namespace TestSupport {

using namespace ShareScreen;

ProductionSenderComponents::ProductionSenderComponents() : production_(MakeProductionEngineComponents()) {}

std::unique_ptr<IEngineCapture> ProductionSenderComponents::CreateCapture() { return production_->CreateCapture(); }
std::unique_ptr<IEngineEncoderSession> ProductionSenderComponents::CreateEncoderSession() {
    return production_->CreateEncoderSession();
}
std::unique_ptr<IEngineDecoderSession> ProductionSenderComponents::CreateDecoderSession() {
    return fakes.CreateDecoderSession();
}
std::unique_ptr<IEngineRenderWindow> ProductionSenderComponents::CreateRenderWindow() {
    return fakes.CreateRenderWindow();
}
std::unique_ptr<IEngineKeepAwake> ProductionSenderComponents::CreateKeepAwake() { return fakes.CreateKeepAwake(); }
std::unique_ptr<IVirtualDisplay> ProductionSenderComponents::CreateVirtualDisplay() {
    return fakes.CreateVirtualDisplay();
}
// Comes from the same set as the capture, so changing `fakes.primarySize` does not alter this
// answer.
PrimaryDisplaySizeValue ProductionSenderComponents::PrimaryDisplaySize() { return production_->PrimaryDisplaySize(); }

VideoCapabilities ProductionSenderComponents::BuildVideoCapabilities(
    VideoCapabilityDirection direction, VideoNegotiationOperation operation, std::uint32_t pixelWidth,
    std::uint32_t pixelHeight, std::uint32_t logicalWidth, std::uint32_t logicalHeight, float backingScale,
    std::uint32_t requestId, bool webrtcRtpV2) {
    // The lists are the scripted ones, not probed from the production encoder, so a test that
    // changes them must keep to formats that encoder can start.
    return fakes.BuildVideoCapabilities(direction, operation, pixelWidth, pixelHeight, logicalWidth, logicalHeight,
                                        backingScale, requestId, webrtcRtpV2);
}

void ProductionSenderComponents::EnsureReceiverCapabilityCache() { fakes.EnsureReceiverCapabilityCache(); }

}  // namespace TestSupport
