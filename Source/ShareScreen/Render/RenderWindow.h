#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Render/Backend.h"
#include "FrameSizeDebounce.h"
#include "ShareScreen/Picture/GpuVideoFrame.h"
#include "VideoInfo.h"
#include "Protocol/Wire/CursorMessages.h"

namespace ShareScreen {

struct RenderWindowOptions {
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Empty: the SDL backend.
    std::unique_ptr<Platform::Render::Backend> backend;
    // Empty: the steady clock. Drives the size debounce and the present statistics.
    Clock clock;
    // How long Start waits for the window.
    std::chrono::milliseconds startWait{3000};
    // The video information panel's fixed-pitch font and the status text's font.
    std::string panelFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    std::string statusFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    // Called on the render thread once per picture, after its first Present returned, with
    // the capture time its video information carries (0 when none). For measurements.
    std::function<void(std::uint64_t captureTimeUs)> presented;
};

// The receiver's full-screen window over the primary display, owned by its own render
// thread: the thread alone talks to the window system and draws; every public operation
// may be called from any thread and holds `mutex` only to copy or set members.
class RenderWindow {
public:
    explicit RenderWindow(RenderWindowOptions options = {});
    ~RenderWindow();
    RenderWindow(const RenderWindow&) = delete;
    RenderWindow& operator=(const RenderWindow&) = delete;

    bool Start(std::uint32_t width, std::uint32_t height, const std::wstring& title);
    void Stop();
    bool IsOpen();
    std::shared_ptr<IGpuVideoDevice> GpuDevice();
    void SetFrameSizeCallback(std::function<bool(std::uint32_t, std::uint32_t)> callback);

    // BGRA rows of width × 4 bytes; input shorter than the picture is dropped.
    void QueueBgraFrame(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height);
    void QueueNv12Frame(std::vector<std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                        std::uint32_t stride);
    void QueueNv12Frame(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height,
                        std::uint32_t stride);
    void QueueGpuFrame(std::shared_ptr<IGpuVideoFrame> frame);

    // The sender's pointer, drawn over the presented picture.
    void SetCursorState(const ShareScreenCursorState& state);
    // Decodes on the caller's thread; kept only when newer than the kept picture.
    void SetCursorImage(ShareScreenCursorImage image);

    // The record the next queued picture carries to the information panel.
    void SetVideoInfo(int codec, bool hardware, std::string chroma, std::uint64_t captureTimeUs,
                      bool clockOffsetValid, std::int64_t clockOffsetUs, std::uint64_t receiveTimeUs,
                      std::wstring protocol, std::wstring network, std::uint64_t keyFrameBytes);
    void SetVideoInfoVisible(bool visible);
    // Painted centred while no picture can be presented.
    void SetStatusText(const std::wstring& text);

    struct D3DResources;

private:
    enum FrameKind : std::uint32_t { kNoFrame = 0, kBgraFrame = 1, kNv12Frame = 2, kGpuFrame = 3 };
    using TimePoint = std::chrono::steady_clock::time_point;

    void ThreadBody(std::uint64_t run, std::uint32_t width, std::uint32_t height, std::string title);
    void EndRun(bool windowWasOpen);
    void RunMessageLoop(std::uint64_t run);
    void HandleEvent(const Platform::Render::Event& event, std::uint64_t run);
    void Close(const char* reason);
    void HandleDestroy();
    void OnFrameSizeTimer();
    void ArmFrameSizeDebounce();
    void HidePointer();
    void RestorePointer();
    void RequestPresent();
    void PostClose();
    void TakeFrame(std::uint32_t kind, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                   std::shared_ptr<const std::vector<std::uint8_t>> bytes, std::shared_ptr<IGpuVideoFrame> gpu);

    bool InitializeD3D();
    void ShutdownD3D();
    void ResizeSwapChain();
    bool PresentFrame();
    void PaintStatus();
    bool DrawCursor(int clientWidth, int clientHeight, std::uint32_t width, std::uint32_t height);
    void UpdateVideoInfoWindow(std::uint64_t sequence, std::uint32_t width, std::uint32_t height,
                               const VideoInfo* record);
    void DrawVideoInfoPanel();
    void DrawStatusText(const std::wstring& text, int clientWidth, int clientHeight);
    unsigned WindowDpi();
    std::unique_ptr<Platform::Render::Font> OpenOverlayFont(const std::string& path, int pixelHeight,
                                                            bool& missingLogged);

    TimePoint Now() const { return mClock(); }

    std::mutex mutex;
    std::condition_variable stateChanged;
    std::uint64_t window = 0;  // the window system's id of the open window (L)
    std::thread thread;
    std::shared_ptr<const std::vector<std::uint8_t>> frameBytes;  // L
    std::shared_ptr<IGpuVideoFrame> gpuFrame;                     // L
    std::shared_ptr<IGpuVideoDevice> gpuDevice;                   // L
    std::wstring statusText;                                      // L
    std::unique_ptr<D3DResources> resources;                      // R
    std::function<bool(std::uint32_t, std::uint32_t)> frameSizeCallback;  // L
    std::uint32_t frameKind = kNoFrame;                                   // L
    std::uint32_t frameWidth = 0;                                         // L
    std::uint32_t frameHeight = 0;                                        // L
    std::uint32_t frameStride = 0;                                        // L
    std::uint64_t queuedFrameCount = 0;                                   // L
    std::uint64_t frameSequence = 0;                                      // L
    std::uint64_t statusPaintCount = 0;                                   // L
    std::uint64_t presentedFrameCount = 0;                                // R
    ShareScreenCursorState cursorState;                                   // L
    std::shared_ptr<const std::vector<std::uint8_t>> cursorPixels;        // L: premultiplied BGRA
    std::uint32_t cursorPixelWidth = 0;                                   // L
    std::uint32_t cursorPixelHeight = 0;                                  // L
    float cursorLogicalWidth = 0;                                         // L: at 96 DPI
    float cursorLogicalHeight = 0;                                        // L
    float cursorHotspotX = 0;                                             // L
    float cursorHotspotY = 0;                                             // L
    std::uint32_t cursorRevision = 0;                                     // L: 0 none
    VideoInfo pendingVideoInfo;                                           // L
    VideoInfo frameVideoInfo;                                             // L: of the queued picture
    bool videoInfoVisible = false;                                        // L
    bool videoInfoReset = false;                                          // L
    VideoInfoTextCache videoInfoText;                                     // R
    FrameSizeDebounce frameSizeDebounce;                                  // R
    std::int32_t cursorHideCalls = 0;                                     // R
    bool cursorHidden = false;                                            // R
    bool presentPending = false;                                          // L
    bool running = false;                                                 // L
    // Numbers each run; messages posted for an earlier run are ignored (L).
    std::uint64_t runNumber = 0;

    std::unique_ptr<Platform::Render::Backend> mBackend;
    RenderWindowOptions::Clock mClock;
    std::chrono::milliseconds mStartWait;
    std::string mPanelFontPath;
    std::string mStatusFontPath;
    std::function<void(std::uint64_t)> mPresented;
    std::uint64_t mObservedSequence = 0;  // R: the last picture reported to mPresented
    bool mDestroyed = false;  // R: the window was closed in this run's loop
};

}  // namespace ShareScreen
