#pragma once

#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "ShareScreen/EngineComponents.h"

// Components for an engine with no screen, codec or window: each records what the engine
// asks of it, and the test scripts their answers. One FakeEngineComponents serves one
// engine, which owns the components; the pointers to them are valid while it lives.
namespace TestSupport {

struct CaptureStart {
    int width = 0;
    int height = 0;
    int fps = 0;
    bool cursor = false;
    std::wstring displayName;
    bool gpuDevice = false;
};

// Synthetic capture: BGRA frames whose content moves with each frame, and cursor
// messages, delivered on the test's thread when it asks.
class FakeCapture final : public ShareScreen::IEngineCapture {
public:
    void SetFrameHandler(FrameHandler handler) override;
    void SetCursorHandlers(CursorImageHandler image, CursorStateHandler state) override;
    bool Start(int width, int height, int fps, bool cursor, std::wstring displayName,
               std::shared_ptr<ShareScreen::IGpuVideoDevice> device) override;
    void Stop() override;

    // One frame of the running size (a 16-pixel bar that moves 8 pixels a frame); false
    // when not running.
    bool DeliverFrame();
    bool DeliverCursorState(float x, float y, bool visible);
    bool DeliverCursorImage();

    bool startResult = true;
    std::vector<CaptureStart> starts;
    int stops = 0;
    bool running = false;

private:
    FrameHandler frame_;
    CursorImageHandler image_;
    CursorStateHandler state_;
    std::uint32_t frameIndex_ = 0;
    std::uint32_t cursorSequence_ = 0;
    std::uint32_t imageRevision_ = 0;
};

// Encodes a picture into a few bytes that name its size and index; the first picture
// after a start or a key-frame request is a key frame.
class ScriptedEncoderSession final : public ShareScreen::IEngineEncoderSession {
public:
    void SetFormat(ShareScreen::ShareScreenCodec codec, const std::string& profile,
                   const std::string& chroma) override;
    bool Start(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
               bool gpuInput) override;
    void Stop() override;
    void RequestKeyFrame() override;
    std::shared_ptr<ShareScreen::IGpuVideoDevice> GpuDevice() override;
    bool UsesVideoBackend() override { return false; }
    bool ConvertCapturedFrame(const ShareScreen::CapturedFrame& frame, ShareScreen::Nv12Frame& out) override;
    bool EncodeGpuFrame(std::shared_ptr<ShareScreen::IGpuVideoFrame> frame,
                        ShareScreen::H264EncodedFrame& out) override;
    bool EncodeNv12(std::span<const std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                    std::uint32_t stride, ShareScreen::H264EncodedFrame& out) override;
    bool IsStarted() override;
    std::string EncoderName() override;
    std::string LastError() override;

    // Widths above this fail to start (0: none).
    std::uint32_t maxWidth = 0;
    bool failEncodes = false;
    std::string name = "Scripted H.264";

    std::mutex mutex;
    bool started = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int keyFrameRequests = 0;
    int encodes = 0;
    ShareScreen::ShareScreenCodec codec = ShareScreen::ShareScreenCodec::H264;
    std::shared_ptr<ShareScreen::IGpuVideoDevice> device;

private:
    bool nextIsKey_ = true;
    std::string lastError_;
};

struct DecodeCall {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ShareScreen::ShareScreenCodec codec = ShareScreen::ShareScreenCodec::H264;
    std::vector<std::uint8_t> accessUnit;
};

// Decodes any access unit into a grey NV12 picture of the given size, unless the next
// scripted result is an error text.
class ScriptedDecoderSession final : public ShareScreen::IEngineDecoderSession {
public:
    void SetRendererDevice(std::shared_ptr<ShareScreen::IGpuVideoDevice> device) override;
    void SetNegotiatedFormat(const ShareScreen::VideoStreamConfiguration& stream, bool negotiated) override;
    bool Decode(std::span<const std::uint8_t> accessUnit, const ShareScreen::ReceivedPicture& inspected,
                std::uint32_t width, std::uint32_t height, ShareScreen::ShareScreenCodec codec,
                ShareScreen::Nv12Frame& out, std::uint64_t receivedAt) override;
    void Stop() override;
    bool IsStarted() override;
    bool IsHardwareAccelerated() override { return hardware; }
    std::string BackendDescription() override { return description; }
    std::string LastError() override;
    ShareScreen::DecodeOutcome LastOutcome() override;

    // Results of the next decodes in order: an empty text decodes, any other does not, with
    // that text and kind.
    struct Result {
        ShareScreen::DecodeOutcome outcome = ShareScreen::DecodeOutcome::Decoded;
        std::string text;
    };
    void ScriptResults(std::vector<Result> results);
    // Decode blocks until Release, as a busy decoder would; Held waits until one is inside.
    void Hold();
    bool WaitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void Release();
    // Waits until `count` decode calls were made (successful or not).
    bool WaitCalls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<DecodeCall> Calls();

    bool hardware = true;
    bool failDecodes = false;
    std::string description = "Scripted decoder";

    std::mutex mutex;
    bool started = false;
    int decodes = 0;
    int stops = 0;
    std::shared_ptr<ShareScreen::IGpuVideoDevice> rendererDevice;

private:
    std::condition_variable changed_;
    std::deque<Result> results_;
    std::vector<DecodeCall> calls_;
    std::string lastError_;
    ShareScreen::DecodeOutcome lastOutcome_ = ShareScreen::DecodeOutcome::NoOutputYet;
    bool hold_ = false;
    bool inside_ = false;
};

struct QueuedPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool gpu = false;
    bool bgra = false;
    std::uint32_t stride = 0;
    std::vector<std::uint8_t> bytes;  // in-memory pictures only
    std::shared_ptr<ShareScreen::IGpuVideoFrame> gpuFrame;
};

struct VideoInfoCall {
    int codec = 0;
    bool hardware = false;
    std::string chroma;
    std::uint64_t captureTimeUs = 0;
    bool clockOffsetValid = false;
    std::int64_t clockOffsetUs = 0;
    std::uint64_t receiveTimeUs = 0;
    std::wstring protocol;
    std::wstring network;
    std::uint64_t keyFrameBytes = 0;
};

// A window that opens nowhere and keeps what it is given. Its device is a CPU-memory
// stand-in device.
class HeadlessRenderWindow final : public ShareScreen::IEngineRenderWindow {
public:
    bool Start(std::uint32_t width, std::uint32_t height, const std::wstring& title) override;
    void Stop() override;
    bool IsOpen() override;
    std::shared_ptr<ShareScreen::IGpuVideoDevice> GpuDevice() override;
    void SetFrameSizeCallback(std::function<bool(std::uint32_t, std::uint32_t)> callback) override;
    void QueueNv12Frame(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                        std::uint32_t stride) override;
    void QueueBgraFrame(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) override;
    void QueueGpuFrame(std::shared_ptr<ShareScreen::IGpuVideoFrame> frame) override;
    void SetCursorState(const ShareScreen::ShareScreenCursorState& state) override;
    void SetCursorImage(ShareScreen::ShareScreenCursorImage image) override;
    void SetVideoInfo(int codec, bool hardware, std::string chroma, std::uint64_t captureTimeUs,
                      bool clockOffsetValid, std::int64_t clockOffsetUs, std::uint64_t receiveTimeUs,
                      std::wstring protocol, std::wstring network, std::uint64_t keyFrameBytes) override;
    void SetVideoInfoVisible(bool visible) override;
    void SetStatusText(const std::wstring& text) override;

    // Waits until `count` pictures were queued in all.
    bool WaitPictures(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // As the user closing the window.
    void CloseByUser();
    // Calls the frame-size callback as the window's thread would; false when none is set.
    bool ReportFrameSize(std::uint32_t width, std::uint32_t height);

    std::mutex mutex;
    bool startResult = true;
    // Called at each start, before the window opens, outside the lock.
    std::function<void()> starting;
    // Called at each stop, before the window closes, outside the lock.
    std::function<void()> stopping;
    bool open = false;
    int starts = 0;
    int stops = 0;
    std::vector<QueuedPicture> pictures;
    std::vector<ShareScreen::ShareScreenCursorState> cursorStates;
    std::vector<ShareScreen::ShareScreenCursorImage> cursorImages;
    std::vector<VideoInfoCall> videoInfos;
    std::vector<std::wstring> statusTexts;
    bool videoInfoVisible = false;

private:
    void Push(QueuedPicture picture);

    std::condition_variable changed_;
    std::function<bool(std::uint32_t, std::uint32_t)> frameSize_;
    std::shared_ptr<ShareScreen::IGpuVideoDevice> device_;
};

class RecordingKeepAwake final : public ShareScreen::IEngineKeepAwake {
public:
    void SetActive(bool active) override;
    bool Active();
    std::vector<bool> History();

private:
    std::mutex mutex_;
    bool active_ = false;
    std::vector<bool> history_;
};

struct VirtualDisplayLog {
    std::mutex mutex;
    int created = 0;
    int attaches = 0;
    int detaches = 0;
    int attached = 0;  // displays attached now
    bool attachResult = true;
    // An attached display reports itself gone, as one whose device was switched off.
    bool gone = false;
    int goneChecks = 0;
};

class FakeVirtualDisplay final : public ShareScreen::IVirtualDisplay {
public:
    explicit FakeVirtualDisplay(std::shared_ptr<VirtualDisplayLog> log) : log_(std::move(log)) {}
    bool Attach(std::uint32_t width, std::uint32_t height, std::uint32_t placement) override;
    void Detach() override;
    bool Gone() override;
    std::wstring DeviceName() const override;
    std::string LastError() const override;

private:
    std::shared_ptr<VirtualDisplayLog> log_;
    bool attached_ = false;
};

// Format lists used by BuildVideoCapabilities: one 4:2:0 H.264 format up to 3840x2160 for
// each direction, unless the test sets others.
class FakeEngineComponents final : public ShareScreen::IEngineComponents {
public:
    FakeEngineComponents();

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
    // The warm-ups in the order they came: "encode <w>x<h>" and "decode".
    std::vector<std::string> Warmups();
    // Waits until the engine's start-up probe thread, which ends on its own after the decode
    // warm-up, has left the process: a count of the process's threads taken before that
    // holds one thread more than any later one. False when it is still there after `timeout`.
    bool WaitForStartupProbeThreadEnd(std::chrono::milliseconds timeout);

    static ShareScreen::VideoFormatCapability Format(ShareScreen::ShareScreenCodec codec, const std::string& chroma,
                                                     bool encode);

    // A sender of the real screen: from now on the capture session, the encoder session and
    // the primary display size are the production ones (`capture` and `encoder` go unused);
    // the rest stays fake, so the engine touches no bus, window or display helper.
    void UseProductionSender();
    // The engine made next gets the production decoder session (`decoder` goes unused).
    void UseProductionDecoder() { productionDecoder_ = true; }

    FakeCapture* capture = nullptr;
    ScriptedEncoderSession* encoder = nullptr;
    ScriptedDecoderSession* decoder = nullptr;
    HeadlessRenderWindow* window = nullptr;
    RecordingKeepAwake* keepAwake = nullptr;
    std::shared_ptr<VirtualDisplayLog> virtualDisplays = std::make_shared<VirtualDisplayLog>();

    ShareScreen::PrimaryDisplaySizeValue primarySize{1920, 1080};
    std::vector<ShareScreen::VideoFormatCapability> encodeFormats;
    std::vector<ShareScreen::VideoFormatCapability> decodeFormats;
    std::atomic<int> capabilityCacheWarmups{0};
    std::mutex warmupMutex;
    std::vector<std::string> warmups;
    // Runs while the engine builds its encode list, where the production probes take their time.
    std::function<void()> onEncodeCapabilities;
    // Runs while the engine builds its decode list, as a receiver does for a peer's first
    // negotiation message.
    std::function<void()> onDecodeCapabilities;

private:
    // The kernel's id of the thread that ran the decode warm-up; 0 until it ran.
    std::atomic<int> startupProbeTask_{0};
    std::shared_ptr<ShareScreen::IEngineComponents> production_;
    std::unique_ptr<FakeCapture> capture_;
    std::unique_ptr<ScriptedEncoderSession> encoder_;
    std::unique_ptr<ScriptedDecoderSession> decoder_;
    std::unique_ptr<HeadlessRenderWindow> window_;
    std::unique_ptr<RecordingKeepAwake> keepAwake_;
    bool productionDecoder_ = false;
};

}  // namespace TestSupport
