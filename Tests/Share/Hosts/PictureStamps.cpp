// SharePeer's picture stamps: engine components that note when each picture passes a stage.
#include "PictureStamps.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "Protocol/Timing/FrameMarker.h"
#include "Clock/EngineClock.h"

namespace Share::Test {

// Wraps a share's production engine components and RTP sessions so that a report callback hears
// when each marked picture is sent, delivered, handed to the window and presented. The wrappers
// pass every call through, and a few of them also stamp the picture with a stage name, its marker
// and the current time. The marker is read from the picture's bytes in the RTP session and is the
// capture time at the window, so it ties one picture's stages together. Everything made from one
// PictureStamps shares a single core, which holds the on/off switch and the callback and outlives
// PictureStamps while a wrapper still uses it.
struct PictureStamps::Core {
    // Off at first: pictures that pass before it is switched on are not reported later.
    std::atomic<bool> enabled{false};
    // Set once, before any wrapper can exist, and only read afterwards, so it needs no lock.
    Report report;

    // Runs the report on the calling thread without a lock, so a slow report delays the picture's
    // own path, and stages on different threads may report at the same time.
    void Stamp(const char* stage, std::uint64_t marker) {
        // Marker 0 stands for a picture without a marker, which could not be matched to its other
        // stages.
        if (marker == 0 || !enabled.load()) return;
        // The steady clock keeps the differences between stages right when the wall clock is
        // changed.
        report(stage, marker, ShareScreen::MicrosecondsSinceEpoch(std::chrono::steady_clock::now()));
    }
};

namespace {

using namespace ShareScreen;

// Render window that stamps "handed" as a picture is queued. The queue calls carry no marker, so
// it is remembered from the SetVideoInfo call that comes before them.
class WatchedWindow final : public IEngineRenderWindow {
public:
    WatchedWindow(std::unique_ptr<IEngineRenderWindow> window, std::shared_ptr<PictureStamps::Core> core)
        : window_(std::move(window)), core_(std::move(core)) {}

    bool Start(std::uint32_t width, std::uint32_t height, const std::wstring& title) override {
        return window_->Start(width, height, title);
    }
    void Stop() override { window_->Stop(); }
    bool IsOpen() override { return window_->IsOpen(); }
    std::shared_ptr<IGpuVideoDevice> GpuDevice() override { return window_->GpuDevice(); }
    void SetFrameSizeCallback(std::function<bool(std::uint32_t, std::uint32_t)> callback) override {
        window_->SetFrameSizeCallback(std::move(callback));
    }
    void QueueNv12Frame(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                        std::uint32_t stride) override {
        // Stamped before forwarding, so that the window's own work on the picture counts towards
        // the time after "handed".
        Handed();
        window_->QueueNv12Frame(std::move(bytes), width, height, stride);
    }
    void QueueBgraFrame(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height) override {
        Handed();
        window_->QueueBgraFrame(pixels, width, height);
    }
    void QueueGpuFrame(std::shared_ptr<IGpuVideoFrame> frame) override {
        Handed();
        window_->QueueGpuFrame(std::move(frame));
    }
    void SetCursorState(const ShareScreenCursorState& state) override { window_->SetCursorState(state); }
    void SetCursorImage(ShareScreenCursorImage image) override { window_->SetCursorImage(std::move(image)); }
    // The engine sets a picture's record just before it queues the picture.
    void SetVideoInfo(int codec, bool hardware, std::string chroma, std::uint64_t captureTimeUs, bool clockOffsetValid,
                      std::int64_t clockOffsetUs, std::uint64_t receiveTimeUs, std::wstring protocol,
                      std::wstring network, std::uint64_t keyFrameBytes) override {
        // Kept for the next queue call, whichever of the three formats it uses. A second record
        // before a picture is queued replaces the first.
        marker_.store(captureTimeUs);
        window_->SetVideoInfo(codec, hardware, std::move(chroma), captureTimeUs, clockOffsetValid, clockOffsetUs,
                              receiveTimeUs, std::move(protocol), std::move(network), keyFrameBytes);
    }
    void SetVideoInfoVisible(bool visible) override { window_->SetVideoInfoVisible(visible); }
    void SetStatusText(const std::wstring& text) override { window_->SetStatusText(text); }

private:
    // Taking the marker and leaving 0 lets one record stamp one picture: after a record with
    // capture time 5000000, the first queue call reports 5000000 and a second one without a new
    // record finds 0 and reports nothing. The marker is taken even while stamping is off, so an
    // old one cannot be reported after it is switched on.
    void Handed() { core_->Stamp("handed", marker_.exchange(0)); }

    std::unique_ptr<IEngineRenderWindow> window_;
    std::shared_ptr<PictureStamps::Core> core_;
    // Atomic, so a record and a queue call may come from different threads; 0 when no record is
    // waiting.
    std::atomic<std::uint64_t> marker_{0};
};

// Production components in which only the render window is wrapped; the "presented" stage comes
// from an observer handed to the production set when it is built.
class WatchedComponents final : public IEngineComponents {
public:
    // The core is copied into core_ rather than moved, because core_ is initialized first and
    // Observers still needs the parameter after that.
    explicit WatchedComponents(std::shared_ptr<PictureStamps::Core> core)
        : core_(core), production_(MakeProductionEngineComponents(Observers(core))) {}

    std::unique_ptr<IEngineCapture> CreateCapture() override { return production_->CreateCapture(); }
    std::unique_ptr<IEngineEncoderSession> CreateEncoderSession() override {
        return production_->CreateEncoderSession();
    }
    std::unique_ptr<IEngineDecoderSession> CreateDecoderSession() override {
        return production_->CreateDecoderSession();
    }
    std::unique_ptr<IEngineRenderWindow> CreateRenderWindow() override {
        return std::make_unique<WatchedWindow>(production_->CreateRenderWindow(), core_);
    }
    std::unique_ptr<IEngineKeepAwake> CreateKeepAwake() override { return production_->CreateKeepAwake(); }
    std::unique_ptr<IVirtualDisplay> CreateVirtualDisplay() override { return production_->CreateVirtualDisplay(); }
    PrimaryDisplaySizeValue PrimaryDisplaySize() override { return production_->PrimaryDisplaySize(); }
    VideoCapabilities BuildVideoCapabilities(VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                             std::uint32_t pixelWidth, std::uint32_t pixelHeight,
                                             std::uint32_t logicalWidth, std::uint32_t logicalHeight,
                                             float backingScale, std::uint32_t requestId, bool webrtcRtpV2,
                                             std::stop_token stop) override {
        return production_->BuildVideoCapabilities(direction, operation, pixelWidth, pixelHeight, logicalWidth,
                                                   logicalHeight, backingScale, requestId, webrtcRtpV2,
                                                   std::move(stop));
    }
    void EnsureReceiverCapabilityCache(std::stop_token stop) override {
        production_->EnsureReceiverCapabilityCache(std::move(stop));
    }
    void WarmSenderCapabilityCache(std::uint32_t width, std::uint32_t height, std::stop_token stop) override {
        production_->WarmSenderCapabilityCache(width, height, std::move(stop));
    }

private:
    // Static because it runs while the members are still being initialized.
    static ProductionEngineObservers Observers(const std::shared_ptr<PictureStamps::Core>& core) {
        ProductionEngineObservers observers;
        // Holds the core itself and not this object, so the callback stays valid however long the
        // production components keep it.
        observers.presented = [core](std::uint64_t captureTimeUs) { core->Stamp("presented", captureTimeUs); };
#if defined(__SANITIZE_ADDRESS__)
        // Instrumented, a first OpenGL context on a loaded machine takes longer than the
        // window's 3 s, and the receiver would refuse the share.
        observers.windowStartWait = std::chrono::seconds(30);
#endif
        return observers;
    }

    std::shared_ptr<PictureStamps::Core> core_;
    std::shared_ptr<IEngineComponents> production_;
};

// RTP session that stamps both directions: "sent" for pictures going out, "delivered" for pictures
// coming in.
class WatchedSession final : public RtpV2Session {
public:
    WatchedSession(std::shared_ptr<RtpV2Session> session, ShareScreenCodec codec,
                   std::shared_ptr<PictureStamps::Core> core)
        : session_(std::move(session)), codec_(codec), core_(std::move(core)) {}

    bool IsInitialized() const override { return session_->IsInitialized(); }
    void SetFrameCallback(FrameCallback callback) override {
        // Captures copies of the core and codec instead of this, so the callback does not depend
        // on the wrapper's lifetime.
        session_->SetFrameCallback([callback = std::move(callback), core = core_, codec = codec_](
                                       const std::vector<std::uint8_t>& picture, bool randomAccess) {
            // Stamped before the receiver's callback runs, so the time that callback takes is not
            // counted in "delivered".
            core->Stamp("delivered", ReadFrameMarker(codec, picture.data(), picture.size()));
            // With an empty callback the pictures are still stamped, then dropped.
            if (callback) callback(picture, randomAccess);
        });
    }
    void SetWireMessageCallback(WireMessageCallback callback) override {
        session_->SetWireMessageCallback(std::move(callback));
    }
    void SetKeyFrameRequestCallback(KeyFrameRequestCallback callback) override {
        session_->SetKeyFrameRequestCallback(std::move(callback));
    }
    void SetClosedCallback(ClosedCallback callback) override { session_->SetClosedCallback(std::move(callback)); }
    std::string CreateOffer() override { return session_->CreateOffer(); }
    std::string CreateAnswer(const std::string& offer) override { return session_->CreateAnswer(offer); }
    bool ApplyAnswer(const std::string& answer) override { return session_->ApplyAnswer(answer); }
    bool WaitConnected() override { return session_->WaitConnected(); }
    void MarkPeerReady() override { session_->MarkPeerReady(); }
    bool SendVideo(const std::vector<std::uint8_t>& framedPicture) override {
        const bool sent = session_->SendVideo(framedPicture);
        // Only a picture the session took is stamped, with the time SendVideo returned, so any
        // time spent inside the call lies before "sent".
        if (sent) core_->Stamp("sent", ReadFrameMarker(codec_, framedPicture.data(), framedPicture.size()));
        return sent;
    }
    bool SendWireMessage(std::uint32_t type, const std::vector<std::uint8_t>& payload, bool droppable) override {
        return session_->SendWireMessage(type, payload, droppable);
    }
    void RequestKeyFrame() override { session_->RequestKeyFrame(); }
    void Close() override { session_->Close(); }

private:
    std::shared_ptr<RtpV2Session> session_;
    // Fixed for the session's life; the marker is read from the picture according to this codec.
    const ShareScreenCodec codec_;
    std::shared_ptr<PictureStamps::Core> core_;
};

}  // namespace

PictureStamps::PictureStamps(Report report) : core_(std::make_shared<Core>()) { core_->report = std::move(report); }

// Also takes effect at once on components and sessions already made, since they read the same
// switch.
void PictureStamps::SetEnabled(bool enabled) { core_->enabled.store(enabled); }

std::shared_ptr<IEngineComponents> PictureStamps::Components() { return std::make_shared<WatchedComponents>(core_); }

RtpV2SessionFactory PictureStamps::RtpSessions() {
    // The factory owns its share of the core, so it may be used after this object is gone.
    return [core = core_, make = MakeShareScreenRtpSessionFactory()](
               const RtpV2SessionSettings& settings) -> std::shared_ptr<RtpV2Session> {
        auto session = make(settings);
        // A failed creation stays null for the caller, instead of becoming a wrapper around
        // nothing.
        if (!session) return nullptr;
        return std::make_shared<WatchedSession>(std::move(session), settings.codec, core);
    };
}

}  // namespace Share::Test
