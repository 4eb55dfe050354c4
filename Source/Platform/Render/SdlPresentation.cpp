// Which way pictures reach the window: SDL's renderer, or the X server's shared memory
// where GL would only be a software rasterizer.
// Ours before Xlib, whose macros (None) clash with their names.
#include "Platform/Render/SdlBackend.h"
#include "Platform/Render/ShmRenderer.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace Platform::Render {

namespace {

// Spelled out here because no GL header is included; GlRendererName passes it to glGetString.
constexpr unsigned kGlRenderer = 0x1F01;

// Maps a driver name to SDL's index, -1 when nothing matches. CreateSdlRenderer has to stop at a
// negative index, because SDL_CreateRenderer reads -1 as "take the first driver that fits the
// flags".
int DriverIndex(std::string_view name) {
    const int count = SDL_GetNumRenderDrivers();
    for (int i = 0; i < count; ++i) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && info.name && name == info.name) return i;
    }
    return -1;
}

// GL_RENDERER of the context SDL's GL renderer made current on this thread; empty when
// there is none.
std::string GlRendererName() {
    if (!SDL_GL_GetCurrentContext()) return {};
    using GetString = const unsigned char* (*)(unsigned);
    // Looked up through SDL at run time; a failed lookup ends in an empty name, just as a null
    // answer from glGetString does.
    const auto getString = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    const unsigned char* name = getString ? getString(kGlRenderer) : nullptr;
    return name ? reinterpret_cast<const char*>(name) : "";
}

// Takes a copy so that it can be lowered in place: "LLVMpipe" and "llvmpipe" both match. An empty
// name matches neither word, so a renderer without a GL context counts as accelerated in
// CreateRenderer.
bool IsSoftwareRasterizer(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name.find("llvmpipe") != std::string::npos || name.find("softpipe") != std::string::npos;
}

}  // namespace

void SdlBackend::LogRender(const std::string& text) const {
    if (mOptions.log) mOptions.log("[Pondrell Screen][Render] " + text + "\r\n");
}

void SdlBackend::LogPresentation(const std::string& path, const std::string& reason) const {
    LogRender("render window presentation path=" + path + " reason=" + reason);
}

// Needs mWindow. On success mRenderer is set and `info` describes it; on failure false comes back.
bool SdlBackend::CreateSdlRenderer(bool accelerated, RendererInfo& info) {
    const std::string driver = accelerated ? mOptions.acceleratedDriver : "software";
    const int index = DriverIndex(driver);
    if (index < 0) {
        mLastError = "no renderer driver named " + driver;
        return false;
    }
    mRenderer = SDL_CreateRenderer(mWindow, index, accelerated ? SDL_RENDERER_ACCELERATED : SDL_RENDERER_SOFTWARE);
    if (!mRenderer) return Fail("SDL_CreateRenderer");
    SDL_RendererInfo sdlInfo;
    if (SDL_GetRendererInfo(mRenderer, &sdlInfo) != 0) {
        DestroyRenderer();
        return Fail("SDL_GetRendererInfo");
    }
    info.name = sdlInfo.name ? sdlInfo.name : "";
    // Cleared first, since the loop below can only turn it on and the caller's `info` may hold
    // values from before.
    info.nv12 = false;
    info.sharesNv12 = false;
    for (Uint32 i = 0; i < sdlInfo.num_texture_formats; ++i) {
        if (sdlInfo.texture_formats[i] == SDL_PIXELFORMAT_NV12) info.nv12 = true;
    }
    return true;
}

// On failure only `why` is written: `info` and mLastError stay as they were, which CreateRenderer
// relies on for its log lines and its next attempt.
bool SdlBackend::OpenSharedMemory(RendererInfo& info, std::string& why) {
    SDL_SysWMinfo wm;
    // SDL checks this version before it fills the struct, so it has to be set ahead of the call.
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(mWindow, &wm) || wm.subsystem != SDL_SYSWM_X11) {
        why = "the window is not an X11 window";
        return false;
    }
    const char* display = XDisplayString(wm.info.x11.display);
    // The callback holds `this`. mShm is declared after mOptions and so is destroyed before it,
    // which keeps the logger alive for as long as the renderer can call it.
    mShm = ShmRenderer::Open(display ? display : "", static_cast<std::uint32_t>(wm.info.x11.window), why, mCounters,
                             [this](const std::string& line) { LogRender(line); });
    if (!mShm) return false;
    info.name = "mit-shm";
    info.nv12 = true;
    info.sharesNv12 = true;
    return true;
}

// Empty means "not known", not "hardware": CreateRenderer then has to make a GL context and ask
// it.
std::optional<std::string> SdlBackend::KnownSoftwareGl() const {
    if (!mSoftwareGlFound.empty()) return "GL renderer \"" + mSoftwareGlFound + "\" of an earlier window";
    return SoftwareOnlyGl(mGlDevices, std::getenv("LIBGL_ALWAYS_SOFTWARE"));
}

// Ends with either mShm or mRenderer presenting. Shared memory that fails to open falls through to
// an SDL renderer, so false means that no SDL renderer could be made either.
bool SdlBackend::CreateRenderer(bool accelerated, RendererInfo& info) {
    if (!mWindow) {
        mLastError = "no window";
        return false;
    }
    using Presentation = SdlBackendOptions::Presentation;
    const Presentation mode = mOptions.presentation;
    std::string why;
    if (!accelerated) {
        // No accelerated renderer opened: shared memory before SDL's software renderer.
        if (mode != Presentation::Sdl) {
            if (OpenSharedMemory(info, why)) {
                // mLastError still holds what the failed accelerated attempt left there.
                LogPresentation("MIT-SHM", "no accelerated renderer opened (" + mLastError + ")");
                return true;
            }
            LogPresentation("SDL software", "no accelerated renderer opened and MIT-SHM unavailable: " + why);
        }
        return CreateSdlRenderer(false, info);
    }
    if (mode == Presentation::SharedMemory) {
        if (OpenSharedMemory(info, why)) {
            LogPresentation("MIT-SHM", "chosen by the program's options");
            return true;
        }
        // Created before the log line, because info.name is only filled in by a successful
        // creation.
        if (!CreateSdlRenderer(true, info)) return false;
        LogPresentation("SDL " + info.name, "MIT-SHM unavailable: " + why);
        return true;
    }
    if (mode == Presentation::Automatic) {
        if (const std::optional<std::string> software = KnownSoftwareGl()) {
            const std::string known = "GL here is only a software rasterizer: " + *software;
            if (OpenSharedMemory(info, why)) {
                LogPresentation("MIT-SHM", known + "; no GL context made");
                return true;
            }
            if (!CreateSdlRenderer(true, info)) return false;
            LogPresentation("SDL " + info.name, "MIT-SHM unavailable: " + why + " (" + known + ")");
            return true;
        }
    }
    // Reached in Sdl mode, and in Automatic mode when nothing has yet shown GL to be software.
    if (!CreateSdlRenderer(true, info)) return false;
    if (mode == Presentation::Sdl) return true;
    // Asked straight after creation, while the context SDL's GL renderer made is still current on
    // this thread.
    const std::string gl = GlRendererName();
    if (!IsSoftwareRasterizer(gl)) {
        LogPresentation("SDL " + info.name, "GL renderer \"" + gl + "\" is accelerated");
        return true;
    }
    // Kept even if shared memory fails below, so the next call in Automatic mode tries MIT-SHM
    // before it makes any GL context.
    mSoftwareGlFound = gl;
    // SDL's renderer gives up the window before shared memory takes it over; that is why the
    // fall-back below has to create it a second time.
    DestroyRenderer();
    if (OpenSharedMemory(info, why)) {
        LogPresentation("MIT-SHM", "GL renderer \"" + gl + "\" is a software rasterizer");
        return true;
    }
    if (!CreateSdlRenderer(true, info)) return false;
    LogPresentation("SDL " + info.name,
                    "MIT-SHM unavailable: " + why + " (GL renderer \"" + gl + "\" is a software rasterizer)");
    return true;
}

}  // namespace Platform::Render
