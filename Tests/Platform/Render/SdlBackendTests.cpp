// The SDL backend beside the X11 layer: SDL's video takes the process's X error handler at
// its start and puts back what it found at its end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "Platform/Render/SdlBackend.h"
#include "Platform/X11/Connection.h"
#include "Support/X11/XvfbServer.h"
// Last: its macros clash with names above.
#include <X11/Xlib.h>

namespace Platform::Render {
namespace {

// In a process where SDL's video is the first to open a display, as in a receiver that
// shows a window before anything else touched X.
TEST(SdlBackend, AnXErrorAfterSdlVideoEndedIsRecordedOnItsConnection) {
    TestSupport::SharedXvfb();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pondrell-no-bus", 1);
    SdlBackend backend;
    ASSERT_TRUE(backend.Initialize()) << backend.LastError();
    const auto connection = Platform::X11::Connection::Open();
    ASSERT_TRUE(connection);
    backend.Shutdown();

    // A window that does not exist: Xlib's default handler would end the process here.
    XWindowAttributes attributes;
    EXPECT_EQ(XGetWindowAttributes(connection->display(), 0x3fffffff, &attributes), 0);
    EXPECT_EQ(connection->TakeErrors(), 1);
    EXPECT_TRUE(connection->Sync());
}

}  // namespace
}  // namespace Platform::Render
