#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

// The virtual display driver as it runs in the user's session: a thread of the tray program
// that watches the simulated device registry and, while the driver's device is started,
// offers the sizes of the driver's settings file on the session's X display. It prefers a
// spare connector output that a free CRTC can drive (a real monitor to window managers);
// without one it offers a RandR monitor area on the root window. A changed settings file is
// read at the next start of the device. It touches no display but its own.
namespace Platform::VirtualDriver {

struct SessionDriverOptions {
    std::string display;               // the session's X display; $DISPLAY when empty
    std::string registryFolder;        // the simulated device registry
    std::string machineConfiguration;  // names the driver's settings folder (VDDPATH)
    // Receives the driver's lines ("[Pondrell Screen][VirtualDisplayDriver] ..."); the program
    // hands in its logger, so that this layer does not reach up to it.
    std::function<void(const std::string&)> log;
    // Called on the driver's thread after each look at the registry; for tests.
    std::function<void()> reconciled;
};

class SessionDriver {
public:
    // Starts the thread; a display that cannot be opened ends it with a log line, and
    // without its stop descriptor (eventfd) no thread starts and a line says why.
    explicit SessionDriver(SessionDriverOptions options);
    // Takes down what the driver offers and ends the thread.
    ~SessionDriver();
    SessionDriver(const SessionDriver&) = delete;
    SessionDriver& operator=(const SessionDriver&) = delete;

private:
    void Run();

    SessionDriverOptions options_;
    int stopFd_ = -1;
    std::thread thread_;
};

// The driver with the installed paths, on $DISPLAY, writing its lines to `log`.
std::unique_ptr<SessionDriver> StartSessionDriver(std::function<void(const std::string&)> log);

}  // namespace Platform::VirtualDriver
