// A virtual X server of its own per test program, and an XTest client.
#include "XvfbServer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Support/SystemFolder.h"

namespace TestSupport {

namespace {
constexpr const char* kSocketFolder = "/tmp/.X11-unix";
constexpr const char* kCompiledKeymapFolder = "/var/lib/xkb";
constexpr int kStartAttempts = 3;
constexpr std::chrono::seconds kStartWait{30};
}  // namespace

XvfbServer::XvfbServer(int width, int height, int depth, const ChildOptions& options,
                       const std::vector<std::string>& extraArguments) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    ChildOptions placed = options;
    if (!options.netnsPath.empty()) {
        // The server replaces whatever socket file has its display number; outside the
        // namespace that file would belong to another server.
        // Both mount points exist only where an X server ran before or its package made
        // them: made here as the server would make them.
        EnsureSystemFolder(kSocketFolder, 01777);
        socketFolder_ = std::make_unique<TempFolder>("pondrell-xvfb-sockets");
        ::chmod(socketFolder_->Path().c_str(), 01777);
        placed.bindMounts.emplace_back(socketFolder_->Path().string(), kSocketFolder);
        // With -displayfd no lock file is taken, so servers in other namespaces may have the
        // same display number; each compiles its keymap to "server-<number>.xkm" in this
        // folder, and two writing one file at once fail with "Failed to compile keymap".
        EnsureSystemFolder(kCompiledKeymapFolder, 0755);
        keymapFolder_ = std::make_unique<TempFolder>("pondrell-xvfb-keymaps");
        placed.bindMounts.emplace_back(keymapFolder_->Path().string(), kCompiledKeymapFolder);
    }
    std::vector<std::string> command{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-noreset", "-nolisten", "tcp"};
    command.insert(command.end(), extraArguments.begin(), extraArguments.end());
    // On a loaded machine a server now and then neither names its display nor ends (seen
    // with several test programs starting servers at once): such a server is replaced, as a
    // user would start it again, rather than failing the test.
    std::string outcome;
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        child_ = std::make_unique<ChildProcess>(command, placed);
        const auto number = child_->ReadLine(kStartWait);
        if (number && !number->empty()) {
            displayName_ = ":" + *number;
            return;
        }
        const auto ended = child_->Wait(std::chrono::milliseconds(0));
        outcome = ended ? "ended with " + std::to_string(*ended) : "still silent after " +
                                                                      std::to_string(kStartWait.count()) + " s";
        child_->Kill();
        child_.reset();
    }
    throw std::runtime_error("Xvfb named no display in " + std::to_string(kStartAttempts) +
                             " starts; the last " + outcome);
}

XvfbServer& SharedXvfb() {
    static XvfbServer server = [] {
        XvfbServer started(1920, 1080, 24);
        ::setenv("DISPLAY", started.DisplayName().c_str(), 1);
        return started;
    }();
    return server;
}

void RunWithDisplay(const std::string& displayName, const std::function<void()>& body) {
    const char* previous = ::getenv("DISPLAY");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("DISPLAY", displayName.c_str(), 1);
    // Thrown on the thread, an exception would end the whole test program.
    std::exception_ptr failure;
    std::thread([&] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (saved) {
        ::setenv("DISPLAY", saved->c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

XTestClient::XTestClient() : connection_(Platform::X11::Connection::Open()) {
    if (!connection_) {
        throw std::runtime_error("no X display for the test client");
    }
}

void XTestClient::PutBgra(int x, int y, int width, int height, const std::vector<unsigned char>& bgra) {
    Display* display = connection_->display();
    const int screen = DefaultScreen(display);
    std::vector<char> copy(bgra.begin(), bgra.end());
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                 ZPixmap, 0, copy.data(), static_cast<unsigned>(width), static_cast<unsigned>(height),
                                 32, width * 4);
    if (image == nullptr) {
        throw std::runtime_error("XCreateImage failed");
    }
    image->byte_order = LSBFirst;
    GC gc = XCreateGC(display, connection_->root(), 0, nullptr);
    XSetSubwindowMode(display, gc, IncludeInferiors);
    XPutImage(display, connection_->root(), gc, image, 0, 0, x, y, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(display, gc);
    image->data = nullptr;
    XDestroyImage(image);
    if (!connection_->Sync()) {
        throw std::runtime_error("XPutImage failed");
    }
}

void XTestClient::Fill(int x, int y, int width, int height, unsigned long rgb) {
    Display* display = connection_->display();
    GC gc = XCreateGC(display, connection_->root(), 0, nullptr);
    XSetSubwindowMode(display, gc, IncludeInferiors);
    XSetForeground(display, gc, rgb);
    XFillRectangle(display, connection_->root(), gc, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XFreeGC(display, gc);
    connection_->Sync();
}

void XTestClient::WarpPointer(int x, int y) {
    XWarpPointer(connection_->display(), 0, connection_->root(), 0, 0, 0, 0, x, y);
    connection_->Sync();
}

long XTestClient::RootPixel(int x, int y) {
    const auto pixels = RootPixels(x, y, 1, 1);
    return pixels.empty() ? -1 : static_cast<long>(pixels[0]);
}

std::vector<std::uint32_t> XTestClient::RootPixels(int x, int y, int width, int height) {
    XImage* image = XGetImage(connection_->display(), connection_->root(), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return {};
    }
    std::vector<std::uint32_t> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xFFFFFF));
        }
    }
    XDestroyImage(image);
    return pixels;
}

void XTestClient::SetMonitor(const std::string& name, const Platform::X11::MonitorRect& rect, bool primary) {
    Display* display = connection_->display();
    XRRMonitorInfo info;
    std::memset(&info, 0, sizeof info);
    info.name = XInternAtom(display, name.c_str(), False);
    info.primary = primary ? True : False;
    info.automatic = False;
    info.x = rect.x;
    info.y = rect.y;
    info.width = rect.width;
    info.height = rect.height;
    // Keep 96 dpi, as the server's own monitor has.
    info.mwidth = rect.width * 254 / 960;
    info.mheight = rect.height * 254 / 960;
    // The server refuses to redefine a monitor in place: a changed one is made anew.
    XRRDeleteMonitor(display, connection_->root(), info.name);
    connection_->Sync();
    XRRSetMonitor(display, connection_->root(), &info);
    if (!connection_->Sync()) {
        throw std::runtime_error("XRRSetMonitor failed");
    }
}

void XTestClient::DeleteMonitor(const std::string& name) {
    Display* display = connection_->display();
    XRRDeleteMonitor(display, connection_->root(), XInternAtom(display, name.c_str(), False));
    connection_->Sync();
}

}  // namespace TestSupport
