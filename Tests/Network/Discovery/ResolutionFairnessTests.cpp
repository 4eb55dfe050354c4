// Resolutions side by side: names that never answer, from many hosts, hold up no other host's
// name, and each host's names go one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryEngineFixture.h"
#include "DiscoveryLog.h"

namespace Network {
namespace {

using namespace std::chrono_literals;
using namespace EngineTest;
using TestSupport::Ipv6FromText;

std::optional<Platform::Dnssd::Ipv6Address> Host(int number) {
    return Ipv6FromText("fd43::" + std::to_string(number));
}

DnsRecord PtrFrom(const std::wstring& name, const std::optional<Platform::Dnssd::Ipv6Address>& host) {
    DnsRecord record = PtrRecord(name);
    record.source = host;
    return record;
}

bool Lists(const RecordingListener& listener, const std::string& id) {
    for (const auto& call : listener.Calls()) {
        for (const auto& device : call.devices) {
            if (device.id == id) return true;
        }
    }
    return false;
}

// Waits until the backend has been asked for `count` resolutions.
bool WaitAsked(const FakeDnsSd& dnsSd, std::size_t count) {
    for (int i = 0; i < 1000 && dnsSd.ResolvesAsked().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return dnsSd.ResolvesAsked().size() >= count;
}

// Sixteen hosts announce names that never answer, four each, with a time-out far longer than
// the test: a name from another host is still resolved and listed at once, and only the first
// name of each flooding host was asked for.
TEST_F(DiscoveryEngine, NamesThatNeverAnswerHoldUpNoOtherHostsName) {
    constexpr int kHosts = 16;
    BonjourDiscoveryConfig config = Config("self0020");
    config.resolveTimeoutSeconds = 3600.0;
    engine_.Start(config);
    const std::string prefix = UniqueProbeId("mute");
    std::vector<DnsRecord> flood;
    std::vector<std::wstring> firsts;
    for (int name = 0; name < 4; ++name) {
        for (int host = 1; host <= kHosts; ++host) {
            const std::wstring service = PeerName(prefix + "-" + std::to_string(host) + "-" + std::to_string(name));
            dnsSd_->ScriptResolve(service, {9506, std::nullopt, std::nullopt, {}});
            flood.push_back(PtrFrom(service, Host(host)));
            if (name == 0) firsts.push_back(service);
        }
    }
    dnsSd_->EmitBrowse(0, flood);
    ASSERT_TRUE(WaitAsked(*dnsSd_, kHosts));

    const std::string id = UniqueProbeId("real");
    dnsSd_->ScriptResolve(PeerName(id), {9506, 0, PeerInstance(id, "fe80::1", 2), {}});
    dnsSd_->EmitBrowse(0, {PtrFrom(PeerName(id), Host(100))});
    ASSERT_TRUE(listener_->WaitForCalls(1));
    EXPECT_TRUE(Lists(*listener_, id));

    auto asked = dnsSd_->ResolvesAsked();
    asked.erase(std::remove(asked.begin(), asked.end(), PeerName(id)), asked.end());
    std::sort(asked.begin(), asked.end());
    std::sort(firsts.begin(), firsts.end());
    EXPECT_EQ(asked, firsts);
    // No thread waits for a name in hand.
    EXPECT_LE(engine_.ResolveThreadsForTesting(), BonjourDiscovery::Impl::kResolveThreads);

    // A stop withdraws the names in hand without waiting for them.
    engine_.Stop();
    EXPECT_TRUE(DiscoveryLines(log_, "DNS-SD Resolve timeout").empty());
    EXPECT_TRUE(DiscoveryLines(log_, "DNS-SD Resolve completed service=" + WideToUtf8(firsts[0])).empty());
    engine_.WaitForResolutionsForTesting();
}

// A host's next name goes when the one in hand has ended: here when it timed out.
TEST_F(DiscoveryEngine, AHostsNextNameGoesWhenItsNameInHandTimesOut) {
    BonjourDiscoveryConfig config = Config("self0021");
    config.resolveTimeoutSeconds = 0.1;
    engine_.Start(config);
    const std::string mute = UniqueProbeId("mute");
    const std::string id = UniqueProbeId("next");
    dnsSd_->ScriptResolve(PeerName(mute), {9506, std::nullopt, std::nullopt, {}});
    dnsSd_->ScriptResolve(PeerName(id), {9506, 0, PeerInstance(id, "fe80::1", 2), {}});
    dnsSd_->EmitBrowse(0, {PtrFrom(PeerName(mute), Host(1)), PtrFrom(PeerName(id), Host(1))});
    ASSERT_TRUE(listener_->WaitForCalls(1));
    EXPECT_TRUE(Lists(*listener_, id));
    EXPECT_EQ(dnsSd_->ResolvesAsked(), (std::vector<std::wstring>{PeerName(mute), PeerName(id)}));
    const std::string service = WideToUtf8(PeerName(mute));
    EXPECT_EQ(DiscoveryLines(log_, "DNS-SD Resolve completed service=" + service),
              (std::vector<std::string>{"DNS-SD Resolve completed service=" + service + " status=1223 hasInstance=0"}));
    const auto lines = DiscoveryLines(log_);
    const auto timeout = std::find(lines.begin(), lines.end(), "DNS-SD Resolve timeout service=" + service + " timeoutMs=100");
    const auto received = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind("Windows DNS-SD peer received id=" + id, 0) == 0;
    });
    EXPECT_LT(timeout, received);
}

// A listener that stops discovery when it hears of a device: it is called on a resolver
// thread, which must not wait for itself.
class StoppingListener : public BonjourDiscoveryListener {
public:
    explicit StoppingListener(BonjourDiscovery::Impl& engine) : engine_(engine) {}
    void OnDevicesChanged(const std::vector<DiscoveredDevice>& devices) override {
        if (!devices.empty()) {
            engine_.Stop();
            stopped_.Set();
        }
    }
    bool WaitStopped() { return stopped_.Wait(10s); }

private:
    BonjourDiscovery::Impl& engine_;
    DiscoveryEvent stopped_;
};

TEST_F(DiscoveryEngine, AListenerMayStopDiscoveryFromAResolution) {
    const auto stopping = std::make_shared<StoppingListener>(engine_);
    engine_.SetListener(stopping);
    engine_.Start(Config("self0022"));
    const std::string id = UniqueProbeId("stopper");
    dnsSd_->ScriptResolve(PeerName(id), {9506, 0, PeerInstance(id, "fe80::1", 2), {}});
    dnsSd_->EmitBrowse(0, {PtrFrom(PeerName(id), Host(1))});
    ASSERT_TRUE(stopping->WaitStopped());
    EXPECT_FALSE(engine_.IsRunning());
    engine_.WaitForResolutionsForTesting();
    // It starts again and resolves again.
    engine_.SetListener(listener_);
    engine_.Start(Config("self0022"));
    dnsSd_->EmitBrowse(0, {PtrFrom(PeerName(id), Host(1))});
    ASSERT_TRUE(listener_->WaitForCalls(1));
    EXPECT_TRUE(Lists(*listener_, id));
}

}  // namespace
}  // namespace Network
