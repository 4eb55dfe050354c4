/*
 * Plays the window, event queue and renderer for a render loop on its own thread, while a test
 * scripts and observes it from another. Edit changes the script and Inject the queue, then both
 * notify; WaitEvent and CreateRenderer sleep on the same condition variable and pick the change
 * up. Draw and FillRect add copies of what they were given to draws, and Present copies that list
 * into lastFrame for a test to look at through Read or WaitUntil. Initialize has to succeed before
 * PushUserEvent or CreateWindow can. Textures refer back to the backend, so it must outlive them.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <algorithm>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Render/Backend.h"

// A render backend in memory for the render window's tests: it records what the window
// asks (pushed events, textures, uploads, draws, presents), delivers the events a test
// injects, and fails or holds the calls a test names. Every member is guarded by one
// lock, since the render thread and the test read and write it.
namespace TestSupport {

// The lock is not recursive, so a method that holds it must not call one that takes it. The same
// goes for callables passed to Edit, Read and WaitUntil, which may use the fields and Idle but not
// IsVisible or Dpi, and for releasing a texture, whose destructor locks too.
class FakeRenderBackend final : public Platform::Render::Backend {
public:
    using Event = Platform::Render::Event;
    using UserEvent = Platform::Render::UserEvent;
    using PixelFormat = Platform::Render::PixelFormat;

    // Holds copies, not a reference to the texture, so a recorded draw keeps its content after the
    // texture is updated or destroyed.
    struct Drawn {
        PixelFormat format = PixelFormat::Argb8888;
        std::vector<std::uint8_t> content;  // the texture's last upload
        Platform::Render::FRect target;
        Platform::Render::Blend blend = Platform::Render::Blend::None;
        std::string text;                   // of a rendered line
        bool fill = false;                  // a filled rectangle in `colour`
        Platform::Render::Colour colour;
        std::optional<Platform::Render::Rect> clip;
    };

    // What the test sets; read under the lock by the render thread.
    struct Script {
        bool failInitialize = false;
        bool failCreateWindow = false;
        bool failAccelerated = false;
        bool failSoftware = false;
        bool failPresent = false;
        bool failWait = false;
        bool holdRenderer = false;  // CreateRenderer waits while set
        bool holdEvents = false;    // WaitEvent delivers nothing while set
        bool minimized = false;
        bool nv12 = true;
        bool premultipliedBlend = true;  // the renderer can add premultiplied colours
        bool fonts = true;               // font files open
        unsigned dpi = 96;
        Platform::Render::Size client{1920, 1080};
    };

    // --- test side
    template <typename F>
    void Edit(F&& edit) {
        {
            std::lock_guard lock(mMutex);
            edit(mScript);
        }
        // Wakes a thread held in CreateRenderer or WaitEvent to test the edited script; without
        // it, clearing holdRenderer could leave that thread asleep.
        mChanged.notify_all();
    }
    // Queues the event as it is: unlike PushUserEvent, it neither needs a successful Initialize
    // nor adds to pushes.
    void Inject(const Event& event) {
        {
            std::lock_guard lock(mMutex);
            mEvents.push_back(event);
        }
        mChanged.notify_all();
    }
    // Waits until the condition, read under the lock, holds; false after 10 s.
    bool WaitUntil(const std::function<bool(const FakeRenderBackend&)>& condition) {
        // Polled as well: not every change notifies.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::unique_lock lock(mMutex);
        // The condition is tested before the deadline, so it is tried at least once. wait_for
        // releases the lock while it sleeps, which lets the render thread move on between two
        // tests.
        while (!condition(*this)) {
            if (std::chrono::steady_clock::now() >= end) return false;
            mChanged.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }
    // The plain auto return type makes the result a copy, even when the callable returns a
    // reference, so it can be used after the lock is released.
    template <typename F>
    auto Read(F&& read) {
        std::lock_guard lock(mMutex);
        return read(*this);
    }

    // --- recorded (read through Read or WaitUntil)
    std::map<UserEvent, int> pushes;
    int initializeCalls = 0;
    int windowsAlive = 0;
    int renderersAlive = 0;
    std::string rendererName;
    std::map<PixelFormat, int> texturesCreated;
    // Raised by CreateTexture and RenderText, lowered by the texture's destructor. DestroyRenderer
    // leaves it alone, so textures that outlast their renderer still count.
    int texturesAlive = 0;
    int uploads = 0;
    int textsRendered = 0;
    std::vector<std::pair<std::string, int>> fontsOpened;  // path, pixel height
    int presents = 0;
    int eventsTaken = 0;
    // Events the loop has finished with: set when it next waits.
    int eventsHandled = 0;
    // The loop waits with nothing left to handle (call under the lock: in WaitUntil or Read).
    bool Idle() const { return mEvents.empty() && eventsHandled == eventsTaken && mWaiting; }
    std::uint8_t clearColour[3] = {0, 0, 0};
    // Emptied by Clear, not by Present: a frame drawn without Clear adds to the draws of the one
    // before.
    std::vector<Drawn> draws;  // of the current frame since the last present
    std::vector<Drawn> lastFrame;
    // The pointer shows while this is 0 or more: two hides from 0 give -2, so two shows are needed
    // to see it again.
    int pointerCounter = 0;
    bool pointerArrow = true;

    // --- Backend
    bool PushUserEvent(UserEvent event, std::uint64_t run) override {
        {
            std::lock_guard lock(mMutex);
            // Before Initialize succeeds and after Shutdown the event is refused and left out of
            // pushes, which therefore counts accepted events only.
            if (!mEventsRunning) return false;
            ++pushes[event];
            Event pushed;
            pushed.type = Event::Type::User;
            pushed.user = event;
            pushed.run = run;
            mEvents.push_back(pushed);
        }
        mChanged.notify_all();
        return true;
    }
    bool Initialize() override {
        std::lock_guard lock(mMutex);
        ++initializeCalls;
        if (mScript.failInitialize) {
            mError = "video subsystem refused";
            return false;
        }
        mEventsRunning = true;
        return true;
    }
    void Shutdown() override {
        {
            std::lock_guard lock(mMutex);
            mEventsRunning = false;
            mEvents.clear();
        }
        // Called after the block above has released the lock, because DestroyWindow and the
        // DestroyRenderer it calls each take it again.
        DestroyWindow();
        mChanged.notify_all();
    }
    std::string LastError() const override { return mError; }
    std::optional<Platform::Render::Rect> PrimaryDisplayBounds() override { return Platform::Render::Rect{0, 0, 1920, 1080}; }
    bool CreateWindow(const std::string&, const Platform::Render::Rect&) override {
        std::lock_guard lock(mMutex);
        if (mScript.failCreateWindow || !mEventsRunning) {
            mError = "no display";
            return false;
        }
        ++windowsAlive;
        return true;
    }
    void DestroyWindow() override {
        DestroyRenderer();
        {
            std::lock_guard lock(mMutex);
            windowsAlive = 0;
        }
        mChanged.notify_all();
    }
    void ShowWindow(const Platform::Render::Rect&) override {}
    Platform::Render::ForegroundFlags BringToForeground() override { return {true, true, true, false}; }
    bool IsVisible() override {
        std::lock_guard lock(mMutex);
        return windowsAlive > 0;
    }
    bool IsMinimized() override {
        std::lock_guard lock(mMutex);
        return mScript.minimized;
    }
    Platform::Render::Size ClientSize() override {
        std::lock_guard lock(mMutex);
        return mScript.client;
    }
    std::uint64_t NativeWindowId() override { return 0x200001; }
    unsigned Dpi() override {
        std::lock_guard lock(mMutex);
        return mScript.dpi;
    }
    Platform::Render::WaitResult WaitEvent(Event& event, int timeoutMs) override {
        std::unique_lock lock(mMutex);
        // Coming back to wait means the last event taken has been dealt with. With 3 taken,
        // eventsHandled stays 2 while the loop works on the third and becomes 3 here, which is
        // what Idle compares.
        eventsHandled = eventsTaken;
        mWaiting = true;
        mChanged.notify_all();
        const auto ready = [&] { return !mScript.holdEvents && !mEvents.empty(); };
        // A deadline is measured on the window's clock, which tests move by hand: wake often.
        if (timeoutMs < 0) {
            // failWait is part of the condition because an endless wait would otherwise sleep
            // through it; the timed wait below ends by itself and then meets the check.
            mChanged.wait(lock, [&] { return ready() || mScript.failWait; });
        } else {
            // A timeout of 100 ms becomes 5, and one of 0 stays 0 and does not sleep. The caller
            // may get Timeout well before the time it asked for and has to go by its own clock.
            mChanged.wait_for(lock, std::chrono::milliseconds(std::min(timeoutMs, 5)), ready);
        }
        // Tested before the queue, so a failure wins over a waiting event, which stays queued.
        if (mScript.failWait) {
            mError = "event queue broken";
            return Platform::Render::WaitResult::Failed;
        }
        // mWaiting stays set on this path, so Idle keeps holding between two short timed waits as
        // long as nothing new is queued.
        if (!ready()) return Platform::Render::WaitResult::Timeout;
        mWaiting = false;
        event = mEvents.front();
        mEvents.pop_front();
        ++eventsTaken;
        lock.unlock();
        mChanged.notify_all();
        return Platform::Render::WaitResult::Event;
    }
    bool PointerShowing() override {
        std::lock_guard lock(mMutex);
        return pointerCounter >= 0;
    }
    int ShowPointer(bool show) override {
        std::lock_guard lock(mMutex);
        return pointerCounter += show ? 1 : -1;
    }
    void SetPointerShape(bool arrow) override {
        std::lock_guard lock(mMutex);
        pointerArrow = arrow;
    }
    bool CreateRenderer(bool accelerated, Platform::Render::RendererInfo& info) override {
        std::unique_lock lock(mMutex);
        // The wait releases the lock, so a test can still edit the script and read the counts
        // during the hold. The failure flags are read afterwards, so they can be set in that time.
        mChanged.wait(lock, [&] { return !mScript.holdRenderer; });
        if (accelerated ? mScript.failAccelerated : mScript.failSoftware) {
            mError = "renderer refused";
            return false;
        }
        ++renderersAlive;
        rendererName = accelerated ? "opengl" : "software";
        info.name = rendererName;
        info.nv12 = mScript.nv12;
        return true;
    }
    void DestroyRenderer() override {
        std::lock_guard lock(mMutex);
        // Set to zero rather than lowered, so a second call, as when DestroyWindow follows,
        // changes nothing more. The clip goes too, so a new renderer starts unclipped.
        renderersAlive = 0;
        mClip.reset();
    }
    std::unique_ptr<Platform::Render::Texture> CreateTexture(PixelFormat format, int width, int height) override {
        std::lock_guard lock(mMutex);
        ++texturesCreated[format];
        ++texturesAlive;
        return std::make_unique<FakeTexture>(*this, format, width, height);
    }
    bool Clear(std::uint8_t red, std::uint8_t green, std::uint8_t blue) override {
        std::lock_guard lock(mMutex);
        clearColour[0] = red;
        clearColour[1] = green;
        clearColour[2] = blue;
        draws.clear();
        return true;
    }
    bool Draw(Platform::Render::Texture& texture, const Platform::Render::FRect& target) override {
        std::lock_guard lock(mMutex);
        // The cast is unchecked: the texture must come from this class's CreateTexture or
        // RenderText.
        const auto& fake = static_cast<FakeTexture&>(texture);
        Drawn drawn;
        drawn.format = fake.format;
        drawn.content = fake.content;
        drawn.target = target;
        drawn.blend = fake.blend;
        drawn.text = fake.text;
        drawn.clip = mClip;
        draws.push_back(std::move(drawn));
        return true;
    }
    bool FillRect(const Platform::Render::Rect& rect, Platform::Render::Colour colour) override {
        std::lock_guard lock(mMutex);
        Drawn drawn;
        drawn.target = {static_cast<float>(rect.x), static_cast<float>(rect.y), static_cast<float>(rect.width),
                        static_cast<float>(rect.height)};
        drawn.fill = true;
        drawn.colour = colour;
        draws.push_back(std::move(drawn));
        return true;
    }
    bool SetClip(const std::optional<Platform::Render::Rect>& clip) override {
        std::lock_guard lock(mMutex);
        mClip = clip;
        return true;
    }
    // Every byte is kFontAdvance pixels wide; lines are kFontLineSkip apart.
    static constexpr int kFontAdvance = 7;
    static constexpr int kFontLineSkip = 15;
    std::unique_ptr<Platform::Render::Font> OpenFont(const std::string& path, int pixelHeight) override {
        std::lock_guard lock(mMutex);
        // Recorded before the failure check, so a test sees which paths were tried even when none
        // opens.
        fontsOpened.emplace_back(path, pixelHeight);
        if (!mScript.fonts) {
            mError = "font file missing";
            return nullptr;
        }
        return std::make_unique<FakeFont>();
    }
    std::unique_ptr<Platform::Render::Texture> RenderText(Platform::Render::Font&, const std::string& utf8,
                                                          Platform::Render::Colour colour,
                                                          Platform::Render::Size& size) override {
        if (utf8.empty()) return nullptr;
        std::lock_guard lock(mMutex);
        ++textsRendered;
        ++texturesCreated[PixelFormat::Argb8888];
        ++texturesAlive;
        // Measured in bytes, not characters: "abc" gives 21 by 15, and a single two-byte UTF-8
        // character gives 14 by 15. FakeFont::Width follows the same rule, so measured and
        // rendered widths agree.
        size = {static_cast<int>(utf8.size()) * kFontAdvance, kFontLineSkip};
        auto texture = std::make_unique<FakeTexture>(*this, PixelFormat::Argb8888, size.width, size.height);
        texture->text = utf8;
        texture->blend = Platform::Render::Blend::Alpha;
        texture->content = {colour.red, colour.green, colour.blue};
        return texture;
    }
    bool Present() override {
        {
            std::lock_guard lock(mMutex);
            // A failed present leaves presents and lastFrame as the last successful one set them.
            if (mScript.failPresent) return false;
            ++presents;
            lastFrame = draws;
        }
        mChanged.notify_all();
        return true;
    }

private:
    class FakeFont final : public Platform::Render::Font {
    public:
        int Width(const std::string& utf8) override { return static_cast<int>(utf8.size()) * kFontAdvance; }
        int LineSkip() override { return kFontLineSkip; }
    };

    class FakeTexture final : public Platform::Render::Texture {
    public:
        FakeTexture(FakeRenderBackend& owner, PixelFormat textureFormat, int textureWidth, int textureHeight)
            : backend(owner), format(textureFormat), width(textureWidth), height(textureHeight) {}
        ~FakeTexture() override {
            std::lock_guard lock(backend.mMutex);
            --backend.texturesAlive;
        }
        bool SetBlend(Platform::Render::Blend mode) override {
            std::lock_guard lock(backend.mMutex);
            // A refusal keeps the former mode, so a caller that ignores the result goes on drawing
            // with the old blend.
            if (mode == Platform::Render::Blend::Premultiplied && !backend.mScript.premultipliedBlend) return false;
            blend = mode;
            return true;
        }
        bool Update(const std::uint8_t* pixels, int pitch) override {
            std::lock_guard lock(backend.mMutex);
            ++backend.uploads;
            content.clear();
            for (int row = 0; row < height; ++row) {
                const std::uint8_t* start = pixels + static_cast<std::size_t>(pitch) * row;
                // Takes four bytes per pixel and drops the padding: at width 2, height 2 and pitch
                // 16, bytes 0 to 7 and 16 to 23 are kept, 16 in all.
                content.insert(content.end(), start, start + width * 4);
            }
            return true;
        }
        bool UpdateNv12(const std::uint8_t* luma, int lumaPitch, const std::uint8_t* chroma, int chromaPitch) override {
            std::lock_guard lock(backend.mMutex);
            ++backend.uploads;
            // Unlike Update, this keeps each row's padding: with both pitches 8 and height 4,
            // content is 32 luma bytes followed by 16 chroma bytes, since NV12 has half as many
            // chroma rows.
            content.assign(luma, luma + static_cast<std::size_t>(lumaPitch) * height);
            content.insert(content.end(), chroma, chroma + static_cast<std::size_t>(chromaPitch) * (height / 2));
            return true;
        }

        FakeRenderBackend& backend;
        PixelFormat format;
        int width;
        int height;
        std::vector<std::uint8_t> content;
        Platform::Render::Blend blend = Platform::Render::Blend::None;
        std::string text;
    };

    std::mutex mMutex;
    std::condition_variable mChanged;
    Script mScript;
    std::deque<Event> mEvents;
    bool mEventsRunning = false;
    bool mWaiting = false;
    std::optional<Platform::Render::Rect> mClip;
    std::string mError;
};

}  // namespace TestSupport
