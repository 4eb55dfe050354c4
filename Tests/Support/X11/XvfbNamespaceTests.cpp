// The X server fixture inside simulated hosts, as the two-host tests use it. Each server's
// socket folder and keymap folder are mounted over the machine's, which a fresh machine
// lacks until an X server has run there.
#include <gtest/gtest.h>

#include <string>

#include "Support/Net/NetNamespace.h"
#include "XvfbServer.h"

namespace {

using TestSupport::ChildOptions;
using TestSupport::NetNamespace;
using TestSupport::XvfbServer;

// Fills the root window of the server inside `host` and reads a pixel back.
long FillAndRead(const NetNamespace& host, const XvfbServer& server, unsigned long rgb) {
    return host.Run([&] {
        long pixel = -1;
        TestSupport::RunWithDisplay(server.DisplayName(), [&] {
            TestSupport::XTestClient client;
            client.Fill(0, 0, 640, 480, rgb);
            pixel = client.RootPixel(320, 240);
        });
        return pixel;
    });
}

TEST(XvfbInNamespaces, EachHostHasAServerOfItsOwnOnTheSameDisplayNumber) {
    PONDRELL_REQUIRE_NETNS();
    const NetNamespace first;
    const NetNamespace second;
    const XvfbServer a(640, 480, 24, ChildOptions{first.Path(), std::nullopt, {}});
    const XvfbServer b(640, 480, 24, ChildOptions{second.Path(), std::nullopt, {}});
    EXPECT_EQ(a.DisplayName(), b.DisplayName()) << "each host starts with no server";
    EXPECT_EQ(FillAndRead(first, a, 0x3366CC), 0x3366CC);
    EXPECT_EQ(FillAndRead(second, b, 0xCC6633), 0xCC6633);
    EXPECT_EQ(FillAndRead(first, a, 0x3366CC), 0x3366CC) << "the second host drew on the first's screen";
}

}  // namespace
