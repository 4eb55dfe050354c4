/*
 * Moves pixels between the root window and a System V shared-memory segment that this process and
 * the X server both map. Create sizes, maps and attaches the segment; after that Grab fills it
 * from the screen, and Put draws from it what a client wrote through Pixels. Both directions use
 * the same memory and the same XImage header, so each call sets the header's size again and a Grab
 * overwrites earlier contents. The destructor undoes whatever part of the setup was reached.
 */
#include "Platform/X11/ShmImage.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

namespace Platform::X11 {

// `mapped` and `attached` record how far Create got, so the destructor releases just that. `width`
// and `height` keep the capacity, because Grab shrinks the size in `image`.
struct ShmImage::Parts {
    XShmSegmentInfo segment{};
    XImage* image = nullptr;
    bool mapped = false;
    bool attached = false;
    int width = 0;
    int height = 0;
};

namespace {

// The one layout taken: what the screen's bytes are read as, B, G, R, X.
bool isLittleEndianBgrx(const XImage& image) {
    return image.format == ZPixmap && image.bits_per_pixel == 32 && image.byte_order == LSBFirst &&
           image.red_mask == 0xFF0000 && image.green_mask == 0xFF00 && image.blue_mask == 0xFF;
}

}  // namespace

ShmImage::ShmImage(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)), parts_(std::make_unique<Parts>()) {}

std::unique_ptr<ShmImage> ShmImage::Create(std::shared_ptr<Connection> connection, int width, int height) {
    if (!connection || !connection->extensions().shm || connection->Lost() || width <= 0 || height <= 0) {
        return nullptr;
    }
    Display* display = connection->display();
    // Made before any resource exists, so each early return below runs the destructor on what has
    // been set up so far.
    std::unique_ptr<ShmImage> made(new ShmImage(connection));
    Parts& parts = *made->parts_;
    const int screen = DefaultScreen(display);
    // The image starts without data: its bytes_per_line is needed first to size the segment, for
    // example 7680 x 1080 = 8294400 bytes for 1920 x 1080.
    parts.image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                  ZPixmap, nullptr, &parts.segment, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height));
    if (parts.image == nullptr || !isLittleEndianBgrx(*parts.image)) {
        return nullptr;
    }
    parts.width = width;
    parts.height = height;
    const std::size_t bytes = static_cast<std::size_t>(parts.image->bytes_per_line) * static_cast<std::size_t>(height);
    parts.segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (parts.segment.shmid < 0) {
        return nullptr;
    }
    void* address = shmat(parts.segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        // Nothing is mapped yet and the destructor does not remove segment ids, so the id has to
        // be removed here or it would outlive the process.
        shmctl(parts.segment.shmid, IPC_RMID, nullptr);
        return nullptr;
    }
    parts.mapped = true;
    parts.segment.shmaddr = parts.image->data = static_cast<char*>(address);
    parts.segment.readOnly = False;
    // Takes errors left by earlier requests, so they are not mistaken for a failure of the attach.
    connection->TakeErrors();
    parts.attached = XShmAttach(display, &parts.segment) != False;
    // XShmAttach only queues a request. The server must have handled it before the id is marked
    // for removal below, or it could find no segment to attach.
    const bool synced = connection->Sync();
    // Both sides hold it now (or never will): it goes away with the last detach.
    shmctl(parts.segment.shmid, IPC_RMID, nullptr);
    if (!parts.attached || !synced) {
        return nullptr;
    }
    return made;
}

// The server lets go first, then this process unmaps, then the image header is freed. With the
// connection lost there is no server to tell, but the local mapping still has to go.
ShmImage::~ShmImage() {
    if (parts_->attached && !connection_->Lost()) {
        XShmDetach(connection_->display(), &parts_->segment);
        connection_->Sync();
    }
    if (parts_->mapped) {
        shmdt(parts_->segment.shmaddr);
    }
    if (parts_->image != nullptr) {
        parts_->image->data = nullptr;  // the segment is not Xlib's to free
        XDestroyImage(parts_->image);
    }
}

bool ShmImage::Grab(const MonitorRect& rect, GrabbedPixels* pixels) {
    if (pixels == nullptr || connection_->Lost()) {
        return false;
    }
    const auto root = RootRect(*connection_);
    if (!root) {
        return false;
    }
    const int left = std::max(rect.x, 0);
    const int top = std::max(rect.y, 0);
    // The right edge is the nearest of the rectangle's, the root's and the capacity's. With x =
    // -100, a width and capacity of 800 and a root of 1920, left is 0 and right is 700: 700
    // columns are read and offsetX becomes 100.
    const int right = std::min({rect.x + rect.width, root->width, left + parts_->width});
    const int bottom = std::min({rect.y + rect.height, root->height, top + parts_->height});
    if (right <= left || bottom <= top) {
        return false;
    }
    XImage& image = *parts_->image;
    image.width = right - left;
    image.height = bottom - top;
    image.bytes_per_line = image.width * 4;  // the server packs rows of the size asked for
    connection_->TakeErrors();
    // The call waits for the server's reply, so an error it caused is already there for
    // TakeErrors. On success `pixels` points into the segment and owns nothing: the next Grab
    // changes what it shows, and it must not outlive this object.
    const bool read = XShmGetImage(connection_->display(), connection_->root(), &image, left, top, AllPlanes) != False;
    if (!read || connection_->TakeErrors() != 0 || connection_->Lost()) {
        return false;
    }
    *pixels = {reinterpret_cast<const std::uint8_t*>(image.data), static_cast<std::size_t>(image.bytes_per_line),
               left - rect.x, top - rect.y, image.width, image.height};
    return true;
}

std::uint8_t* ShmImage::Pixels() {
    return reinterpret_cast<std::uint8_t*>(parts_->segment.shmaddr);
}

bool ShmImage::Put(int x, int y) {
    if (connection_->Lost()) {
        return false;
    }
    Display* display = connection_->display();
    XImage& image = *parts_->image;
    // An earlier Grab may have left a smaller size and stride in the header; the client's rows are
    // laid out at full width.
    image.width = parts_->width;
    image.height = parts_->height;
    image.bytes_per_line = parts_->width * 4;
    GC gc = XCreateGC(display, connection_->root(), 0, nullptr);
    // By default, drawing on the root is clipped by its child windows; this mode draws over them
    // as well.
    XSetSubwindowMode(display, gc, IncludeInferiors);
    connection_->TakeErrors();
    XShmPutImage(display, connection_->root(), gc, &image, 0, 0, x, y, static_cast<unsigned>(image.width),
                 static_cast<unsigned>(image.height), False);
    XFreeGC(display, gc);
    // No completion event was asked for, so this round trip is the wait. Once it returns true, the
    // client may rewrite the pixels for its next frame.
    return connection_->Sync() && connection_->TakeErrors() == 0 && !connection_->Lost();
}

}  // namespace Platform::X11
