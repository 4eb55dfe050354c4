/*
 * Hands each engine component request on to one embedded FakeEngineComponents, so a derived class
 * overrides just the calls it wants to time or replace. Both the creation calls and the capability
 * calls reach the same `inner`, so what a test scripts there is what the engine gets. The
 * forwarding goes one way: `inner` is a separate object and does not see overrides made in a
 * derived class.
 */
#pragma once

#include <memory>

#include "Support/Engine/FakeEngineComponents.h"

namespace TestSupport {

// Passes every call to `inner`, fakes unless the program asks for production parts; a
// measuring program overrides the components it times.
class ForwardingEngineComponents : public ShareScreen::IEngineComponents {
public:
    std::unique_ptr<ShareScreen::IEngineCapture> CreateCapture() override { return inner.CreateCapture(); }
    std::unique_ptr<ShareScreen::IEngineEncoderSession> CreateEncoderSession() override {
        return inner.CreateEncoderSession();
    }
    std::unique_ptr<ShareScreen::IEngineDecoderSession> CreateDecoderSession() override {
        return inner.CreateDecoderSession();
    }
    std::unique_ptr<ShareScreen::IEngineRenderWindow> CreateRenderWindow() override {
        return inner.CreateRenderWindow();
    }
    std::unique_ptr<ShareScreen::IEngineKeepAwake> CreateKeepAwake() override {
        return inner.CreateKeepAwake();
    }
    std::unique_ptr<ShareScreen::IVirtualDisplay> CreateVirtualDisplay() override {
        return inner.CreateVirtualDisplay();
    }
    ShareScreen::PrimaryDisplaySizeValue PrimaryDisplaySize() override { return inner.PrimaryDisplaySize(); }
    ShareScreen::VideoCapabilities BuildVideoCapabilities(
        ShareScreen::VideoCapabilityDirection direction, ShareScreen::VideoNegotiationOperation operation,
        std::uint32_t pixelWidth, std::uint32_t pixelHeight, std::uint32_t logicalWidth,
        std::uint32_t logicalHeight, float backingScale, std::uint32_t requestId, bool webrtcRtpV2,
        std::stop_token stop) override {
        // `stop` is moved because this is its last use; an override that still needs the token
        // afterwards has to copy it before calling on.
        return inner.BuildVideoCapabilities(direction, operation, pixelWidth, pixelHeight, logicalWidth,
                                            logicalHeight, backingScale, requestId, webrtcRtpV2, std::move(stop));
    }
    void EnsureReceiverCapabilityCache(std::stop_token stop) override {
        inner.EnsureReceiverCapabilityCache(std::move(stop));
    }
    void WarmSenderCapabilityCache(std::uint32_t width, std::uint32_t height, std::stop_token stop) override {
        inner.WarmSenderCapabilityCache(width, height, std::move(stop));
    }

protected:
    // Protected so a derived class can wrap what `inner` creates or switch it to production parts,
    // which it should do before the engine asks for them.
    FakeEngineComponents inner;
};

}  // namespace TestSupport
