// The SDL2 backend of the render window: video per run, the window, events, the pointer,
// SDL's renderer and the hand-over to shared memory.
#include "Platform/Render/SdlBackend.h"
// Before Xlib, whose macros (None) clash with its names.
#include "Platform/Render/ShmRenderer.h"
#include "Platform/X11/Connection.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_ttf.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Platform/Render/XftDpi.h"

namespace Platform::Render {

namespace {

constexpr unsigned kDefaultDpi = 96;
// While the shared-memory renderer waits for the server, waits for events are cut into
// slices of this length, between which it takes the server's answers.
constexpr int kServiceSliceMs = 10;
// SDL wakes a thread waiting for events when another thread pushes one through the X
// server, which holds that wake-up while another client grabs it: a wait without end is
// cut into slices of this length, so that pushed events are still seen then.
constexpr int kIdleSliceMs = 100;

class SdlTexture final : public Texture {
public:
    explicit SdlTexture(SDL_Texture* texture) : mTexture(texture) {}
    ~SdlTexture() override { SDL_DestroyTexture(mTexture); }
    SdlTexture(const SdlTexture&) = delete;
    SdlTexture& operator=(const SdlTexture&) = delete;

    bool SetBlend(Blend blend) override {
        SDL_BlendMode mode = SDL_BLENDMODE_NONE;
        if (blend == Blend::Alpha) mode = SDL_BLENDMODE_BLEND;
        if (blend == Blend::Premultiplied) {
            mode = SDL_ComposeCustomBlendMode(SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA,
                                              SDL_BLENDOPERATION_ADD, SDL_BLENDFACTOR_ONE,
                                              SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
        }
        return SDL_SetTextureBlendMode(mTexture, mode) == 0;
    }
    bool Update(const std::uint8_t* pixels, int pitch) override {
        return SDL_UpdateTexture(mTexture, nullptr, pixels, pitch) == 0;
    }
    bool UpdateNv12(const std::uint8_t* luma, int lumaPitch, const std::uint8_t* chroma, int chromaPitch) override {
        // SDL reads whole U, V pairs of each chroma row, the last pixel's of an odd width too.
        int width = 0;
        if (SDL_QueryTexture(mTexture, nullptr, nullptr, &width, nullptr) != 0 ||
            !Nv12PitchesFit(width, lumaPitch, chromaPitch)) {
            return false;
        }
        return SDL_UpdateNVTexture(mTexture, nullptr, luma, lumaPitch, chroma, chromaPitch) == 0;
    }
    SDL_Texture* get() const { return mTexture; }

private:
    SDL_Texture* mTexture;
};

class SdlFont final : public Font {
public:
    explicit SdlFont(TTF_Font* font) : mFont(font) {}
    ~SdlFont() override { TTF_CloseFont(mFont); }
    SdlFont(const SdlFont&) = delete;
    SdlFont& operator=(const SdlFont&) = delete;

    int Width(const std::string& utf8) override {
        int width = 0;
        int height = 0;
        if (utf8.empty() || TTF_SizeUTF8(mFont, utf8.c_str(), &width, &height) != 0) return 0;
        return width;
    }
    int LineSkip() override { return TTF_FontLineSkip(mFont); }
    TTF_Font* get() const { return mFont; }

private:
    TTF_Font* mFont;
};

}  // namespace

SdlBackend::SdlBackend(SdlBackendOptions options, GlDeviceNodes glDevices)
    : mOptions(std::move(options)), mGlDevices(std::move(glDevices)) {}

SdlBackend::~SdlBackend() { Shutdown(); }

bool SdlBackend::Fail(const char* call) {
    mLastError = std::string(call) + ": " + SDL_GetError();
    return false;
}

bool SdlBackend::PushUserEvent(UserEvent event, std::uint64_t run) {
    std::lock_guard lock(mEventsMutex);
    if (!mEventsRunning) return false;
    SDL_Event sdlEvent{};
    sdlEvent.type = SDL_USEREVENT;
    sdlEvent.user.code = static_cast<Sint32>(event);
    sdlEvent.user.data1 = reinterpret_cast<void*>(static_cast<std::uintptr_t>(run));
    return SDL_PushEvent(&sdlEvent) == 1;
}

bool SdlBackend::Initialize() {
    // Before SDL starts: the program keeps SIGINT and SIGTERM, and only the keep-awake
    // holds the screen saver off.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_RENDER_VSYNC, "0");
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // The full-screen window stays up when another window takes the focus.
    SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
    // SDL takes the X error handler it finds and puts it back at its end: it must find ours.
    Platform::X11::InstallErrorHandlers();
    {
        // SDL opens its own display here, beside the program's other threads opening theirs.
        const auto lifetime = Platform::X11::LockDisplayLifetimes();
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return Fail("SDL_InitSubSystem");
    }
    mInitialized = true;
    SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT709);
    // Text is drawn without fonts when this fails: OpenFont then finds nothing.
    mFontsInitialized = TTF_Init() == 0;
    std::lock_guard lock(mEventsMutex);
    mEventsRunning = true;
    return true;
}

void SdlBackend::Shutdown() {
    {
        // Once this is cleared no push is under way and none can start.
        std::lock_guard lock(mEventsMutex);
        mEventsRunning = false;
    }
    DestroyRenderer();
    DestroyWindow();
    if (mFontsInitialized) {
        TTF_Quit();
        mFontsInitialized = false;
    }
    if (mInitialized) {
        const auto lifetime = Platform::X11::LockDisplayLifetimes();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        mInitialized = false;
        if (SDL_WasInit(SDL_INIT_VIDEO) == 0) Platform::X11::ReinstallErrorHandlers();
    }
    // SDL keeps state per thread (its error text among it) for threads it did not start and
    // frees it only when that thread says so: without this each run left it behind.
    SDL_TLSCleanup();
}

std::optional<Rect> SdlBackend::PrimaryDisplayBounds() {
    // SDL lists the RandR primary output as display 0.
    SDL_Rect bounds;
    if (SDL_GetDisplayBounds(0, &bounds) != 0) {
        Fail("SDL_GetDisplayBounds");
        return std::nullopt;
    }
    return Rect{bounds.x, bounds.y, bounds.w, bounds.h};
}

bool SdlBackend::CreateWindow(const std::string& title, const Rect& bounds) {
    // Full screen on the display at `bounds`, to the window manager too: a borderless window
    // of that size is placed below the desktop's panels, while one that asks for full screen
    // (_NET_WM_STATE_FULLSCREEN, from SDL once shown) is put over them on the monitor it was
    // made on. Without a window manager it simply has the display's bounds.
    mWindow = SDL_CreateWindow(title.c_str(), bounds.x, bounds.y, bounds.width, bounds.height,
                               SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN | SDL_WINDOW_FULLSCREEN_DESKTOP);
    return mWindow != nullptr || Fail("SDL_CreateWindow");
}

void SdlBackend::DestroyWindow() {
    if (!mWindow) return;
    DestroyRenderer();
    SDL_DestroyWindow(mWindow);
    mWindow = nullptr;
}

void SdlBackend::ShowWindow(const Rect&) {
    if (!mWindow) return;
    // The window has its display's bounds from its creation; SDL keeps a full-screen window
    // there (a position or size set now would only be kept for leaving full screen).
    SDL_ShowWindow(mWindow);
    SDL_RaiseWindow(mWindow);
}

ForegroundFlags SdlBackend::BringToForeground() {
    ForegroundFlags flags;
    if (!mWindow) return flags;
    SDL_RaiseWindow(mWindow);
    SDL_SetWindowInputFocus(mWindow);
    SDL_PumpEvents();
    const bool focused = SDL_GetKeyboardFocus() == mWindow;
    flags.foreground = flags.active = flags.focus = focused;
    return flags;
}

bool SdlBackend::IsVisible() { return mWindow && (SDL_GetWindowFlags(mWindow) & SDL_WINDOW_SHOWN) != 0; }

bool SdlBackend::IsMinimized() { return mWindow && (SDL_GetWindowFlags(mWindow) & SDL_WINDOW_MINIMIZED) != 0; }

Size SdlBackend::ClientSize() {
    Size size;
    if (mShm && mWindow) {
        SDL_GetWindowSize(mWindow, &size.width, &size.height);
        return size;
    }
    if (mRenderer && SDL_GetRendererOutputSize(mRenderer, &size.width, &size.height) == 0) return size;
    if (mWindow) SDL_GetWindowSize(mWindow, &size.width, &size.height);
    return size;
}

std::uint64_t SdlBackend::NativeWindowId() {
    if (!mWindow) return 0;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(mWindow, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    return info.info.x11.window;
}

unsigned SdlBackend::Dpi() {
    if (mWindow) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(mWindow, &info) && info.subsystem == SDL_SYSWM_X11) {
            const char* resources = XResourceManagerString(info.info.x11.display);
            if (const auto dpi = XftDpiFromResources(resources ? resources : "")) return *dpi;
        }
    }
    float dpi = 0;
    if (SDL_GetDisplayDPI(0, &dpi, nullptr, nullptr) == 0 && dpi >= 1.0f) return static_cast<unsigned>(dpi + 0.5f);
    return kDefaultDpi;
}

WaitResult SdlBackend::WaitSdlEvent(SDL_Event& sdlEvent, int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    const auto spent = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    while (mShm && mShm->NeedsService()) {
        int slice = kServiceSliceMs;
        if (timeoutMs >= 0) slice = static_cast<int>(std::clamp<long long>(timeoutMs - spent(), 0, slice));
        if (SDL_WaitEventTimeout(&sdlEvent, slice) != 0) return WaitResult::Event;
        // A broken connection shows at the next Present.
        mShm->Service();
        if (timeoutMs >= 0 && spent() >= timeoutMs) return WaitResult::Timeout;
    }
    if (timeoutMs < 0) {
        for (;;) {
            if (SDL_WaitEventTimeout(&sdlEvent, kIdleSliceMs) != 0) return WaitResult::Event;
            if (mShm && mShm->NeedsService()) return WaitSdlEvent(sdlEvent, timeoutMs);
        }
    }
    const int left = static_cast<int>(std::max<long long>(0, timeoutMs - spent()));
    return SDL_WaitEventTimeout(&sdlEvent, left) != 0 ? WaitResult::Event : WaitResult::Timeout;
}

WaitResult SdlBackend::WaitEvent(Event& event, int timeoutMs) {
    SDL_Event sdlEvent;
    if (const WaitResult result = WaitSdlEvent(sdlEvent, timeoutMs); result != WaitResult::Event) return result;
    event = Event{};
    switch (sdlEvent.type) {
        case SDL_USEREVENT:
            event.type = Event::Type::User;
            event.user = static_cast<UserEvent>(sdlEvent.user.code);
            event.run = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(sdlEvent.user.data1));
            break;
        case SDL_KEYDOWN:
            event.type = Event::Type::KeyDown;
            event.key = sdlEvent.key.keysym.sym == SDLK_ESCAPE ? Key::Escape
                        : sdlEvent.key.keysym.sym == SDLK_F4   ? Key::F4
                                                               : Key::Other;
            event.alt = (sdlEvent.key.keysym.mod & KMOD_ALT) != 0;
            break;
        case SDL_QUIT: event.type = Event::Type::CloseRequested; break;
        case SDL_WINDOWEVENT:
            switch (sdlEvent.window.event) {
                case SDL_WINDOWEVENT_EXPOSED: event.type = Event::Type::Exposed; break;
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                    event.type = Event::Type::SizeChanged;
                    event.width = sdlEvent.window.data1;
                    event.height = sdlEvent.window.data2;
                    break;
                case SDL_WINDOWEVENT_MINIMIZED: event.type = Event::Type::Minimized; break;
                case SDL_WINDOWEVENT_RESTORED: event.type = Event::Type::Restored; break;
                case SDL_WINDOWEVENT_DISPLAY_CHANGED: event.type = Event::Type::DisplayChanged; break;
                case SDL_WINDOWEVENT_CLOSE: event.type = Event::Type::CloseRequested; break;
                default: break;
            }
            break;
        default: break;
    }
    return WaitResult::Event;
}

void SdlBackend::ApplyPointer() {
    if (mInitialized) SDL_ShowCursor(mPointerCounter >= 0 && mPointerArrow ? SDL_ENABLE : SDL_DISABLE);
}

int SdlBackend::ShowPointer(bool show) {
    mPointerCounter += show ? 1 : -1;
    ApplyPointer();
    return mPointerCounter;
}

void SdlBackend::SetPointerShape(bool arrow) {
    mPointerArrow = arrow;
    if (arrow && mInitialized) SDL_SetCursor(SDL_GetDefaultCursor());
    ApplyPointer();
}

void SdlBackend::DestroyRenderer() {
    mShm.reset();
    if (!mRenderer) return;
    SDL_DestroyRenderer(mRenderer);
    mRenderer = nullptr;
}

std::unique_ptr<Texture> SdlBackend::CreateTexture(PixelFormat format, int width, int height) {
    if (mShm) return mShm->CreateTexture(format, width, height);
    if (!mRenderer) {
        mLastError = "no renderer";
        return nullptr;
    }
    const Uint32 sdlFormat = format == PixelFormat::Nv12 ? SDL_PIXELFORMAT_NV12 : SDL_PIXELFORMAT_ARGB8888;
    SDL_Texture* texture = SDL_CreateTexture(mRenderer, sdlFormat, SDL_TEXTUREACCESS_STREAMING, width, height);
    if (!texture) {
        Fail("SDL_CreateTexture");
        return nullptr;
    }
    SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
    return std::make_unique<SdlTexture>(texture);
}

bool SdlBackend::Clear(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    if (mShm) {
        mShm->Clear({red, green, blue});
        return true;
    }
    if (!mRenderer) return false;
    if (SDL_SetRenderDrawColor(mRenderer, red, green, blue, 255) != 0) return Fail("SDL_SetRenderDrawColor");
    return SDL_RenderClear(mRenderer) == 0 || Fail("SDL_RenderClear");
}

bool SdlBackend::Draw(Texture& texture, const FRect& target) {
    if (mShm) {
        mShm->Draw(texture, target);
        return true;
    }
    if (!mRenderer) return false;
    const SDL_FRect rect{target.x, target.y, target.width, target.height};
    return SDL_RenderCopyF(mRenderer, static_cast<SdlTexture&>(texture).get(), nullptr, &rect) == 0 ||
           Fail("SDL_RenderCopyF");
}

bool SdlBackend::FillRect(const Rect& rect, Colour colour) {
    if (mShm) {
        mShm->FillRect(rect, colour);
        return true;
    }
    if (!mRenderer) return false;
    if (SDL_SetRenderDrawColor(mRenderer, colour.red, colour.green, colour.blue, 255) != 0) {
        return Fail("SDL_SetRenderDrawColor");
    }
    const SDL_Rect target{rect.x, rect.y, rect.width, rect.height};
    return SDL_RenderFillRect(mRenderer, &target) == 0 || Fail("SDL_RenderFillRect");
}

bool SdlBackend::SetClip(const std::optional<Rect>& clip) {
    if (mShm) {
        mShm->SetClip(clip);
        return true;
    }
    if (!mRenderer) return false;
    if (!clip) return SDL_RenderSetClipRect(mRenderer, nullptr) == 0 || Fail("SDL_RenderSetClipRect");
    const SDL_Rect rect{clip->x, clip->y, clip->width, clip->height};
    return SDL_RenderSetClipRect(mRenderer, &rect) == 0 || Fail("SDL_RenderSetClipRect");
}

std::unique_ptr<Font> SdlBackend::OpenFont(const std::string& path, int pixelHeight) {
    if (!mFontsInitialized) {
        mLastError = "TTF_Init failed";
        return nullptr;
    }
    // At the library's 72 DPI a point is a pixel.
    TTF_Font* font = TTF_OpenFont(path.c_str(), pixelHeight);
    if (!font) {
        Fail("TTF_OpenFont");
        return nullptr;
    }
    return std::make_unique<SdlFont>(font);
}

std::unique_ptr<Texture> SdlBackend::RenderText(Font& font, const std::string& utf8, Colour colour, Size& size) {
    size = {};
    if ((!mRenderer && !mShm) || utf8.empty()) return nullptr;
    SDL_Surface* surface =
        TTF_RenderUTF8_Blended(static_cast<SdlFont&>(font).get(), utf8.c_str(), {colour.red, colour.green, colour.blue, 255});
    if (!surface) {
        Fail("TTF_RenderUTF8_Blended");
        return nullptr;
    }
    const Size surfaceSize{surface->w, surface->h};
    if (mShm) {
        // Blended text comes as ARGB8888: bytes B, G, R, A with straight alpha.
        auto text = mShm->CreateTexture(PixelFormat::Argb8888, surface->w, surface->h);
        const bool ok = text && surface->format->format == SDL_PIXELFORMAT_ARGB8888 && SDL_LockSurface(surface) == 0;
        if (ok) {
            text->Update(static_cast<const std::uint8_t*>(surface->pixels), surface->pitch);
            SDL_UnlockSurface(surface);
            text->SetBlend(Blend::Alpha);
        }
        SDL_FreeSurface(surface);
        if (!ok) {
            mLastError = "text surface not ARGB8888";
            return nullptr;
        }
        size = surfaceSize;
        return text;
    }
    SDL_Texture* texture = SDL_CreateTextureFromSurface(mRenderer, surface);
    SDL_FreeSurface(surface);
    if (!texture) {
        Fail("SDL_CreateTextureFromSurface");
        return nullptr;
    }
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    size = surfaceSize;
    return std::make_unique<SdlTexture>(texture);
}

bool SdlBackend::Present() {
    if (mShm) {
        int width = 0, height = 0;
        SDL_GetWindowSize(mWindow, &width, &height);
        if (mShm->Present(width, height)) return true;
        mLastError = mShm->LastError();
        return false;
    }
    if (!mRenderer) return false;
    const std::uint64_t number = ++mCounters.presented;
    SDL_RenderPresent(mRenderer);
    mCounters.shown = number;
    return true;
}

}  // namespace Platform::Render
