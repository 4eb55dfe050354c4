#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/X11/Connection.h"
#include "Platform/X11/Monitors.h"
#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"

namespace TestSupport {

// A virtual X server of its own for a test program: it picks a free display number and
// never resets (a reset would drop RandR monitors whenever its last client leaves).
// Killed with the object.
class XvfbServer {
public:
    // Throws std::runtime_error when the server does not start. `options` place it, e.g. in
    // a test's network namespace. A server in a namespace listens only there: every server
    // in a fresh namespace takes display 0, so its socket file goes to a folder of its own
    // instead of the machine's shared one, and its clients run inside the namespace
    // (NetNamespace::Run).
    // `extraArguments` go to the server's command line, e.g. {"-extension", "MIT-SHM"}.
    XvfbServer(int width, int height, int depth, const ChildOptions& options = {},
               const std::vector<std::string>& extraArguments = {});
    const std::string& DisplayName() const { return displayName_; }

private:
    std::unique_ptr<TempFolder> socketFolder_;
    std::unique_ptr<TempFolder> keymapFolder_;
    std::unique_ptr<ChildProcess> child_;
    std::string displayName_;
};

// The test program's one 1920x1080x24 server, started on first use (from the test's
// own thread), with DISPLAY pointing at it from then on.
XvfbServer& SharedXvfb();

// Runs `body` on a new thread, whose own X connection goes to `displayName`; DISPLAY is
// restored afterwards and an exception from `body` passed on. For capture on a second
// server or on none.
void RunWithDisplay(const std::string& displayName, const std::function<void()>& body);

// A client of the test's display that draws and arranges what the code under test sees.
// Every call waits until the server has done it.
class XTestClient {
public:
    // On DISPLAY; throws std::runtime_error when it does not open.
    XTestClient();

    // Packed B, G, R, X rows onto the root window at (x, y).
    void PutBgra(int x, int y, int width, int height, const std::vector<unsigned char>& bgra);
    void Fill(int x, int y, int width, int height, unsigned long rgb);
    void WarpPointer(int x, int y);
    // The root window's pixel at (x, y) as 0xRRGGBB, read from the server; -1 when it fails.
    long RootPixel(int x, int y);
    // A rectangle of the root window, rows top to bottom, each pixel 0xRRGGBB; empty when it fails.
    std::vector<std::uint32_t> RootPixels(int x, int y, int width, int height);
    void SetMonitor(const std::string& name, const Platform::X11::MonitorRect& rect, bool primary = false);
    void DeleteMonitor(const std::string& name);

    Platform::X11::Connection& connection() { return *connection_; }

private:
    std::unique_ptr<Platform::X11::Connection> connection_;
};

}  // namespace TestSupport
