#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"

namespace TestSupport {

// An Xorg server on the dummy video driver, for tests where a RandR output must appear
// (Xvfb has one fixed output). It starts with DUMMY0 alone at (0,0) on a 1920x1080 screen;
// DUMMY1 to DUMMY15 are spare and report disconnected until a mode is set on them. The
// server is stopped (SIGTERM, SIGKILL after 5 s) and its folder removed with the object.
class XorgDummyServer {
public:
    // Why no server can be started here (not root, Xorg or its dummy driver missing), or
    // nothing. Tests skip with "Xorg dummy server unavailable: " and the reason.
    static std::optional<std::string> Unavailable();

    // Throws std::runtime_error, with the log's "(EE)" lines, when the server does not come up.
    XorgDummyServer();
    ~XorgDummyServer();
    XorgDummyServer(const XorgDummyServer&) = delete;
    XorgDummyServer& operator=(const XorgDummyServer&) = delete;

    // ":N"
    const std::string& Display() const { return display_; }
    pid_t Pid() const { return server_->Pid(); }

private:
    std::string ErrorLines() const;

    TempFolder folder_{"pondrell-xorg"};
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

}  // namespace TestSupport

#define SKIP_WITHOUT_XORG_DUMMY()                                                     \
    do {                                                                              \
        if (const auto unavailable = ::TestSupport::XorgDummyServer::Unavailable()) { \
            GTEST_SKIP() << "Xorg dummy server unavailable: " << *unavailable;        \
        }                                                                             \
    } while (false)
