/*
 * Opens X displays and turns Xlib's process-wide error callbacks into per-connection state. Open
 * registers a shared State under its Display pointer; recordError looks it up there to count
 * protocol errors, and markLost sets its lost flag, which Sync and the event methods test before
 * they call Xlib. Sync turns the count into a verdict on the requests sent so far, while
 * DrainEvents passes queued events to HandleEvent, which raises the counters. The handlers must be
 * in place before a display opens, so Open installs them first.
 */
#include "Platform/X11/Connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "Platform/Debug/DebugOutput.h"

namespace Platform::X11 {

struct Connection::State {
    std::atomic<int> errors{0};
    std::atomic<bool> lost{false};
};

namespace {

// The error handler is process-wide while errors belong to one connection: this maps
// each open display to its connection's state.
struct ErrorRegistry {
    std::mutex lock;
    std::map<Display*, std::shared_ptr<Connection::State>> states;
};

ErrorRegistry& registry() {
    static ErrorRegistry instance;
    return instance;
}

int recordError(Display* display, XErrorEvent* event) {
    // A copy of the pointer keeps the state alive once the lock is dropped, even if another thread
    // destroys the connection meanwhile.
    std::shared_ptr<Connection::State> state;
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        auto found = registry().states.find(display);
        if (found != registry().states.end()) {
            state = found->second;
        }
    }
    if (state) {
        state->errors++;
    } else {
        // A connection this layer did not open (a toolkit's own): the debug channel, not the
        // program's log, which the layers above this one own.
        char line[160];
        std::snprintf(line, sizeof line, "[Pondrell Screen][X11] error %d (request %d.%d) on a foreign connection\r\n",
                      event->error_code, event->request_code, event->minor_code);
        Platform::Debug::Output(line);
    }
    return 0;
}

// Xlib calls this before the per-connection exit handler; the default one only prints.
int quietIoError(Display*) {
    // Returning lets Xlib go on to the connection's exit handler, markLost, which returns as well
    // instead of ending the process.
    return 0;
}

void markLost(Display*, void* state) {
    static_cast<Connection::State*>(state)->lost = true;
}

}  // namespace

void InstallErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(recordError);
        XSetIOErrorHandler(quietIoError);
    });
}

void ReinstallErrorHandlers() {
    InstallErrorHandlers();
    // Each setter returns the handler it displaced. Both run before the test, since a
    // short-circuit would leave the second one uninstalled.
    const bool replaced = XSetErrorHandler(recordError) != recordError;
    const bool ioReplaced = XSetIOErrorHandler(quietIoError) != quietIoError;
    if (replaced || ioReplaced) {
        Platform::Debug::Output("[Pondrell Screen][X11] the X error handlers had been replaced; ours are back\r\n");
    }
}

// Two start-up threads sizing the screen at the same moment, each opening and closing its
// own display, corrupted the heap about once in twelve starts.
std::unique_lock<std::mutex> LockDisplayLifetimes() {
    static std::mutex lock;
    return std::unique_lock<std::mutex>(lock);
}

std::unique_ptr<Connection> Connection::Open() {
    InstallErrorHandlers();
    // Stays locked until the return value is built, so the constructor's extension queries are
    // covered too.
    const auto lifetime = LockDisplayLifetimes();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return nullptr;
    }
    auto state = std::make_shared<State>();
    XSetIOErrorExitHandler(display, markLost, state.get());
    {
        std::lock_guard<std::mutex> guard(registry().lock);
        registry().states[display] = state;
    }
    return std::unique_ptr<Connection>(new Connection(display, std::move(state)));
}

Connection::Connection(Display* display, std::shared_ptr<State> state) : display_(display), state_(std::move(state)) {
    root_ = DefaultRootWindow(display_);
    int errorBase = 0;
    extensions_.shm = XShmQueryExtension(display_) != False;
    extensions_.damage = XDamageQueryExtension(display_, &extensions_.damageEventBase, &errorBase) != False;
    int fixesMajor = 0, fixesMinor = 0;
    // XFixes expects a client to negotiate a version before its other requests; && skips that when
    // the extension is absent.
    extensions_.fixes = XFixesQueryExtension(display_, &extensions_.fixesEventBase, &errorBase) != False &&
                        XFixesQueryVersion(display_, &fixesMajor, &fixesMinor) != 0 && fixesMajor >= 2;
    extensions_.randr = XRRQueryExtension(display_, &extensions_.randrEventBase, &errorBase) != False;
}

Connection::~Connection() {
    {
        // The registry lock is not taken yet: closing can deliver last errors to recordError,
        // which takes that lock itself and needs the entry to count them.
        const auto lifetime = LockDisplayLifetimes();
        XCloseDisplay(display_);
    }
    std::lock_guard<std::mutex> guard(registry().lock);
    auto found = registry().states.find(display_);
    // A display opened meanwhile on another thread may reuse the address.
    if (found != registry().states.end() && found->second == state_) {
        registry().states.erase(found);
    }
}

int Connection::fd() const {
    return ConnectionNumber(display_);
}

bool Connection::Lost() const {
    return state_->lost.load();
}

int Connection::TakeErrors() {
    return state_->errors.exchange(0);
}

bool Connection::Sync() {
    if (!Lost()) {
        XSync(display_, False);
    }
    // TakeErrors stands first so that the count restarts even on a lost connection. Two failed
    // requests give 2 and false here; the next Sync starts from 0.
    return TakeErrors() == 0 && !Lost();
}

void Connection::DrainEvents() {
    while (!Lost() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        HandleEvent(&event);
    }
}

bool Connection::WaitForEvents(int timeoutMs) {
    if (Lost()) {
        return false;
    }
    if (XEventsQueued(display_, QueuedAfterFlush) == 0) {
        pollfd descriptor{fd(), POLLIN, 0};
        // A negative timeout would make poll wait forever, so it becomes 0. A timeout and a poll
        // error both count as no events.
        if (poll(&descriptor, 1, timeoutMs < 0 ? 0 : timeoutMs) <= 0) {
            return false;
        }
    }
    // Replies and errors wake poll too, so only a queued event counts.
    const bool any = XPending(display_) > 0;
    DrainEvents();
    return any;
}

bool Connection::SelectCursorNotifies() {
    if (!extensions_.fixes || Lost()) {
        return false;
    }
    if (!cursorNotifiesSelected_) {
        XFixesSelectCursorInput(display_, root_, XFixesDisplayCursorNotifyMask);
        // Set only after a clean round trip, so a failed request is sent again on the next call.
        cursorNotifiesSelected_ = Sync();
    }
    return cursorNotifiesSelected_;
}

void Connection::HandleEvent(const void* raw) {
    const auto* event = static_cast<const XEvent*>(raw);
    const Extensions& ext = extensions_;
    // An event code is a base assigned by the server plus a fixed offset. The flag is tested first
    // because a missing extension has no valid base.
    if (ext.damage && event->type == ext.damageEventBase + XDamageNotify) {
        counters_.damage++;
    } else if (ext.fixes && event->type == ext.fixesEventBase + XFixesCursorNotify) {
        counters_.cursorChanges++;
        counters_.cursorSerial = reinterpret_cast<const XFixesCursorNotifyEvent*>(event)->cursor_serial;
    } else if (ext.randr && event->type == ext.randrEventBase + RRScreenChangeNotify) {
        XRRUpdateConfiguration(const_cast<XEvent*>(event));
        counters_.screenChanges++;
    }
}

std::shared_ptr<Connection> ThreadConnection() {
    thread_local std::shared_ptr<Connection> current;
    if (!current || current->Lost()) {
        // Drops only this thread's reference: other holders keep the lost connection. If opening
        // fails, null is returned and the next call tries again.
        current.reset();
        current = Connection::Open();
    }
    return current;
}

}  // namespace Platform::X11
