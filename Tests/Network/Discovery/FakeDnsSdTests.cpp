// The fake DNS-SD backend keeps the contract the discovery engine relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "Support/Net/FakeDnsSd.h"

namespace TestSupport {
namespace {

using namespace Platform::Dnssd;

// The backend contract the engine relies on, checked on the fake itself so engine tests
// can trust it.
TEST(FakeDnsSd, CallbacksComeOnItsThreadAndCancelsEndThem) {
    FakeDnsSd fake;
    // Callbacks run on the fake's own thread, so the test's vector needs a lock.
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::thread::id>> browseCalls;
    BrowseRequest browse;
    browse.queryName = L"_pondrellscreen._tcp.local";
    browse.callback = [&](std::uint32_t status, const std::vector<DnsRecord>&) {
        std::lock_guard<std::mutex> lock(mutex);
        browseCalls.emplace_back(status, std::this_thread::get_id());
    };
    RequestHandle cancel = 0;
    ASSERT_EQ(fake.Browse(browse, cancel), kStatusRequestPending);
    fake.EmitBrowse(kStatusSuccess,
                    {DnsRecord{L"_pondrellscreen._tcp.local", kRecordTypePtr, 120, L"x", {}, {}}});
    // Waits for the emitted answer to be delivered before the cancel, which fixes the order of the
    // two statuses checked below.
    fake.Drain();
    EXPECT_EQ(fake.BrowseCancel(cancel), kStatusSuccess);
    // Emitted after the cancel, so it must reach nobody: the count stays at two, the answer and
    // the cancellation.
    fake.EmitBrowse(kStatusSuccess, {});
    fake.Drain();

    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(browseCalls.size(), 2u);
    EXPECT_EQ(browseCalls[0].first, kStatusSuccess);
    EXPECT_EQ(browseCalls[1].first, kStatusCancelled);
    for (const auto& call : browseCalls) {
        EXPECT_EQ(call.second, fake.CallbackThread());
    }
}

TEST(FakeDnsSd, ResolveCancelAndDeRegisterFinishBeforeReturning) {
    FakeDnsSd fake;
    FakeDnsSd::ResolveScript silent;
    // With no callback status scripted, the fake never completes this request by itself, so the
    // one completion counted can only come from the cancel.
    silent.callbackStatus.reset();
    fake.ScriptResolve(L"quiet", silent);
    std::atomic<int> resolveCalls{0};
    std::atomic<std::uint32_t> lastStatus{0};
    ResolveRequest resolve;
    resolve.queryName = L"quiet";
    resolve.complete = [&](std::uint32_t status, const std::optional<ServiceInstance>&) {
        lastStatus = status;
        ++resolveCalls;
    };
    RequestHandle cancel = 0;
    ASSERT_EQ(fake.Resolve(resolve, cancel), kStatusRequestPending);
    fake.ResolveCancel(cancel);
    // Read without a Drain on purpose: the count is already 1 only if the cancelled callback has
    // run before ResolveCancel returned. Code that frees what the callback uses right after a
    // cancel depends on this.
    EXPECT_EQ(resolveCalls.load(), 1);
    EXPECT_EQ(lastStatus.load(), kStatusCancelled);
    fake.ResolveCancel(cancel);  // nothing more for a finished request
    EXPECT_EQ(resolveCalls.load(), 1);

    std::atomic<int> registerCalls{0};
    RegisterRequest registration;
    registration.complete = [&](std::uint32_t) { ++registerCalls; };
    RequestHandle handle = 0;
    ASSERT_EQ(fake.Register(registration, handle), kStatusRequestPending);
    // Register completes later on the fake's thread, so the test has to wait for it here.
    fake.Drain();
    EXPECT_EQ(registerCalls.load(), 1);
    fake.DeRegister(handle);
    // DeRegister reports through the same callback as Register, hence 2, and again without a
    // Drain, as it finishes before returning.
    EXPECT_EQ(registerCalls.load(), 2);
    EXPECT_TRUE(fake.ActiveRegistrations().empty());
}

}  // namespace
}  // namespace TestSupport
