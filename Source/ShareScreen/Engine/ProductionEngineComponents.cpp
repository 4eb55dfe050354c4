// The engine's production components: the real capture, codec sessions, window, keep-awake and display.
#include <algorithm>

#include "Platform/X11/Outputs.h"
#include "ShareScreen/Capture/DesktopDuplicationCapture.h"
#include "ShareScreen/EngineComponents.h"
#include "ShareScreen/Render/RenderWindow.h"
#include "ShareScreen/Display/StreamingKeepAwake.h"
#include "ShareScreen/Codec/VideoCapabilityList.h"
#include "ShareScreen/Codec/VideoDecoderSession.h"
#include "ShareScreen/Codec/VideoEncoderSession.h"

namespace ShareScreen {

namespace {
// Puts the concrete capture, codec, window and keep-awake classes behind the interfaces the engine
// works with. Each adapter holds its object by value and passes calls straight through, so the
// wrapped object lives exactly as long as the adapter and adds no state of its own. The factory at
// the end hands a new adapter to its caller as a unique_ptr, and is itself shared, since the
// engine's probe thread keeps it alive too. Capability calls bypass the adapters and go to free
// functions of the namespace, with the caller's stop token passed along.
class RenderWindowAdapter final : public IEngineRenderWindow {
public:
    explicit RenderWindowAdapter(RenderWindowOptions options) : window_(std::move(options)) {}
    bool Start(std::uint32_t width, std::uint32_t height, const std::wstring& title) override {
        return window_.Start(width, height, title);
    }
    void Stop() override { window_.Stop(); }
    bool IsOpen() override { return window_.IsOpen(); }
    std::shared_ptr<IGpuVideoDevice> GpuDevice() override { return window_.GpuDevice(); }
    void SetFrameSizeCallback(std::function<bool(std::uint32_t, std::uint32_t)> callback) override {
        window_.SetFrameSizeCallback(std::move(callback));
    }
    // The byte vector is taken by value and moved on, so a caller that gives up its buffer pays
    // for no copy in this layer.
    void QueueNv12Frame(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                        std::uint32_t stride) override {
        window_.QueueNv12Frame(std::move(bytes), width, height, stride);
    }
    // Unlike the NV12 path this only borrows the pixels: the caller must keep them alive and
    // unchanged until the call returns.
    void QueueBgraFrame(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) override {
        window_.QueueBgraFrame(pixels, width, height);
    }
    void QueueGpuFrame(std::shared_ptr<IGpuVideoFrame> frame) override { window_.QueueGpuFrame(std::move(frame)); }
    void SetCursorState(const ShareScreenCursorState& state) override { window_.SetCursorState(state); }
    void SetCursorImage(ShareScreenCursorImage image) override { window_.SetCursorImage(std::move(image)); }
    // The strings arrive by value and are moved into the window's call, so this layer makes no
    // second copy of them.
    void SetVideoInfo(int codec, bool hardware, std::string chroma, std::uint64_t captureTimeUs, bool clockOffsetValid,
                      std::int64_t clockOffsetUs, std::uint64_t receiveTimeUs, std::wstring protocol,
                      std::wstring network, std::uint64_t keyFrameBytes) override {
        window_.SetVideoInfo(codec, hardware, std::move(chroma), captureTimeUs, clockOffsetValid, clockOffsetUs,
                             receiveTimeUs, std::move(protocol), std::move(network), keyFrameBytes);
    }
    void SetVideoInfoVisible(bool visible) override { window_.SetVideoInfoVisible(visible); }
    void SetStatusText(const std::wstring& text) override { window_.SetStatusText(text); }

private:
    RenderWindow window_;
};

class KeepAwakeAdapter final : public IEngineKeepAwake {
public:
    void SetActive(bool active) override { keepAwake_.SetActive(active); }

private:
    StreamingKeepAwake keepAwake_;
};

// The engine sets both kinds of handler in its constructor, through InstallCallbacks, so they are
// in place before any caller can ask it to start a capture.
class CaptureAdapter final : public IEngineCapture {
public:
    void SetFrameHandler(FrameHandler handler) override { capture_.SetFrameHandler(std::move(handler)); }
    void SetCursorHandlers(CursorImageHandler image, CursorStateHandler state) override {
        capture_.SetCursorHandlers(std::move(image), std::move(state));
    }
    bool Start(int width, int height, int fps, bool cursor, std::wstring displayName,
               std::shared_ptr<IGpuVideoDevice> device) override {
        return capture_.Start(width, height, fps, cursor, std::move(displayName), std::move(device));
    }
    void Stop() override { capture_.Stop(); }

private:
    DesktopDuplicationCapture capture_;
};

class DecoderSessionAdapter final : public IEngineDecoderSession {
public:
    void SetRendererDevice(std::shared_ptr<IGpuVideoDevice> device) override {
        session_.SetRendererDevice(std::move(device));
    }
    void SetNegotiatedFormat(const VideoStreamConfiguration& stream, bool negotiated) override {
        session_.SetNegotiatedFormat(stream, negotiated);
    }
    // The access unit is a borrowed view, so its bytes must outlive the call. The picture goes
    // into the caller's `out`, and LastOutcome and LastError read the same session, so they have
    // to be asked on this adapter and not on another one.
    bool Decode(std::span<const std::uint8_t> accessUnit, const ReceivedPicture& inspected, std::uint32_t width,
                std::uint32_t height, ShareScreenCodec codec, Nv12Frame& out, std::uint64_t receivedAt) override {
        return session_.Decode(accessUnit, inspected, width, height, codec, out, receivedAt);
    }
    void Stop() override { session_.Stop(); }
    bool IsStarted() override { return session_.IsStarted(); }
    bool IsHardwareAccelerated() override { return session_.IsHardwareAccelerated(); }
    std::string BackendDescription() override { return session_.BackendDescription(); }
    std::string LastError() override { return session_.LastError(); }
    DecodeOutcome LastOutcome() override { return session_.LastOutcome(); }

private:
    VideoDecoderSession session_;
};

class EncoderSessionAdapter final : public IEngineEncoderSession {
public:
    void SetFormat(ShareScreenCodec codec, const std::string& profile, const std::string& chroma) override {
        session_.SetFormat(codec, profile, chroma);
    }
    bool Start(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
               bool gpuInput) override {
        return session_.Start(width, height, fps, bitrate, gpuInput);
    }
    void Stop() override { session_.Stop(); }
    void RequestKeyFrame() override { session_.RequestKeyFrame(); }
    std::shared_ptr<IGpuVideoDevice> GpuDevice() override { return session_.GpuDevice(); }
    bool UsesVideoBackend() override { return session_.UsesVideoBackend(); }
    bool ConvertCapturedFrame(const CapturedFrame& frame, Nv12Frame& out) override {
        return session_.ConvertCapturedFrame(frame, out);
    }
    // The shared_ptr parameter is this call's own reference: it keeps the GPU frame alive until
    // the session returns, even if the caller's other references go meanwhile.
    bool EncodeGpuFrame(std::shared_ptr<IGpuVideoFrame> frame, H264EncodedFrame& out) override {
        return session_.EncodeGpuFrame(frame, out);
    }
    // Stride is passed apart from width because rows may be padded. The picture is a borrowed view
    // and must stay valid for the call.
    bool EncodeNv12(std::span<const std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                    std::uint32_t stride, H264EncodedFrame& out) override {
        return session_.EncodeNv12(picture, width, height, stride, out);
    }
    bool IsStarted() override { return session_.IsStarted(); }
    std::string EncoderName() override { return session_.EncoderName(); }
    std::string LastError() override { return session_.LastError(); }

private:
    VideoEncoderSession session_;
};

// The factory behind IEngineComponents. It keeps no list of what it has made: ownership passes
// wholly to the caller, and two calls give two independent objects.
class ProductionEngineComponents final : public IEngineComponents {
public:
    explicit ProductionEngineComponents(ProductionEngineObservers observers) : observers_(std::move(observers)) {}
    std::unique_ptr<IEngineCapture> CreateCapture() override { return std::make_unique<CaptureAdapter>(); }
    std::unique_ptr<IEngineEncoderSession> CreateEncoderSession() override {
        return std::make_unique<EncoderSessionAdapter>();
    }
    std::unique_ptr<IEngineDecoderSession> CreateDecoderSession() override {
        return std::make_unique<DecoderSessionAdapter>();
    }
    std::unique_ptr<IEngineRenderWindow> CreateRenderWindow() override {
        RenderWindowOptions options;
        // Copied, not moved: observers_ is const and a later window needs the same observer again.
        options.presented = observers_.presented;
        // Only a positive wait replaces the default in RenderWindowOptions. A count of 0, or a
        // negative one, leaves that default standing, while a count of 5 overrides it.
        if (observers_.windowStartWait.count() > 0) options.startWait = observers_.windowStartWait;
        return std::make_unique<RenderWindowAdapter>(std::move(options));
    }
    std::unique_ptr<IEngineKeepAwake> CreateKeepAwake() override { return std::make_unique<KeepAwakeAdapter>(); }
    // Needs no adapter, as CreateVddDisplay already returns something that converts to the
    // interface pointer.
    std::unique_ptr<IVirtualDisplay> CreateVirtualDisplay() override { return CreateVddDisplay(); }
    PrimaryDisplaySizeValue PrimaryDisplaySize() override {
        const Platform::X11::DisplaySize size = Platform::X11::PrimaryDisplaySize();
        // Negative sides become 0 before the cast to unsigned; without the clamp a width of -1
        // would turn into 4294967295. So 1920 x -1 comes out as 1920 x 0, and callers must be
        // ready for a zero side.
        return {static_cast<std::uint32_t>(std::max(size.width, 0)), static_cast<std::uint32_t>(std::max(size.height, 0))};
    }
    VideoCapabilities BuildVideoCapabilities(VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                             std::uint32_t pixelWidth, std::uint32_t pixelHeight,
                                             std::uint32_t logicalWidth, std::uint32_t logicalHeight,
                                             float backingScale, std::uint32_t requestId, bool webrtcRtpV2,
                                             std::stop_token stop) override {
        // The namespace qualifier matters: inside the class the plain name finds this member
        // first, and the call would recurse without end instead of reaching the free function.
        return ShareScreen::BuildVideoCapabilities(direction, operation, pixelWidth, pixelHeight, logicalWidth,
                                                   logicalHeight, backingScale, requestId, webrtcRtpV2,
                                                   std::move(stop));
    }
    void EnsureReceiverCapabilityCache(std::stop_token stop) override {
        // Qualified for the same reason as in BuildVideoCapabilities. The engine runs this on its
        // probe thread, and the token is how it asks the work to end early.
        ShareScreen::EnsureReceiverCapabilityCache(std::move(stop));
    }
    void WarmSenderCapabilityCache(std::uint32_t width, std::uint32_t height, std::stop_token stop) override {
        // Qualified to reach the free function. The engine passes the primary display's size here,
        // before it has the receiver's cache filled.
        ShareScreen::WarmSenderCapabilityCache(width, height, std::move(stop));
    }

private:
    // Const after construction, so it can be read from several threads without a lock. That
    // matters because the probe thread uses this object while the engine's other threads may be
    // using it as well.
    const ProductionEngineObservers observers_;
};
}  // namespace

// The engine falls back to this overload when its options bring no components of their own.
std::shared_ptr<IEngineComponents> MakeProductionEngineComponents() {
    return MakeProductionEngineComponents(ProductionEngineObservers{});
}

// Returns shared ownership so that the probe thread can go on using the components after the
// engine has dropped its reference.
std::shared_ptr<IEngineComponents> MakeProductionEngineComponents(ProductionEngineObservers observers) {
    return std::make_shared<ProductionEngineComponents>(std::move(observers));
}

}  // namespace ShareScreen
