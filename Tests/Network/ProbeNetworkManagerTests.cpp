// The reachability probe against a running network manager on [::1].
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Network/NetworkConfig.h"
#include "Network/NetworkManager.h"
#include "Network/Discovery/ReachabilityProbe.h"

namespace Network {
namespace {

// The prober against the responder it is made for: a running network manager on [::1].
TEST(ReachabilityProbe, PassesAgainstANetworkManagerOnLoopback) {
    NetworkManager manager(nullptr);
    NetworkConfig config;
    config.discoveryInstanceId = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(manager.Initialize(config));

    // The id decides only for the probe request; a legacy ping passes with any of the ids tried
    // here.
    const struct {
        const char* what;
        bool useProbeRequest;
        std::string id;
        bool passes;
    } cases[] = {
        {"probe request (dp 1)", true, config.discoveryInstanceId, true},
        {"legacy ping (dp 0)", false, config.discoveryInstanceId, true},
        {"legacy ping with another id is echoed all the same", false, "another-id", true},
        {"probe request for another id is not answered", true, "another-id", false},
    };
    for (const auto& c : cases) {
        // The probe fills in localAddress, so each row needs a new endpoint or an earlier row's
        // address could pass the check.
        NetworkEndpoint endpoint;
        endpoint.address = "::1";
        endpoint.port = manager.ListeningPort();
        // Starts negative so that the check for at least 0 proves the probe stored a time.
        double roundTripMs = -1.0;
        // The row without an answer has to wait out its limit, so it gets 0.2 instead of 2.0 to
        // keep the test short.
        EXPECT_EQ(ProbeTarget(endpoint, c.id, c.useProbeRequest, c.passes ? 2.0 : 0.2, roundTripMs), c.passes)
            << c.what;
        if (c.passes) {
            EXPECT_GE(roundTripMs, 0.0) << c.what;
            EXPECT_EQ(endpoint.localAddress, "::1") << c.what;
        }
    }
    manager.Stop();
}

}  // namespace
}  // namespace Network
