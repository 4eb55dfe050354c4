#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

typedef struct _XDisplay Display;

// One connection to the X server, owned by one thread. Xlib reports protocol errors
// asynchronously and, left alone, exits the process on them and on a lost server; here
// both are recorded against the connection instead, so its owner can fail the one
// operation and the process lives on. Events are drained into counters that several
// readers on the same thread (screen images, frame waits, the pointer) compare with the
// values they saw last.
namespace Platform::X11 {

using Window = unsigned long;

// Running totals of what the connection's events said; they only grow.
struct EventCounters {
    std::uint64_t damage = 0;         // damage notifies of any damage object
    std::uint64_t cursorChanges = 0;  // cursor notifies
    unsigned long cursorSerial = 0;   // serial of the last cursor notify (0: none yet)
    std::uint64_t screenChanges = 0;  // RandR screen change notifies
};

struct Extensions {
    bool shm = false;
    bool damage = false;
    bool fixes = false;  // XFixes 2 or later (cursor notifies and images)
    bool randr = false;
    int damageEventBase = 0;
    int fixesEventBase = 0;
    int randrEventBase = 0;
};

class Connection {
public:
    // The display named by DISPLAY; null when none opens.
    static std::unique_ptr<Connection> Open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* display() const { return display_; }
    Window root() const { return root_; }
    int fd() const;
    const Extensions& extensions() const { return extensions_; }

    // The server went away; every later call returns at once.
    bool Lost() const;
    // Protocol errors recorded since the last call, which starts a new count.
    int TakeErrors();
    // Round trip: true when the server answered and no error came since the last count.
    bool Sync();

    // Reads every event the server has sent so far into the counters (without blocking).
    void DrainEvents();
    // Waits up to `timeoutMs` for more events, then drains; false when none came.
    bool WaitForEvents(int timeoutMs);
    const EventCounters& counters() const { return counters_; }
    // Asks once for a notify at every change of the displayed cursor; they count up
    // cursorChanges and set cursorSerial. False without XFixes.
    bool SelectCursorNotifies();

    struct State;

private:
    Connection(Display* display, std::shared_ptr<State> state);
    void HandleEvent(const void* event);

    Display* display_ = nullptr;
    Window root_ = 0;
    Extensions extensions_;
    EventCounters counters_;
    bool cursorNotifiesSelected_ = false;
    std::shared_ptr<State> state_;
};

// Makes Xlib safe for threads and installs the process's X error handlers: protocol
// errors are recorded against the connection they came on, a lost server marks its
// connection. Called from main before any display opens (later calls do nothing): a
// library that takes the handler at its start puts back what it found at its end, and
// must find these.
void InstallErrorHandlers();
// Puts these handlers back where a library replaced them for good, e.g. one that started
// before they were installed; for after such a library's end.
void ReinstallErrorHandlers();

// The calling thread's own connection: opened on first use, opened again after the
// server was lost, closed when the thread ends. Null when no display opens.
std::shared_ptr<Connection> ThreadConnection();

// Held while a display is opened and set up or closed, here and by anyone else in the
// process who opens one (a toolkit's video start and end): the Xlib extension libraries
// corrupt the heap when two threads do that at once.
[[nodiscard]] std::unique_lock<std::mutex> LockDisplayLifetimes();

}  // namespace Platform::X11
