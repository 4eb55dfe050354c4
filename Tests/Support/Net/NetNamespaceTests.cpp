// The network namespace kit: links, addresses, children inside and clean-up.
#include "Support/Command.h"
#include "NetNamespace.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace TestSupport {
namespace {

// Tests the namespace kit against the real kernel, each test skipping itself where namespaces
// cannot be made. Together they cover clean-up on destruction, links that come up with usable
// addresses, and child programs and threads that run inside while the caller stays outside. This
// helper looks a name up in a fresh listing on every call, so its answer changes once the
// namespace is gone.
bool Exists(const std::string& name) {
    const auto names = ExistingKitNamespaces();
    return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(NetNamespaceKit, RemovesNamespaceAndLinksWhenDestroyed) {
    PONDRELL_REQUIRE_NETNS();
    std::string nameA;
    std::string nameB;
    {
        NetNamespace a;
        NetNamespace b;
        // Copied out because the objects, and their names with them, end with this block, while
        // the checks below still need the names.
        nameA = a.Name();
        nameB = b.Name();
        ConnectVeth(a, "va", b, "vb");
        a.AddDummy("d0");
        EXPECT_TRUE(Exists(nameA));
        EXPECT_NE(a.Ip({"-o", "link", "show"}).find("d0"), std::string::npos);
    }
    EXPECT_FALSE(Exists(nameA));
    EXPECT_FALSE(Exists(nameB));
}

TEST(NetNamespaceKit, LinksComeUpWithoutTentativeAddresses) {
    PONDRELL_REQUIRE_NETNS();
    NetNamespace a;
    NetNamespace b;
    ConnectVeth(a, "va", b, "vb");
    a.AddAddress("va", "2001:db8:5::1/64");
    EXPECT_TRUE(a.WaitNoTentative(std::chrono::seconds(2)));
    // rfind with start 0 matches only at the front, so this tests for a prefix.
    EXPECT_EQ(a.LinkLocalAddress("va").rfind("fe80:", 0), 0u);
    // Index 1 belongs to the loopback, so a real link has a higher one.
    EXPECT_GT(a.IndexOf("va"), 1u);
}

TEST(NetNamespaceKit, ChildRunsInsideWithItsOwnHostName) {
    PONDRELL_REQUIRE_NETNS();
    NetNamespace a;
    a.AddDummy("d0");
    ChildProcess child = a.Spawn({"sh", "-c", "hostname; ip -o link show d0 >/dev/null && echo inside"},
                                 std::string("simhost"));
    EXPECT_EQ(child.ReadLine(std::chrono::seconds(5)), "simhost");
    EXPECT_EQ(child.ReadLine(std::chrono::seconds(5)), "inside");
    EXPECT_EQ(child.Wait(std::chrono::seconds(5)), 0);
}

TEST(NetNamespaceKit, ThreadRunsInsideWithoutMovingTheCaller) {
    PONDRELL_REQUIRE_NETNS();
    NetNamespace a;
    a.AddDummy("kitdummy0");
    const auto inside = a.Run([] { return RunCommand({"cat", "/proc/thread-self/net/dev"}).output; });
    EXPECT_NE(inside.find("kitdummy0"), std::string::npos);
    // The same listing taken from the test's own thread must lack the link, or Run would have
    // moved the caller too.
    const auto outside = RunCommand({"cat", "/proc/thread-self/net/dev"}).output;
    EXPECT_EQ(outside.find("kitdummy0"), std::string::npos);
}

}  // namespace
}  // namespace TestSupport
