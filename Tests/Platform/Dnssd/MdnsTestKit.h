/*
 * Runs MdnsService instances inside network namespaces and turns their callback requests into
 * calls that block until an answer or a time limit. A completion callback pushes its result into
 * an Inbox, and the test thread waits on that inbox with a predicate. The callbacks hold the inbox
 * by reference, so it has to outlive the request that feeds it.
 */
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dnssd/MdnsService.h"
#include "Support/Net/DnsRecords.h"
#include "Support/Net/NetNamespace.h"

// Helpers of the tests that run MdnsService instances in simulated hosts.
namespace Platform::Dnssd::TestKit {

using namespace std::chrono_literals;
using TestSupport::NetNamespace;

inline const std::wstring kType = L"_pondrellscreen._tcp.local";

using TestSupport::Ipv6FromText;

// Collects callbacks and lets the test wait for a condition over them.
template <typename T>
class Inbox {
public:
    void Push(T item) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }
    // The predicate sees the items collected so far as well as new ones, so an event that came
    // before the wait still counts. Nothing is removed, so repeating a met condition succeeds at
    // once. It runs with mutex_ held and must not call back into the same Inbox.
    template <typename Predicate>
    bool WaitFor(Predicate predicate, std::chrono::milliseconds timeout = 8s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& item : items_) {
                if (predicate(item)) return true;
            }
            return false;
        });
    }
    // Hands out a copy, so the caller can iterate while callbacks go on pushing.
    std::vector<T> Items() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

struct Resolved {
    std::uint32_t status = 0;
    std::optional<ServiceInstance> instance;
};

inline std::unique_ptr<MdnsService> StartIn(const NetNamespace& ns, MdnsOptions options = {}) {
    return ns.Run([&] { return std::make_unique<MdnsService>(options); });
}

inline std::uint32_t RegisterAndWait(MdnsService& service, std::uint32_t ifIndex, const ServiceInstance& instance,
                              RequestHandle& handle, Inbox<std::uint32_t>& inbox) {
    RegisterRequest request;
    request.interfaceIndex = ifIndex;
    request.instance = instance;
    // The inbox belongs to the caller because the service keeps this callback after the return:
    // deregistering later pushes a second status.
    request.complete = [&inbox](std::uint32_t status) { inbox.Push(status); };
    const auto status = service.Register(request, handle);
    // A refused registration makes no callback, so waiting for one would only use up the 5 s.
    if (status == kStatusRequestPending) {
        EXPECT_TRUE(inbox.WaitFor([](std::uint32_t s) { return s == kStatusSuccess; }, 5s));
    }
    return status;
}

inline Resolved ResolveAndWait(MdnsService& service, const std::wstring& name) {
    Inbox<Resolved> inbox;
    ResolveRequest request;
    request.queryName = name;
    request.complete = [&inbox](std::uint32_t status, const std::optional<ServiceInstance>& instance) {
        inbox.Push({status, instance});
    };
    RequestHandle cancel = 0;
    EXPECT_EQ(service.Resolve(request, cancel), kStatusRequestPending);
    // Cancelling runs the completion before it returns, so front() below has an item and no
    // callback can reach the local inbox afterwards.
    if (!inbox.WaitFor([](const Resolved&) { return true; }, 5s)) {
        service.ResolveCancel(cancel);
    }
    return inbox.Items().front();
}

// Multicast answers are limited to one per record per second, so a query may come
// right after an announcement and hear nothing: ask a few times.
inline QueryResult QueryUntilFound(MdnsService& service, const std::wstring& name, std::uint16_t type) {
    QueryResult result;
    for (int attempt = 0; attempt < 6 && result.status != kStatusSuccess; ++attempt) {
        result = service.QueryMulticast(name, type);
    }
    return result;
}

}  // namespace Platform::Dnssd::TestKit
