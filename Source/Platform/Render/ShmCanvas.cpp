// The window's shared-memory image: the segment, the puts and their answers.
#include "Platform/Render/ShmCanvas.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace Platform::Render {

namespace {

// How long closing waits for the server to answer the put in flight.
constexpr int kCloseWaitMs = 500;

// The visual of `id` on any screen, with its depth; null when unknown.
const xcb_visualtype_t* FindVisual(const xcb_setup_t* setup, xcb_visualid_t id, std::uint8_t& depth) {
    for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
        for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem; xcb_depth_next(&depths)) {
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
                if (visuals.data->visual_id == id) {
                    depth = depths.data->depth;
                    return visuals.data;
                }
            }
        }
    }
    return nullptr;
}

std::uint8_t BitsPerPixel(const xcb_setup_t* setup, std::uint8_t depth) {
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == depth) return formats.data->bits_per_pixel;
    }
    return 0;
}

// A server reached over the network would attach whatever segment of its own machine has
// the same number: only a display on this machine is used.
bool IsLocalDisplay(const std::string& name) {
    const auto colon = name.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = name.substr(0, colon);
    return host.empty() || host == "unix" || host.front() == '/';
}

}  // namespace

std::unique_ptr<ShmCanvas> ShmCanvas::Open(const std::string& displayName, std::uint32_t window, std::string& why) {
    if (!IsLocalDisplay(displayName)) {
        why = "the X server is not on this machine (display " + displayName + ")";
        return nullptr;
    }
    std::unique_ptr<ShmCanvas> canvas(new ShmCanvas());
    canvas->mConnection = xcb_connect(displayName.c_str(), nullptr);
    if (xcb_connection_has_error(canvas->mConnection)) {
        why = "no X connection to " + displayName;
        return nullptr;
    }
    xcb_connection_t* c = canvas->mConnection;
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (!shm || !shm->present) {
        why = "the X server has no MIT-SHM extension";
        return nullptr;
    }
    canvas->mCompletionEvent = static_cast<std::uint8_t>(shm->first_event + XCB_SHM_COMPLETION);
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    if (!attributes) {
        why = "the window is gone";
        return nullptr;
    }
    const xcb_visualid_t visualId = attributes->visual;
    std::free(attributes);
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_visualtype_t* visual = FindVisual(setup, visualId, canvas->mDepth);
    // GLX may have given the window a DirectColor visual; its colour map applies to the
    // shared image just as to GL's output.
    const bool colour = visual && (visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR ||
                                   visual->_class == XCB_VISUAL_CLASS_DIRECT_COLOR);
    if (!colour || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff || (canvas->mDepth != 24 && canvas->mDepth != 32) ||
        BitsPerPixel(setup, canvas->mDepth) != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        why = "the window's visual is not 24-bit colour at 32 bits a pixel";
        return nullptr;
    }
    canvas->mWindow = window;
    canvas->mGc = xcb_generate_id(c);
    const std::uint32_t noExposures = 0;
    xcb_create_gc(c, canvas->mGc, window, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    if (!canvas->Attach(1, 1)) {
        why = canvas->mLastError;
        return nullptr;
    }
    return canvas;
}

ShmCanvas::~ShmCanvas() {
    if (!mConnection) return;
    if (!xcb_connection_has_error(mConnection)) {
        // A put still unanswered reads the segment before the detach that follows it.
        WaitIdle(kCloseWaitMs);
        Detach();
        if (mGc) xcb_free_gc(mConnection, mGc);
        xcb_flush(mConnection);
    } else {
        Detach();
    }
    xcb_disconnect(mConnection);
}

bool ShmCanvas::Attach(int width, int height) {
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    mShmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (mShmId < 0) {
        mLastError = "shmget failed";
        return false;
    }
    void* address = shmat(mShmId, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(mShmId, IPC_RMID, nullptr);
        mShmId = -1;
        mLastError = "shmat failed";
        return false;
    }
    mPixels = static_cast<std::uint8_t*>(address);
    mSegment = xcb_generate_id(mConnection);
    xcb_generic_error_t* error =
        xcb_request_check(mConnection, xcb_shm_attach_checked(mConnection, mSegment, static_cast<std::uint32_t>(mShmId), 0));
    // Marked for removal at once: the segment goes with the last detach, even after a crash.
    shmctl(mShmId, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        shmdt(mPixels);
        mPixels = nullptr;
        mSegment = 0;
        mShmId = -1;
        mLastError = "the X server refused the shared-memory segment (MIT-SHM attach failed)";
        return false;
    }
    mWidth = width;
    mHeight = height;
    return true;
}

void ShmCanvas::Detach() {
    if (!mPixels) return;
    if (!xcb_connection_has_error(mConnection)) xcb_shm_detach(mConnection, mSegment);
    shmdt(mPixels);
    mPixels = nullptr;
    mSegment = 0;
    mShmId = -1;
    mWidth = mHeight = 0;
}

bool ShmCanvas::Resize(int width, int height) {
    if (width < 1 || height < 1) {
        mLastError = "empty size";
        return false;
    }
    if (mPixels && width == mWidth && height == mHeight) return true;
    if (InFlight()) {
        mLastError = "a put is still in flight";
        return false;
    }
    Detach();
    return Attach(width, height);
}

bool ShmCanvas::TakeAnswers() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(mConnection)) {
        const std::uint8_t type = event->response_type & 0x7f;
        const std::uint32_t sequence = event->full_sequence;
        std::free(event);
        // A completion, or an error (type 0) in place of one, answers only the put of its
        // own sequence number; a late answer to an older put answers nothing newer.
        if (type != mCompletionEvent && type != 0) continue;
        const auto put = std::find(mUnanswered.begin(), mUnanswered.end(), sequence);
        if (put == mUnanswered.end()) continue;
        mUnanswered.erase(put);
        ++mPutsAnswered;
    }
    if (xcb_connection_has_error(mConnection)) {
        mUnanswered.clear();
        mLastError = "X connection broken";
        return false;
    }
    return true;
}

ShmCanvas::Wait ShmCanvas::WaitIdle(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    const int fd = xcb_get_file_descriptor(mConnection);
    for (;;) {
        if (!TakeAnswers()) return Wait::Broken;
        if (mUnanswered.empty()) return Wait::Idle;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            mLastError = "no MIT-SHM completion event";
            return Wait::Busy;
        }
        pollfd descriptor{fd, POLLIN, 0};
        if (poll(&descriptor, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            mLastError = "poll on the X connection failed";
            return Wait::Busy;
        }
    }
}

bool ShmCanvas::Put(const std::vector<Rect>& rects) {
    if (!mPixels) return false;
    if (InFlight()) {
        mLastError = "a put is still in flight";
        return false;
    }
    std::vector<Rect> visible;
    for (const Rect& rect : rects) {
        const int left = std::max(0, rect.x), top = std::max(0, rect.y);
        const int right = std::min(mWidth, rect.x + rect.width), bottom = std::min(mHeight, rect.y + rect.height);
        if (right > left && bottom > top) visible.push_back({left, top, right - left, bottom - top});
    }
    if (visible.empty()) return true;
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        const Rect& r = visible[i];
        const bool isLast = i + 1 == visible.size();
        const xcb_void_cookie_t cookie = xcb_shm_put_image(
            mConnection, mWindow, mGc, static_cast<std::uint16_t>(mWidth), static_cast<std::uint16_t>(mHeight),
            static_cast<std::uint16_t>(r.x), static_cast<std::uint16_t>(r.y), static_cast<std::uint16_t>(r.width),
            static_cast<std::uint16_t>(r.height), static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
            mDepth, XCB_IMAGE_FORMAT_Z_PIXMAP, isLast ? 1 : 0, mSegment, 0);
        last = cookie.sequence;
    }
    // Only the last put of the batch asks for a completion; the server handles a client's
    // requests in order, so its answer covers the whole batch.
    mUnanswered.push_back(last);
    ++mPutsSent;
    // Counted from the answers that came, whatever the pacing believes.
    mMostInFlight = std::max(mMostInFlight, mPutsSent - mPutsAnswered);
    if (xcb_flush(mConnection) <= 0) {
        mUnanswered.clear();
        mLastError = "X connection broken";
        return false;
    }
    return true;
}

}  // namespace Platform::Render
