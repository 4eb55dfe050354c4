#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <span>
#include <string>
#include <vector>

#include "Protocol/Wire/CursorMessages.h"
#include "Protocol/ShareScreenCodec.h"
#include "Protocol/Negotiation/ShareScreenConfig.h"
#include "Protocol/Negotiation/VideoNegotiationTypes.h"
#include "ShareScreen/Picture/CapturedFrame.h"
#include "ShareScreen/Codec/DecodeOutcome.h"
#include "ShareScreen/Picture/GpuVideoFrame.h"
#include "ShareScreen/Picture/H264EncodedFrame.h"
#include "ShareScreen/Picture/Nv12Frame.h"
#include "ShareScreen/Codec/Parsing/PictureInspection.h"
#include "ShareScreen/Display/VirtualDisplay.h"

// The engine reaches every component through these interfaces, each of exactly the calls
// the engine makes. The production factory wraps the real classes; tests give fakes.
namespace ShareScreen {

// The screen capture session.
class IEngineCapture {
public:
    using FrameHandler = std::function<void(CapturedFrame frame)>;
    using CursorImageHandler = std::function<bool(const ShareScreenCursorImage&)>;
    using CursorStateHandler = std::function<bool(const ShareScreenCursorState&)>;

    virtual ~IEngineCapture() = default;
    // Set once, before the first Start; called on the capture thread.
    virtual void SetFrameHandler(FrameHandler handler) = 0;
    virtual void SetCursorHandlers(CursorImageHandler image, CursorStateHandler state) = 0;
    // An empty display name is the primary display; an empty device delivers memory frames.
    virtual bool Start(int width, int height, int fps, bool cursor, std::wstring displayName,
                       std::shared_ptr<IGpuVideoDevice> device) = 0;
    virtual void Stop() = 0;
};

// The sender's only entry to encoding.
class IEngineEncoderSession {
public:
    virtual ~IEngineEncoderSession() = default;
    virtual void SetFormat(ShareScreenCodec codec, const std::string& profile, const std::string& chroma) = 0;
    virtual bool Start(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
                       bool gpuInput) = 0;
    virtual void Stop() = 0;
    virtual void RequestKeyFrame() = 0;
    virtual std::shared_ptr<IGpuVideoDevice> GpuDevice() = 0;
    virtual bool UsesVideoBackend() = 0;
    virtual bool ConvertCapturedFrame(const CapturedFrame& frame, Nv12Frame& out) = 0;
    virtual bool EncodeGpuFrame(std::shared_ptr<IGpuVideoFrame> frame, H264EncodedFrame& out) = 0;
    virtual bool EncodeNv12(std::span<const std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                            std::uint32_t stride, H264EncodedFrame& out) = 0;
    virtual bool IsStarted() = 0;
    virtual std::string EncoderName() = 0;
    virtual std::string LastError() = 0;
};

// The receiver's only entry to decoding.
class IEngineDecoderSession {
public:
    virtual ~IEngineDecoderSession() = default;
    virtual void SetRendererDevice(std::shared_ptr<IGpuVideoDevice> device) = 0;
    virtual void SetNegotiatedFormat(const VideoStreamConfiguration& stream, bool negotiated) = 0;
    // `inspected` is what the receiver already read of the access unit.
    virtual bool Decode(std::span<const std::uint8_t> accessUnit, const ReceivedPicture& inspected,
                        std::uint32_t width, std::uint32_t height, ShareScreenCodec codec, Nv12Frame& out,
                        std::uint64_t receivedAt) = 0;
    virtual void Stop() = 0;
    virtual bool IsStarted() = 0;
    virtual bool IsHardwareAccelerated() = 0;
    virtual std::string BackendDescription() = 0;
    virtual std::string LastError() = 0;
    // What the last Decode came to; the receiver acts on this, never on the text.
    virtual DecodeOutcome LastOutcome() = 0;
};

// The receiver's full-screen window.
class IEngineRenderWindow {
public:
    virtual ~IEngineRenderWindow() = default;
    virtual bool Start(std::uint32_t width, std::uint32_t height, const std::wstring& title) = 0;
    virtual void Stop() = 0;
    virtual bool IsOpen() = 0;
    virtual std::shared_ptr<IGpuVideoDevice> GpuDevice() = 0;
    // Called on the window's thread with the window's client size.
    virtual void SetFrameSizeCallback(std::function<bool(std::uint32_t, std::uint32_t)> callback) = 0;
    virtual void QueueNv12Frame(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                                std::uint32_t stride) = 0;
    virtual void QueueBgraFrame(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                std::uint32_t height) = 0;
    virtual void QueueGpuFrame(std::shared_ptr<IGpuVideoFrame> frame) = 0;
    virtual void SetCursorState(const ShareScreenCursorState& state) = 0;
    virtual void SetCursorImage(ShareScreenCursorImage image) = 0;
    virtual void SetVideoInfo(int codec, bool hardware, std::string chroma, std::uint64_t captureTimeUs,
                              bool clockOffsetValid, std::int64_t clockOffsetUs, std::uint64_t receiveTimeUs,
                              std::wstring protocol, std::wstring network, std::uint64_t keyFrameBytes) = 0;
    virtual void SetVideoInfoVisible(bool visible) = 0;
    virtual void SetStatusText(const std::wstring& text) = 0;
};

// Keeps the system and display awake while video flows.
class IEngineKeepAwake {
public:
    virtual ~IEngineKeepAwake() = default;
    virtual void SetActive(bool active) = 0;
};

// Where the engine gets its components. Each Create is called once per engine, except
// CreateVirtualDisplay, called at every sender start.
class IEngineComponents {
public:
    virtual ~IEngineComponents() = default;
    virtual std::unique_ptr<IEngineCapture> CreateCapture() = 0;
    virtual std::unique_ptr<IEngineEncoderSession> CreateEncoderSession() = 0;
    virtual std::unique_ptr<IEngineDecoderSession> CreateDecoderSession() = 0;
    virtual std::unique_ptr<IEngineRenderWindow> CreateRenderWindow() = 0;
    virtual std::unique_ptr<IEngineKeepAwake> CreateKeepAwake() = 0;
    virtual std::unique_ptr<IVirtualDisplay> CreateVirtualDisplay() = 0;
    // In physical pixels; 0 x 0 when unknown.
    virtual PrimaryDisplaySizeValue PrimaryDisplaySize() = 0;
    // This PC's advertisement of what it can encode or decode; without formats when `stop`
    // ends its probe.
    virtual VideoCapabilities BuildVideoCapabilities(VideoCapabilityDirection direction,
                                                     VideoNegotiationOperation operation, std::uint32_t pixelWidth,
                                                     std::uint32_t pixelHeight, std::uint32_t logicalWidth,
                                                     std::uint32_t logicalHeight, float backingScale,
                                                     std::uint32_t requestId, bool webrtcRtpV2,
                                                     std::stop_token stop) = 0;
    // Fills the process's receiver capability cache once; later calls return at once. Ends
    // early, keeping nothing, once `stop` is requested.
    virtual void EnsureReceiverCapabilityCache(std::stop_token stop) = 0;
    // Keeps what this PC can encode at the size, for the shares to come; any thread. Ends
    // early, keeping nothing, once `stop` is requested.
    virtual void WarmSenderCapabilityCache(std::uint32_t /*width*/, std::uint32_t /*height*/,
                                           std::stop_token /*stop*/) {}
};

// The classes of this build: the capture session, the encoder and decoder sessions, the
// render window, the keep-awake, the virtual display, the primary display size and the
// capability lists.
std::shared_ptr<IEngineComponents> MakeProductionEngineComponents();

// Hooks and settings of the production classes that only tests and measurements set.
struct ProductionEngineObservers {
    // The render window's RenderWindowOptions::presented.
    std::function<void(std::uint64_t captureTimeUs)> presented;
    // The render window's RenderWindowOptions::startWait; 0 keeps the window's own.
    std::chrono::milliseconds windowStartWait{0};
};
std::shared_ptr<IEngineComponents> MakeProductionEngineComponents(ProductionEngineObservers observers);

}  // namespace ShareScreen
