#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/Render/Backend.h"
#include "Platform/Render/GlDevices.h"
#include "Platform/Render/PresentCounters.h"

union SDL_Event;
struct SDL_Window;
struct SDL_Renderer;

namespace Platform::Render {

class ShmRenderer;

struct SdlBackendOptions {
    // The renderer driver taken as the hardware one; "software" stands for the fall-back.
    std::string acceleratedDriver = "opengl";
    // How pictures reach the window:
    // - Automatic: SDL's renderer where GL runs on a real GPU; the X server's shared memory
    //   (MIT-SHM) where GL is a software rasterizer or no accelerated renderer opens;
    // - Sdl: always SDL's renderer;
    // - SharedMemory: MIT-SHM wherever the server offers it.
    enum class Presentation { Automatic, Sdl, SharedMemory };
    Presentation presentation = Presentation::Automatic;
    // Receives the line saying which way pictures reach the window and why; the program hands in
    // its logger.
    std::function<void(const std::string&)> log;
};

// The backend on SDL2 (X11). SDL video is initialised per run on the render thread, so
// every run is self-contained; PushUserEvent is the only call made from other threads.
class SdlBackend final : public Backend {
public:
    // Automatic presentation opens shared memory without first making a GL context (which
    // on a software rasterizer costs a second or more) where `glDevices` show no GPU.
    explicit SdlBackend(SdlBackendOptions options = {}, GlDeviceNodes glDevices = {});
    ~SdlBackend() override;
    SdlBackend(const SdlBackend&) = delete;
    SdlBackend& operator=(const SdlBackend&) = delete;

    bool PushUserEvent(UserEvent event, std::uint64_t run) override;
    bool Initialize() override;
    void Shutdown() override;
    std::string LastError() const override { return mLastError; }

    std::optional<Rect> PrimaryDisplayBounds() override;
    bool CreateWindow(const std::string& title, const Rect& bounds) override;
    void DestroyWindow() override;
    void ShowWindow(const Rect& bounds) override;
    ForegroundFlags BringToForeground() override;
    bool IsVisible() override;
    bool IsMinimized() override;
    Size ClientSize() override;
    std::uint64_t NativeWindowId() override;
    unsigned Dpi() override;
    WaitResult WaitEvent(Event& event, int timeoutMs) override;

    bool PointerShowing() override { return mPointerCounter >= 0; }
    int ShowPointer(bool show) override;
    void SetPointerShape(bool arrow) override;

    bool CreateRenderer(bool accelerated, RendererInfo& info) override;
    void DestroyRenderer() override;
    std::unique_ptr<Texture> CreateTexture(PixelFormat format, int width, int height) override;
    bool Clear(std::uint8_t red, std::uint8_t green, std::uint8_t blue) override;
    bool Draw(Texture& texture, const FRect& target) override;
    bool FillRect(const Rect& rect, Colour colour) override;
    bool SetClip(const std::optional<Rect>& clip) override;
    bool Present() override;
    std::unique_ptr<Font> OpenFont(const std::string& path, int pixelHeight) override;
    std::unique_ptr<Texture> RenderText(Font& font, const std::string& utf8, Colour colour, Size& size) override;

    // The shared-memory renderer while it presents; for tests.
    ShmRenderer* SharedMemoryRenderer() { return mShm.get(); }
    // How far this backend's presents got; any thread.
    const PresentCounters& Counters() const { return mCounters; }

private:
    bool Fail(const char* call);
    bool CreateSdlRenderer(bool accelerated, RendererInfo& info);
    bool OpenSharedMemory(RendererInfo& info, std::string& why);
    void LogPresentation(const std::string& path, const std::string& reason) const;
    // Why GL can only be a software rasterizer here, known before a GL context is made.
    std::optional<std::string> KnownSoftwareGl() const;
    void ApplyPointer();
    void LogRender(const std::string& text) const;
    WaitResult WaitSdlEvent(SDL_Event& sdlEvent, int timeoutMs);

    SdlBackendOptions mOptions;
    GlDeviceNodes mGlDevices;
    std::string mLastError;
    // Guards the event loop's life against PushUserEvent from other threads.
    std::mutex mEventsMutex;
    bool mEventsRunning = false;
    bool mInitialized = false;
    bool mFontsInitialized = false;
    SDL_Window* mWindow = nullptr;
    SDL_Renderer* mRenderer = nullptr;
    PresentCounters mCounters;
    std::unique_ptr<ShmRenderer> mShm;
    // A software rasterizer an earlier renderer of this backend found, for later windows.
    std::string mSoftwareGlFound;
    int mPointerCounter = 0;
    bool mPointerArrow = true;
};

}  // namespace Platform::Render
