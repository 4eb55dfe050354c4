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
// image is not touched again until the server has answered that very put (its completion
// event, or an error, carries the put's sequence number). A server that holds a put for
// long (a grab) leaves it in flight for as long as it takes; nothing else answers it.
// Pixels are B, G, R, X bytes (a 24-bit TrueColor visual at 32 bits a pixel).
class ShmCanvas {
public:
    // Empty, with the reason in `why`, when the server has no MIT-SHM, refuses the segment
    // or the window's visual is not B, G, R, X at 32 bits.
    static std::unique_ptr<ShmCanvas> Open(const std::string& displayName, std::uint32_t window, std::string& why);
    ~ShmCanvas();
    ShmCanvas(const ShmCanvas&) = delete;
    ShmCanvas& operator=(const ShmCanvas&) = delete;

    // A new shared image when the size differs; false while a put is in flight. The new
    // image's pixels are undefined.
    bool Resize(int width, int height);
    int Width() const { return mWidth; }
    int Height() const { return mHeight; }
    std::uint8_t* Pixels() { return mPixels; }
    int Pitch() const { return mWidth * 4; }

    enum class Wait {
        Idle,    // no put in flight: the image may be drawn
        Busy,    // the put in flight was not answered within the time
        Broken,  // the connection is gone
    };
    // Reads the answers that came and waits up to `timeoutMs` (0: not at all) for the one
    // to the put in flight.
    Wait WaitIdle(int timeoutMs);
    bool InFlight() const { return !mUnanswered.empty(); }
    // Shows the rectangles (clipped to the image) and asks for one completion event. False
    // while a put is in flight, or when the connection broke.
    bool Put(const std::vector<Rect>& rects);
    std::string LastError() const { return mLastError; }

    // Puts answered so far, and the most that were sent and not yet answered at once.
    std::uint64_t PutsAnswered() const { return mPutsAnswered; }
    std::uint64_t MostInFlight() const { return mMostInFlight; }

private:
    ShmCanvas() = default;
    bool Attach(int width, int height);
    void Detach();
    // Takes the answers already read off the connection; false once it broke.
    bool TakeAnswers();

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
    // Sequence numbers of the puts sent whose answer has not come.
    std::vector<std::uint32_t> mUnanswered;
    std::uint64_t mPutsSent = 0;
    std::uint64_t mPutsAnswered = 0;
    std::uint64_t mMostInFlight = 0;
    std::string mLastError;
};

}  // namespace Platform::Render
