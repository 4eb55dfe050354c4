// Engine components in memory: capture, codecs and window that tests script and watch.
#include "Support/Engine/FakeEngineComponents.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/DeviceOptions.h"
#include "ShareScreen/Capture/CursorImage.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Codec/CapabilityRecord.h"

namespace TestSupport {

using namespace ShareScreen;

namespace {
// The bar moves by half its width per frame, so neighbouring frames overlap but differ at ordinary
// picture widths.
constexpr std::uint32_t kBarWidth = 16;
constexpr std::uint32_t kBarStep = 8;

std::shared_ptr<IGpuVideoDevice> MakeCpuMemoryDevice() {
    return std::make_shared<D3D11VideoDevice>(Platform::Gpu::Device::create(Platform::Gpu::DeviceOptions{}));
}
}  // namespace

void FakeCapture::SetFrameHandler(FrameHandler handler) { frame_ = std::move(handler); }

void FakeCapture::SetCursorHandlers(CursorImageHandler image, CursorStateHandler state) {
    image_ = std::move(image);
    state_ = std::move(state);
}

// Records the request even when startResult makes it fail. The counters go back to zero, so a
// restarted capture begins again with the bar at the left edge, cursor sequence 1 and image
// revision 1.
bool FakeCapture::Start(int width, int height, int fps, bool cursor, std::wstring displayName,
                        std::shared_ptr<IGpuVideoDevice> device) {
    starts.push_back({width, height, fps, cursor, displayName, device != nullptr});
    running = startResult;
    frameIndex_ = 0;
    cursorSequence_ = 0;
    imageRevision_ = 0;
    return startResult;
}

void FakeCapture::Stop() {
    ++stops;
    running = false;
}

// Builds a picture of the size last asked for in Start and runs the handler on the calling thread.
// True means the handler was called; it says nothing about what the engine did with the frame.
bool FakeCapture::DeliverFrame() {
    if (!running || !frame_ || starts.empty()) return false;
    const CaptureStart& start = starts.back();
    CapturedFrame frame;
    frame.width = start.width;
    frame.height = start.height;
    const auto width = static_cast<std::uint32_t>(start.width);
    // Four bytes per pixel, all 0x20. The bar below changes the three colour bytes and leaves the
    // fourth at 0x20.
    frame.bgra.assign(static_cast<std::size_t>(width) * static_cast<std::uint32_t>(start.height) * 4, 0x20);
    // At width 640, frame 3 has its bar at 24 and frame 80 is back at 0. The zero check keeps the
    // remainder from dividing by zero.
    const std::uint32_t barStart = width != 0 ? (frameIndex_ * kBarStep) % width : 0;
    for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(start.height); ++y) {
        // The bar is cut at the right edge instead of wrapping: at width 100, frame 11 starts at
        // 88 and paints 12 columns.
        for (std::uint32_t x = barStart; x < std::min(width, barStart + kBarWidth); ++x) {
            std::uint8_t* pixel = &frame.bgra[(static_cast<std::size_t>(y) * width + x) * 4];
            pixel[0] = pixel[1] = pixel[2] = 0xE0;
        }
    }
    ++frameIndex_;
    frame_(std::move(frame));
    return true;
}

// Returns the handler's own answer, unlike DeliverFrame. The sequence goes up before it is used
// and is used up even if the handler refuses the state.
bool FakeCapture::DeliverCursorState(float x, float y, bool visible) {
    if (!running || !state_) return false;
    ShareScreenCursorState state;
    state.sequence = ++cursorSequence_;
    state.x = x;
    state.y = y;
    state.visible = visible;
    return state_(state);
}

bool FakeCapture::DeliverCursorImage() {
    if (!running || !image_) return false;
    ShareScreenCursorImage image;
    image.revision = ++imageRevision_;
    image.pixelWidth = image.pixelHeight = 16;
    image.logicalWidth = image.logicalHeight = 16.0f;
    CursorBitmap bitmap;
    bitmap.width = bitmap.height = 16;
    bitmap.bgra.assign(16 * 16 * 4, 0xFF);
    // The revision has already been raised here, so a failed PNG encoding leaves a gap in the
    // numbers.
    if (!EncodePng(bitmap, image.png)) return false;
    return image_(image);
}

void ScriptedEncoderSession::SetFormat(ShareScreenCodec newCodec, const std::string&, const std::string&) {
    std::lock_guard lock(mutex);
    codec = newCodec;
}

bool ScriptedEncoderSession::Start(std::uint32_t newWidth, std::uint32_t newHeight, std::uint32_t, std::uint32_t,
                                   bool gpuInput) {
    std::lock_guard lock(mutex);
    // A maxWidth of 0 means no limit. A refused start marks the session stopped but leaves the
    // size and device of an earlier start in place.
    if (maxWidth != 0 && newWidth > maxWidth) {
        started = false;
        lastError_ = "width above " + std::to_string(maxWidth);
        return false;
    }
    started = true;
    width = newWidth;
    height = newHeight;
    // A stream has to open with a key frame, so each successful start asks for one without
    // counting it in keyFrameRequests.
    nextIsKey_ = true;
    // With GPU input each start makes a new device; without it GpuDevice returns null.
    device = gpuInput ? MakeCpuMemoryDevice() : nullptr;
    lastError_.clear();
    return true;
}

void ScriptedEncoderSession::Stop() {
    std::lock_guard lock(mutex);
    started = false;
    device.reset();
}

// Several requests before the next encode give one key frame, though each is counted.
void ScriptedEncoderSession::RequestKeyFrame() {
    std::lock_guard lock(mutex);
    ++keyFrameRequests;
    nextIsKey_ = true;
}

std::shared_ptr<IGpuVideoDevice> ScriptedEncoderSession::GpuDevice() {
    std::lock_guard lock(mutex);
    return device;
}

// Refuses every conversion and leaves the output frame untouched.
bool ScriptedEncoderSession::ConvertCapturedFrame(const CapturedFrame&, Nv12Frame&) { return false; }

// Takes just the size from the frame and passes no pixels on. The lock is left to EncodeNv12,
// which takes it itself.
bool ScriptedEncoderSession::EncodeGpuFrame(std::shared_ptr<IGpuVideoFrame> frame, H264EncodedFrame& out) {
    if (!frame) return false;
    return EncodeNv12({}, frame->Width(), frame->Height(), frame->Width(), out);
}

bool ScriptedEncoderSession::EncodeNv12(std::span<const std::uint8_t>, std::uint32_t pictureWidth,
                                        std::uint32_t pictureHeight, std::uint32_t, H264EncodedFrame& out) {
    std::lock_guard lock(mutex);
    // A failure returns before nextIsKey_ is cleared, so a pending key frame request survives
    // until an encode succeeds.
    if (!started || failEncodes) {
        lastError_ = "scripted encode failure";
        return false;
    }
    // Counted before the low byte goes into the access unit as a marker: the first picture carries
    // 1, the 255th 255 and the 256th 0. A test can thus tell neighbouring pictures apart.
    ++encodes;
    out.keyFrame = nextIsKey_;
    nextIsKey_ = false;
    out.width = static_cast<std::int32_t>(pictureWidth);
    out.height = static_cast<std::int32_t>(pictureHeight);
    // One access unit: an IDR (type 5) or non-IDR (type 1) slice NAL after a 4-byte start code.
    out.data = {0, 0, 0, 1, static_cast<std::uint8_t>(out.keyFrame ? 0x65 : 0x41),
                static_cast<std::uint8_t>(encodes & 0xFF)};
    return true;
}

bool ScriptedEncoderSession::IsStarted() {
    std::lock_guard lock(mutex);
    return started;
}

std::string ScriptedEncoderSession::EncoderName() { return name; }

std::string ScriptedEncoderSession::LastError() {
    std::lock_guard lock(mutex);
    return lastError_;
}

void ScriptedDecoderSession::SetRendererDevice(std::shared_ptr<IGpuVideoDevice> newDevice) {
    std::lock_guard lock(mutex);
    rendererDevice = std::move(newDevice);
}

void ScriptedDecoderSession::SetNegotiatedFormat(const VideoStreamConfiguration&, bool) {}

// Records the call, waits while the session is held, then takes the next scripted result and
// applies the overrides. A result other than Decoded returns false with `out` untouched; success
// fills `out` with a plain grey picture of the requested size.
bool ScriptedDecoderSession::Decode(std::span<const std::uint8_t> accessUnit, const ReceivedPicture&,
                                    std::uint32_t width, std::uint32_t height, ShareScreenCodec codec,
                                    Nv12Frame& out, std::uint64_t receivedAt) {
    std::unique_lock lock(mutex);
    // Recorded before the wait, so Calls shows a held call and also those that fail later.
    calls_.push_back({width, height, codec, {accessUnit.begin(), accessUnit.end()}});
    inside_ = true;
    changed_.notify_all();
    // The wait gives up the mutex, so other methods can run while a call is held. It has no
    // time-out: after Hold, a test must call Release or the decoding thread stays here. Without a
    // hold it returns at once and keeps the mutex, so waiters don't see inside_ set.
    changed_.wait(lock, [this] { return !hold_; });
    inside_ = false;
    Result result;
    // One scripted result is used per call, in order. With none left, the default-built Result
    // goes through the checks below.
    if (!results_.empty()) {
        result = std::move(results_.front());
        results_.pop_front();
    }
    // Replaces a success alone, so a scripted failure keeps its own outcome and text. The scripted
    // entry is used up either way.
    if (failDecodes && result.outcome == DecodeOutcome::Decoded) {
        result = {DecodeOutcome::Failed, "scripted decode failure"};
    }
    // An empty access unit can't give a picture, so even a scripted success becomes NoOutputYet.
    if (result.outcome == DecodeOutcome::Decoded && accessUnit.empty()) {
        result = {DecodeOutcome::NoOutputYet, "decoder produced no output"};
    }
    if (result.outcome != DecodeOutcome::Decoded) {
        lastError_ = result.text;
        lastOutcome_ = result.outcome;
        changed_.notify_all();
        return false;
    }
    lastError_.clear();
    lastOutcome_ = DecodeOutcome::Decoded;
    started = true;
    ++decodes;
    out = Nv12Frame{};
    out.width = static_cast<std::int32_t>(width);
    out.height = static_cast<std::int32_t>(height);
    out.stride = static_cast<std::int32_t>(width);
    // NV12 holds a full-size luma plane and half as many chroma bytes: 1280x720 needs 921600 * 3 /
    // 2 = 1382400. The cast comes first so the product is computed in size_t. 0x80 throughout is
    // mid grey.
    out.bytes.assign(static_cast<std::size_t>(width) * height * 3 / 2, 0x80);
    out.receivedAt = receivedAt;
    changed_.notify_all();
    return true;
}

void ScriptedDecoderSession::ScriptResults(std::vector<Result> results) {
    std::lock_guard lock(mutex);
    // Added behind results still waiting, so a script can be given in parts.
    for (Result& result : results) results_.push_back(std::move(result));
}

void ScriptedDecoderSession::Hold() {
    std::lock_guard lock(mutex);
    hold_ = true;
}

// True once a call is parked inside Decode. Call Hold first, since a call that isn't held passes
// without being seen here.
bool ScriptedDecoderSession::WaitHeld(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed_.wait_for(lock, timeout, [this] { return inside_; });
}

void ScriptedDecoderSession::Release() {
    std::lock_guard lock(mutex);
    hold_ = false;
    changed_.notify_all();
}

// The inside_ check keeps a held call from satisfying the wait. Decode keeps the mutex from its
// wake-up until it returns, so once this is true the outcome and error text of the last recorded
// call are set.
bool ScriptedDecoderSession::WaitCalls(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count && !inside_; });
}

std::vector<DecodeCall> ScriptedDecoderSession::Calls() {
    std::lock_guard lock(mutex);
    return calls_;
}

// Counts every call, even on a session that isn't started. It does not let a held Decode go; that
// takes Release.
void ScriptedDecoderSession::Stop() {
    std::lock_guard lock(mutex);
    started = false;
    ++stops;
}

bool ScriptedDecoderSession::IsStarted() {
    std::lock_guard lock(mutex);
    return started;
}

std::string ScriptedDecoderSession::LastError() {
    std::lock_guard lock(mutex);
    return lastError_;
}

DecodeOutcome ScriptedDecoderSession::LastOutcome() {
    std::lock_guard lock(mutex);
    return lastOutcome_;
}

bool HeadlessRenderWindow::Start(std::uint32_t, std::uint32_t, const std::wstring&) {
    // Runs before the mutex is taken, so the hook may call this window's methods or block without
    // shutting out other threads.
    if (starting) starting();
    std::lock_guard lock(mutex);
    ++starts;
    open = startResult;
    // Made at the first successful start and kept over Stop, so a reopened window hands out the
    // same device.
    if (open && !device_) device_ = MakeCpuMemoryDevice();
    return startResult;
}

void HeadlessRenderWindow::Stop() {
    // Runs outside the mutex, as in Start, and while the window still counts as open.
    if (stopping) stopping();
    std::lock_guard lock(mutex);
    ++stops;
    open = false;
}

bool HeadlessRenderWindow::IsOpen() {
    std::lock_guard lock(mutex);
    return open;
}

std::shared_ptr<IGpuVideoDevice> HeadlessRenderWindow::GpuDevice() {
    std::lock_guard lock(mutex);
    // The device outlives a close, but callers see it just while the window is open.
    return open ? device_ : nullptr;
}

void HeadlessRenderWindow::SetFrameSizeCallback(std::function<bool(std::uint32_t, std::uint32_t)> callback) {
    std::lock_guard lock(mutex);
    frameSize_ = std::move(callback);
}

// This and the two methods below turn their input into a QueuedPicture and leave the locking,
// storing and waking to Push.
void HeadlessRenderWindow::QueueNv12Frame(std::vector<std::uint8_t> bytes, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t stride) {
    QueuedPicture picture;
    picture.width = width;
    picture.height = height;
    picture.stride = stride;
    picture.bytes = std::move(bytes);
    Push(std::move(picture));
}

void HeadlessRenderWindow::QueueBgraFrame(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                          std::uint32_t height) {
    QueuedPicture picture;
    picture.width = width;
    picture.height = height;
    picture.bgra = true;
    // BGRA rows are taken as tightly packed at four bytes per pixel: width 1920 gives a stride of
    // 7680.
    picture.stride = width * 4;
    picture.bytes.assign(pixels.begin(), pixels.end());
    Push(std::move(picture));
}

void HeadlessRenderWindow::QueueGpuFrame(std::shared_ptr<IGpuVideoFrame> frame) {
    // A null frame is dropped and so does not count towards WaitPictures.
    if (!frame) return;
    QueuedPicture picture;
    picture.width = frame->Width();
    picture.height = frame->Height();
    picture.gpu = true;
    // Moved last, because the size is read through the same pointer above.
    picture.gpuFrame = std::move(frame);
    Push(std::move(picture));
}

// Stores the picture whether or not the window is open, then wakes WaitPictures.
void HeadlessRenderWindow::Push(QueuedPicture picture) {
    std::lock_guard lock(mutex);
    pictures.push_back(std::move(picture));
    changed_.notify_all();
}

bool HeadlessRenderWindow::WaitPictures(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // The queue methods add and do not remove, so a second wait must pass the running total, not
    // the number of new pictures.
    return changed_.wait_for(lock, timeout, [&] { return pictures.size() >= count; });
}

void HeadlessRenderWindow::SetCursorState(const ShareScreenCursorState& state) {
    std::lock_guard lock(mutex);
    cursorStates.push_back(state);
}

void HeadlessRenderWindow::SetCursorImage(ShareScreenCursorImage image) {
    std::lock_guard lock(mutex);
    cursorImages.push_back(std::move(image));
}

void HeadlessRenderWindow::SetVideoInfo(int codec, bool hardware, std::string chroma, std::uint64_t captureTimeUs,
                                        bool clockOffsetValid, std::int64_t clockOffsetUs,
                                        std::uint64_t receiveTimeUs, std::wstring protocol, std::wstring network,
                                        std::uint64_t keyFrameBytes) {
    std::lock_guard lock(mutex);
    videoInfos.push_back({codec, hardware, std::move(chroma), captureTimeUs, clockOffsetValid, clockOffsetUs,
                          receiveTimeUs, std::move(protocol), std::move(network), keyFrameBytes});
}

void HeadlessRenderWindow::SetVideoInfoVisible(bool visible) {
    std::lock_guard lock(mutex);
    videoInfoVisible = visible;
}

void HeadlessRenderWindow::SetStatusText(const std::wstring& text) {
    std::lock_guard lock(mutex);
    statusTexts.push_back(text);
}

// Unlike Stop, this neither runs the stopping hook nor adds to stops, so a test can tell the
// user's close from the engine's.
void HeadlessRenderWindow::CloseByUser() {
    std::lock_guard lock(mutex);
    open = false;
}

bool HeadlessRenderWindow::ReportFrameSize(std::uint32_t width, std::uint32_t height) {
    std::function<bool(std::uint32_t, std::uint32_t)> callback;
    {
        std::lock_guard lock(mutex);
        // Copied under the mutex and called after it is released, so the callback can use this
        // window without a deadlock. With no callback set the result is false.
        callback = frameSize_;
    }
    return callback && callback(width, height);
}

void RecordingKeepAwake::SetActive(bool active) {
    std::lock_guard lock(mutex_);
    // A repeat of the current state leaves no entry: true, true, false is kept as true, false when
    // starting from inactive.
    if (active == active_) return;
    active_ = active;
    history_.push_back(active);
}

bool RecordingKeepAwake::Active() {
    std::lock_guard lock(mutex_);
    return active_;
}

std::vector<bool> RecordingKeepAwake::History() {
    std::lock_guard lock(mutex_);
    return history_;
}

// Every display made by one FakeEngineComponents shares the log, where attaches counts calls and
// attached counts the displays attached now.
bool FakeVirtualDisplay::Attach(std::uint32_t, std::uint32_t, std::uint32_t) {
    std::lock_guard lock(log_->mutex);
    ++log_->attaches;
    // The display's old share is taken back first, so attaching twice counts once, and a refused
    // second attach leaves it detached.
    if (attached_) --log_->attached;
    attached_ = log_->attachResult;
    if (attached_) ++log_->attached;
    return attached_;
}

void FakeVirtualDisplay::Detach() {
    std::lock_guard lock(log_->mutex);
    ++log_->detaches;
    // Lowered just for a display that was attached, so a repeated Detach raises detaches but can't
    // push the count below the real number.
    if (attached_) --log_->attached;
    attached_ = false;
}

bool FakeVirtualDisplay::Gone() {
    std::lock_guard lock(log_->mutex);
    ++log_->goneChecks;
    // The log's gone flag affects attached displays alone; the check is counted whatever the
    // answer.
    return attached_ && log_->gone;
}

std::wstring FakeVirtualDisplay::DeviceName() const { return attached_ ? L"VIRTUAL-1" : L""; }

std::string FakeVirtualDisplay::LastError() const { return attached_ ? "" : "fake attach refused"; }

FakeEngineComponents::FakeEngineComponents()
    : encodeFormats{Format(ShareScreenCodec::H264, "420", true)},
      decodeFormats{Format(ShareScreenCodec::H264, "420", false)},
      capture_(std::make_unique<FakeCapture>()),
      encoder_(std::make_unique<ScriptedEncoderSession>()),
      decoder_(std::make_unique<ScriptedDecoderSession>()),
      window_(std::make_unique<HeadlessRenderWindow>()),
      keepAwake_(std::make_unique<RecordingKeepAwake>()) {
    // The parts exist before the engine asks for them, so a test can script them early. These
    // plain pointers still work after a Create method has handed ownership away, but just as long
    // as the new owner keeps the part.
    capture = capture_.get();
    encoder = encoder_.get();
    decoder = decoder_.get();
    window = window_.get();
    keepAwake = keepAwake_.get();
}

// Switches capture, encoder and primary display size to one production set. Call it before the
// engine creates those parts, since parts already handed out stay as they are.
void FakeEngineComponents::UseProductionSender() { production_ = MakeProductionEngineComponents(); }

std::unique_ptr<IEngineCapture> FakeEngineComponents::CreateCapture() {
    if (production_) return production_->CreateCapture();
    // Ownership moves out, so a second call returns null; the same holds for the other in-memory
    // parts below.
    return std::move(capture_);
}
std::unique_ptr<IEngineEncoderSession> FakeEngineComponents::CreateEncoderSession() {
    if (production_) return production_->CreateEncoderSession();
    return std::move(encoder_);
}
std::unique_ptr<IEngineDecoderSession> FakeEngineComponents::CreateDecoderSession() {
    // The decoder has a switch of its own, so real encoding can be paired with scripted decoding
    // and the other way round.
    if (productionDecoder_) return MakeProductionEngineComponents()->CreateDecoderSession();
    return std::move(decoder_);
}
std::unique_ptr<IEngineRenderWindow> FakeEngineComponents::CreateRenderWindow() { return std::move(window_); }
std::unique_ptr<IEngineKeepAwake> FakeEngineComponents::CreateKeepAwake() { return std::move(keepAwake_); }

std::unique_ptr<IVirtualDisplay> FakeEngineComponents::CreateVirtualDisplay() {
    {
        std::lock_guard lock(virtualDisplays->mutex);
        ++virtualDisplays->created;
    }
    // Unlike the parts above, a display is built anew for each call, and all of them report to the
    // same log.
    return std::make_unique<FakeVirtualDisplay>(virtualDisplays);
}

PrimaryDisplaySizeValue FakeEngineComponents::PrimaryDisplaySize() {
    return production_ ? production_->PrimaryDisplaySize() : primarySize;
}

VideoCapabilities FakeEngineComponents::BuildVideoCapabilities(VideoCapabilityDirection direction,
                                                               VideoNegotiationOperation operation,
                                                               std::uint32_t pixelWidth, std::uint32_t pixelHeight,
                                                               std::uint32_t logicalWidth, std::uint32_t logicalHeight,
                                                               float backingScale, std::uint32_t requestId,
                                                               bool webrtcRtpV2, std::stop_token stop) {
    VideoCapabilities capabilities = MakeCapabilityRecord(direction, operation, pixelWidth, pixelHeight, logicalWidth,
                                                          logicalHeight, backingScale, requestId, webrtcRtpV2);
    // The record is built in the usual way and its formats are then replaced by the lists the test
    // can set.
    capabilities.formats = direction == VideoCapabilityDirection::Encode ? encodeFormats : decodeFormats;
    // The hooks run before the stop check below, so a hook that requests a stop makes this same
    // call return no formats.
    if (direction == VideoCapabilityDirection::Encode && onEncodeCapabilities) onEncodeCapabilities();
    if (direction == VideoCapabilityDirection::Decode && onDecodeCapabilities) onDecodeCapabilities();
    // As the production probes: a stopped probe has nothing to offer.
    if (stop.stop_requested()) capabilities.formats.clear();
    return capabilities;
}

void FakeEngineComponents::EnsureReceiverCapabilityCache(std::stop_token) {
    {
        std::lock_guard lock(warmupMutex);
        warmups.push_back("decode");
    }
    // Keeps the kernel's id of the calling thread for WaitForStartupProbeThreadEnd. It is stored
    // before the counter goes up, so a test that has seen the warm-up counted finds the id set.
    startupProbeTask_ = static_cast<int>(::gettid());
    ++capabilityCacheWarmups;
}

void FakeEngineComponents::WarmSenderCapabilityCache(std::uint32_t width, std::uint32_t height, std::stop_token) {
    std::lock_guard lock(warmupMutex);
    warmups.push_back("encode " + std::to_string(width) + "x" + std::to_string(height));
}

bool FakeEngineComponents::WaitForStartupProbeThreadEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto gone = [this] {
        const int task = startupProbeTask_.load();
        // Linux lists each live thread of the process under /proc/self/task, so a missing entry
        // means the thread has ended. An id of 0 means no warm-up has run yet, which counts as not
        // ended.
        return task != 0 && !std::filesystem::exists("/proc/self/task/" + std::to_string(task));
    };
    // The state is checked before the deadline, so a thread that has already ended gives true even
    // with a zero time-out.
    while (!gone()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> FakeEngineComponents::Warmups() {
    std::lock_guard lock(warmupMutex);
    return warmups;
}

VideoFormatCapability FakeEngineComponents::Format(ShareScreenCodec codec, const std::string& chroma, bool encode) {
    VideoFormatCapability format;
    // The id names every codec but H265 as h264, while the codec field keeps the real value. H264
    // with 420 for encoding gives test-encode-h264-420.
    const std::string codecText = codec == ShareScreenCodec::H265 ? "h265" : "h264";
    format.capabilityId = std::string(encode ? "test-encode-" : "test-decode-") + codecText + "-" + chroma;
    format.codec = codec;
    format.chroma = chroma;
    format.verification = "bitstream-and-I-P-frames";
    format.maxWidth = 3840;
    format.maxHeight = 2160;
    format.maxFps = 60;
    // The product is 497664000, exactly the three limits above together, so it rules out nothing
    // they allow. The ull suffix makes it a 64-bit calculation.
    format.maxPixelsPerSecond = 3840ull * 2160 * 60;
    return format;
}

}  // namespace TestSupport
