#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Render/Backend.h"

struct xcb_connection_t;

namespace Platform::Render {

// A window's picture in an X shared-memory image (MIT-SHM) on a connection of its own:
// drawn by the CPU in place, shown with XShmPutImage. At most one put is in flight: the
// image is not touched again until the server has sent the put's completion event.
// Pixels are B, G, R, X bytes (a 24-bit TrueColor visual at 32 bits a pixel).
class ShmCanvas {
public:
    // Empty, with the reason in `why`, when the server has no MIT-SHM, refuses the segment
    // or the window's visual is not B, G, R, X at 32 bits.
    static std::unique_ptr<ShmCanvas> Open(const std::string& displayName, std::uint32_t window, std::string& why);
    ~ShmCanvas();
    ShmCanvas(const ShmCanvas&) = delete;
    ShmCanvas& operator=(const ShmCanvas&) = delete;

    // A new shared image when the size differs (the old one goes once its put completed).
    // The new image's pixels are undefined.
    bool Resize(int width, int height);
    int Width() const { return mWidth; }
    int Height() const { return mHeight; }
    std::uint8_t* Pixels() { return mPixels; }
    int Pitch() const { return mWidth * 4; }

    // Waits for the put in flight, if any. False when the server did not answer in time or
    // the connection broke; the image may then still be read by the server.
    bool WaitIdle();
    // Shows the rectangles (clipped to the image) and asks for one completion event.
    bool Put(const std::vector<Rect>& rects);
    std::string LastError() const { return mLastError; }

private:
    ShmCanvas() = default;
    bool Attach(int width, int height);
    void Detach();

    xcb_connection_t* mConnection = nullptr;
    std::uint32_t mWindow = 0;
    std::uint32_t mGc = 0;
    std::uint8_t mDepth = 0;
    std::uint8_t mCompletionEvent = 0;
    std::uint32_t mSegment = 0;
    int mShmId = -1;
    std::uint8_t* mPixels = nullptr;
    int mWidth = 0;
    int mHeight = 0;
    bool mInFlight = false;
    std::string mLastError;
};

}  // namespace Platform::Render
