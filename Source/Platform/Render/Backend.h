#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// What the render window asks of the windowing and drawing layer. One backend serves one
// render window; every call but PushUserEvent comes from the render thread, between
// Initialize and Shutdown. Failures return false and leave a text in LastError.
namespace Platform::Render {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct FRect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

struct Size {
    int width = 0;
    int height = 0;
};

// The render window's own messages, posted from any thread.
enum class UserEvent : std::uint32_t { Present = 1, VideoInfo = 2, Close = 3 };

enum class Key { Other, Escape, F4 };

struct Event {
    enum class Type {
        User,
        KeyDown,
        Exposed,         // the window must be drawn again
        SizeChanged,     // width and height: the new client size
        Minimized,
        Restored,
        DisplayChanged,  // moved to a display of another DPI
        CloseRequested,  // by the window system
        Other,
    };
    Type type = Type::Other;
    UserEvent user = UserEvent::Present;
    std::uint64_t run = 0;  // of a user event
    Key key = Key::Other;
    bool alt = false;
    int width = 0;
    int height = 0;
};

enum class WaitResult { Event, Timeout, Failed };

struct ForegroundFlags {
    bool foreground = false;
    bool active = false;
    bool focus = false;
    bool inputAttached = false;
};

enum class PixelFormat { Argb8888, Nv12 };

struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// How a texture meets what is drawn below it: replaced, blended with straight alpha, or
// added under its premultiplied colours (source × 1 + destination × (1 − source alpha)).
enum class Blend { None, Alpha, Premultiplied };

// Bytes of one NV12 chroma row: a U, V pair for every two pixels, an odd last one included.
constexpr int Nv12ChromaRowBytes(int width) { return (width + 1) / 2 * 2; }

// Whether NV12 rows this far apart hold a picture of `width`: the luma row's `width` bytes
// and the chroma row's pairs.
constexpr bool Nv12PitchesFit(int width, int lumaPitch, int chromaPitch) {
    return width > 0 && lumaPitch >= width && chromaPitch >= Nv12ChromaRowBytes(width);
}

// A texture of the backend's renderer; destroying it releases it. New ones replace what
// lies below them (Blend::None).
class Texture {
public:
    virtual ~Texture() = default;
    // False when the renderer cannot blend this way.
    virtual bool SetBlend(Blend blend) = 0;
    // Whole texture; rows `pitch` bytes apart. Bytes B, G, R, A per pixel for Argb8888.
    virtual bool Update(const std::uint8_t* pixels, int pitch) = 0;
    // Both planes; the chroma plane holds interleaved U, V. False when the pitches do not
    // fit the width (Nv12PitchesFit).
    virtual bool UpdateNv12(const std::uint8_t* luma, int lumaPitch, const std::uint8_t* chroma, int chromaPitch) = 0;
    // The same planes, valid for as long as `owner` lives: a renderer that reads them only
    // when drawing keeps `owner` instead of copying the picture.
    virtual bool ShareNv12(std::shared_ptr<const void> owner, const std::uint8_t* luma, int lumaPitch,
                           const std::uint8_t* chroma, int chromaPitch) {
        (void)owner;
        return UpdateNv12(luma, lumaPitch, chroma, chromaPitch);
    }
};

// A font at one pixel size, for one line of UTF-8 text at a time.
class Font {
public:
    virtual ~Font() = default;
    // Width in pixels of one line.
    virtual int Width(const std::string& utf8) = 0;
    // Distance between the tops of two lines.
    virtual int LineSkip() = 0;
};

struct RendererInfo {
    std::string name;
    bool nv12 = false;  // NV12 is among the renderer's native texture formats
    // NV12 textures read their planes when drawn (ShareNv12 copies nothing), so a picture
    // in memory is best handed over as it is.
    bool sharesNv12 = false;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Any thread. False when the event loop does not run (before Initialize, after Shutdown).
    virtual bool PushUserEvent(UserEvent event, std::uint64_t run) = 0;

    virtual bool Initialize() = 0;
    virtual void Shutdown() = 0;
    virtual std::string LastError() const = 0;

    // The primary display's full bounds; empty when unknown.
    virtual std::optional<Rect> PrimaryDisplayBounds() = 0;
    // A window that covers the display at `bounds` (full screen to a window manager too).
    virtual bool CreateWindow(const std::string& title, const Rect& bounds) = 0;
    virtual void DestroyWindow() = 0;
    // Shows the window on top of the others at `bounds`.
    virtual void ShowWindow(const Rect& bounds) = 0;
    virtual ForegroundFlags BringToForeground() = 0;
    virtual bool IsVisible() = 0;
    virtual bool IsMinimized() = 0;
    virtual Size ClientSize() = 0;
    // The window system's number for the window (an X11 window id); 0 when none.
    virtual std::uint64_t NativeWindowId() = 0;
    // Dots per inch of the window's display.
    virtual unsigned Dpi() = 0;

    // Waits at most timeoutMs (negative: without end) for one event.
    virtual WaitResult WaitEvent(Event& event, int timeoutMs) = 0;

    // The local pointer over the window, with the show/hide counter of the platform the
    // window was written for: hiding lowers it, showing raises it, the pointer is drawn
    // while it is at least 0. Each call returns the new counter.
    virtual bool PointerShowing() = 0;
    virtual int ShowPointer(bool show) = 0;
    // The pointer's shape over the window: none, or the system arrow.
    virtual void SetPointerShape(bool arrow) = 0;

    // accelerated: the hardware renderer; otherwise the software one.
    virtual bool CreateRenderer(bool accelerated, RendererInfo& info) = 0;
    virtual void DestroyRenderer() = 0;
    virtual std::unique_ptr<Texture> CreateTexture(PixelFormat format, int width, int height) = 0;
    virtual bool Clear(std::uint8_t red, std::uint8_t green, std::uint8_t blue) = 0;
    virtual bool Draw(Texture& texture, const FRect& target) = 0;
    virtual bool FillRect(const Rect& rect, Colour colour) = 0;
    // Later draws and fills stay inside `clip`; empty: the whole window.
    virtual bool SetClip(const std::optional<Rect>& clip) = 0;
    virtual bool Present() = 0;

    // A font file at a pixel height (the em square); empty when it cannot be opened. Fonts
    // are closed before Shutdown.
    virtual std::unique_ptr<Font> OpenFont(const std::string& path, int pixelHeight) = 0;
    // One line drawn as a texture blended with straight alpha, `size` its size. Empty for
    // an empty line or a failure.
    virtual std::unique_ptr<Texture> RenderText(Font& font, const std::string& utf8, Colour colour, Size& size) = 0;
};

}  // namespace Platform::Render
