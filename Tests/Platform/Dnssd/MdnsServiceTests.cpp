#include "Platform/Dnssd/MdnsService.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include "Platform/Dnssd/MdnsTestKit.h"
#include "Support/Net/NetNamespace.h"
#include "Platform/Text/Utf.h"
#include "Support/Net/ScriptedMdnsHost.h"

namespace Platform::Dnssd {
namespace {

using namespace std::chrono_literals;
using TestSupport::NetNamespace;
using namespace TestKit;

ServiceInstance Instance(const std::wstring& id, const std::string& address) {
    ServiceInstance instance;
    instance.instanceName = L"PondrellScreen-" + id + L"." + kType;
    instance.hostName = L"hosta.local";
    instance.ip6Address = Ipv6FromText(address);
    instance.port = 50000;
    instance.properties = {{L"id", id},  {L"name", L"Desk A"}, {L"w", L"1920"},
                           {L"h", L"1080"}, {L"os", L"1"},        {L"dp", L"1"}};
    return instance;
}

TEST(MdnsServiceTest, PeerBrowsesQueriesResolvesAndSeesTheGoodbye) {
    PONDRELL_REQUIRE_NETNS();
    const TestSupport::LinkedHosts hosts;
    auto serviceA = StartIn(hosts.a);
    auto serviceB = StartIn(hosts.b);

    // A cancelled resolution reports 1223 once, before the cancel returns, and never again.
    std::atomic<int> cancelledCalls{0};
    std::atomic<int> otherCalls{0};
    ResolveRequest lost;
    lost.queryName = L"Nobody." + kType;
    lost.complete = [&](std::uint32_t status, const std::optional<ServiceInstance>&) {
        (status == kStatusCancelled ? cancelledCalls : otherCalls)++;
    };
    RequestHandle lostHandle = 0;
    ASSERT_EQ(serviceB->Resolve(lost, lostHandle), kStatusRequestPending);
    EXPECT_EQ(serviceB->ResolveCancel(lostHandle), kStatusSuccess);
    EXPECT_EQ(cancelledCalls, 1);

    Inbox<DnsRecord> browsed;
    BrowseRequest browse;
    browse.queryName = kType;
    browse.callback = [&browsed](std::uint32_t status, const std::vector<DnsRecord>& records) {
        if (status == kStatusSuccess) {
            for (const auto& record : records) browsed.Push(record);
        }
    };
    RequestHandle browseHandle = 0;
    ASSERT_EQ(serviceB->Browse(browse, browseHandle), kStatusRequestPending);

    const ServiceInstance instance = Instance(L"1a2b3c4d", hosts.addressA);
    Inbox<std::uint32_t> registered;
    RequestHandle registration = 0;
    ASSERT_EQ(RegisterAndWait(*serviceA, hosts.indexA, instance, registration, registered), kStatusRequestPending);

    EXPECT_TRUE(browsed.WaitFor([&](const DnsRecord& record) {
        return record.type == kRecordTypePtr && record.ptrTarget == instance.instanceName && record.ttl > 0 &&
               record.owner == kType;
    }));

    const QueryResult query = QueryUntilFound(*serviceB, kType, kRecordTypePtr);
    ASSERT_EQ(query.status, kStatusSuccess);
    EXPECT_EQ(query.records.front().ptrTarget, instance.instanceName);

    const QueryResult host = QueryUntilFound(*serviceB, L"hosta.local", kRecordTypeAaaa);
    ASSERT_EQ(host.status, kStatusSuccess);
    EXPECT_EQ(host.records.front().aaaa, *instance.ip6Address);
    EXPECT_EQ(serviceB->QueryMulticast(L"nohost.local", kRecordTypeAaaa).status, kStatusTimeout);

    const Resolved resolved = ResolveAndWait(*serviceB, instance.instanceName);
    ASSERT_EQ(resolved.status, kStatusSuccess);
    ASSERT_TRUE(resolved.instance);
    EXPECT_EQ(resolved.instance->hostName, L"hosta.local");
    EXPECT_EQ(resolved.instance->ip6Address, instance.ip6Address);
    EXPECT_EQ(resolved.instance->port, 50000);
    EXPECT_EQ(resolved.instance->interfaceIndex, hosts.indexB);
    // What is left of the shortest lifetime among its records: the service and address
    // records' 120 s, not the TXT record's 4500 s.
    EXPECT_GE(resolved.instance->ttl, 1u);
    EXPECT_LE(resolved.instance->ttl, 120u);
    ASSERT_EQ(resolved.instance->properties.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(resolved.instance->properties[i].key, instance.properties[i].key);
        EXPECT_EQ(resolved.instance->properties[i].value, instance.properties[i].value);
    }

    EXPECT_EQ(serviceA->DeRegister(registration), kStatusRequestPending);
    EXPECT_EQ(registered.Items().size(), 2u);  // the registration, then the deregistration
    EXPECT_TRUE(browsed.WaitFor([&](const DnsRecord& record) {
        return record.ptrTarget == instance.instanceName && record.ttl == 0;
    }));
    EXPECT_EQ(serviceB->BrowseCancel(browseHandle), kStatusSuccess);
    EXPECT_EQ(cancelledCalls, 1);
    EXPECT_EQ(otherCalls, 0);
}

// Every record and resolved instance names the host it came from, and another host's goodbye
// takes nothing from what a host said.
TEST(MdnsServiceTest, RecordsNameTheirSenderAndOnlyItsOwnGoodbyeTakesThemBack) {
    PONDRELL_REQUIRE_NETNS();
    const TestSupport::LinkedHosts hosts;
    hosts.a.AddAddress("va", "fd42::11/64");
    hosts.a.AddAddress("va", "fd42::12/64");
    auto service = StartIn(hosts.b);
    Inbox<DnsRecord> browsed;
    BrowseRequest browse;
    browse.queryName = kType;
    browse.callback = [&browsed](std::uint32_t, const std::vector<DnsRecord>& records) {
        for (const auto& record : records) browsed.Push(record);
    };
    RequestHandle browseHandle = 0;
    ASSERT_EQ(service->Browse(browse, browseHandle), kStatusRequestPending);

    TestSupport::ScriptedMdnsHost hostA(hosts.a, "va");
    const std::string name = "PondrellScreen-aaaa0001._pondrellscreen._tcp.local";
    hostA.Add({{name, "hosta.local", "fd42::11", 50000, {{"id", "aaaa0001"}, {"name", "A"}}}});
    const Resolved resolved = ResolveAndWait(*service, Text::Utf8ToWide(name));
    ASSERT_TRUE(resolved.instance);
    EXPECT_EQ(resolved.instance->source, Ipv6FromText("fd42::11"));
    EXPECT_EQ(resolved.instance->ip6Address, Ipv6FromText("fd42::11"));
    EXPECT_TRUE(browsed.WaitFor([&](const DnsRecord& record) {
        return record.ptrTarget == Text::Utf8ToWide(name) && record.ttl > 0 && record.source == Ipv6FromText("fd42::11");
    }));

    // Another host that starts to answer for the name does not take its resolutions.
    TestSupport::ScriptedMdnsHost hostC(hosts.a, "va");
    hostC.Add({{name, "hostc.local", "fd42::12", 50001, {{"id", "aaaa0001"}, {"name", "A"}}}});
    EXPECT_TRUE(browsed.WaitFor([&](const DnsRecord& record) { return record.source == Ipv6FromText("fd42::12"); }));
    const Resolved claimed = ResolveAndWait(*service, Text::Utf8ToWide(name));
    ASSERT_TRUE(claimed.instance);
    EXPECT_EQ(claimed.instance->source, Ipv6FromText("fd42::11"));
    EXPECT_EQ(claimed.instance->port, 50000);
    hostC.Silence();

    // From now on only the cache can answer. Another host's goodbye reaches the browse with
    // its sender, but leaves A's records in the cache.
    hostA.Silence();
    hostA.Goodbye(name, "fd42::12");
    EXPECT_TRUE(browsed.WaitFor([&](const DnsRecord& record) {
        return record.ttl == 0 && record.source == Ipv6FromText("fd42::12");
    }));
    const Resolved cached = ResolveAndWait(*service, Text::Utf8ToWide(name));
    ASSERT_TRUE(cached.instance);
    EXPECT_EQ(cached.instance->source, Ipv6FromText("fd42::11"));

    // A's own goodbye does.
    hostA.Goodbye(name, "fd42::11");
    EXPECT_TRUE(browsed.WaitFor([&](const DnsRecord& record) {
        return record.ttl == 0 && record.source == Ipv6FromText("fd42::11");
    }));
    Inbox<Resolved> gone;
    ResolveRequest request;
    request.queryName = Text::Utf8ToWide(name);
    request.complete = [&gone](std::uint32_t status, const std::optional<ServiceInstance>& instance) {
        gone.Push({status, instance});
    };
    RequestHandle cancel = 0;
    ASSERT_EQ(service->Resolve(request, cancel), kStatusRequestPending);
    EXPECT_FALSE(gone.WaitFor([](const Resolved&) { return true; }, 1500ms));
    service->ResolveCancel(cancel);
    service->BrowseCancel(browseHandle);
}

// Hosts whose records live a few seconds: a browse reports a silent host's instance gone (a
// PTR record with TTL 0 from that host) once the first of its records runs out, also while
// another host answers for the same name, and what else that host said of the instance
// resolves nothing any more; a host that answers the refresh queries keeps its instance, also
// between the browse's own queries, which by then come seconds apart.
TEST(MdnsServiceTest, ABrowseReportsAnInstanceGoneWhenItsRecordsRunOutUnanswered) {
    PONDRELL_REQUIRE_NETNS();
    const TestSupport::LinkedHosts hosts;
    for (const char* address : {"fd42::11/64", "fd42::12/64", "fd42::13/64", "fd42::14/64"})
        hosts.a.AddAddress("va", address);
    auto service = StartIn(hosts.b);
    Inbox<DnsRecord> browsed;
    BrowseRequest browse;
    browse.queryName = kType;
    browse.callback = [&browsed](std::uint32_t, const std::vector<DnsRecord>& records) {
        for (const auto& record : records) browsed.Push(record);
    };
    RequestHandle browseHandle = 0;
    ASSERT_EQ(service->Browse(browse, browseHandle), kStatusRequestPending);

    using Scripted = TestSupport::ScriptedMdnsHost;
    const std::string shared = "PondrellScreen-aaaa0002._pondrellscreen._tcp.local";
    const std::string other = "PondrellScreen-aaaa0003._pondrellscreen._tcp.local";
    const std::string late = "PondrellScreen-aaaa0004._pondrellscreen._tcp.local";
    constexpr std::uint32_t kLiveTtl = 3;
    Scripted live(hosts.a, "va");
    Scripted silent(hosts.a, "va");
    live.Add({{shared, "live.local", "fd42::11", 50000, {{"id", "aaaa0002"}}, Scripted::AllTtls(kLiveTtl)}});
    const auto started = std::chrono::steady_clock::now();
    // Under the live host's name (heard first), its pointer living 2 s; and under a name of
    // its own, its service record.
    silent.AnnounceUnanswered(
        {shared, "squat.local", "fd42::12", 50001, {{"id", "aaaa0002"}}, {2, 4500, 4500, 4500}}, 1, 0ms);
    silent.AnnounceUnanswered(
        {other, "other.local", "fd42::13", 50002, {{"id", "aaaa0003"}}, {4500, 2, 4500, 120}}, 1, 0ms);
    // Its service record before its pointer.
    silent.AnnouncePointerLast({late, "late.local", "fd42::14", 50003, {{"id", "aaaa0004"}}, {4500, 2, 4500, 120}},
                               300ms);

    const auto goneFrom = [&](const std::string& name, const std::string& source) {
        return [name = Text::Utf8ToWide(name), source = Ipv6FromText(source)](const DnsRecord& record) {
            return record.ttl == 0 && record.ptrTarget == name && record.source == source;
        };
    };
    EXPECT_TRUE(browsed.WaitFor(goneFrom(shared, "fd42::12"), 10s));
    EXPECT_TRUE(browsed.WaitFor(goneFrom(other, "fd42::13"), 10s));
    EXPECT_TRUE(browsed.WaitFor(goneFrom(late, "fd42::14"), 10s));
    // The live host is watched past the point where its records would have run out without
    // a refresh: its last answer to a browse query came about 3 s in, and the next query of
    // the browse comes 7 s in.
    EXPECT_FALSE(browsed.WaitFor(
        goneFrom(shared, "fd42::11"),
        std::chrono::duration_cast<std::chrono::milliseconds>(started + 2 * std::chrono::seconds(kLiveTtl) +
                                                              500ms - std::chrono::steady_clock::now())));
    const Resolved resolved = ResolveAndWait(*service, Text::Utf8ToWide(shared));
    ASSERT_TRUE(resolved.instance);
    EXPECT_EQ(resolved.instance->source, Ipv6FromText("fd42::11"));
    const auto gone = [&](const std::string& source) {
        const auto items = browsed.Items();
        return std::count_if(items.begin(), items.end(), [&](const DnsRecord& record) {
            return record.ttl == 0 && record.source == Ipv6FromText(source);
        });
    };
    EXPECT_EQ(gone("fd42::12"), 1);
    EXPECT_EQ(gone("fd42::13"), 1);
    EXPECT_EQ(gone("fd42::14"), 1);
    service->BrowseCancel(browseHandle);
}

TEST(MdnsServiceTest, EachInterfaceAnswersOnlyForItsOwnRegistration) {
    PONDRELL_REQUIRE_NETNS();
    NetNamespace a;
    NetNamespace b;
    TestSupport::ConnectVeth(a, "va1", b, "vb1");
    TestSupport::ConnectVeth(a, "va2", b, "vb2");
    auto serviceA = StartIn(a);
    auto serviceB = StartIn(b, MdnsOptions{nullptr, std::chrono::milliseconds(500), false});

    const ServiceInstance first = Instance(L"11111111", a.LinkLocalAddress("va1"));
    const ServiceInstance second = Instance(L"22222222", a.LinkLocalAddress("va2"));
    Inbox<std::uint32_t> registered;
    RequestHandle handles[2] = {};
    ASSERT_EQ(RegisterAndWait(*serviceA, a.IndexOf("va1"), first, handles[0], registered), kStatusRequestPending);
    ASSERT_EQ(RegisterAndWait(*serviceA, a.IndexOf("va2"), second, handles[1], registered), kStatusRequestPending);

    Inbox<DnsRecord> browsed;
    BrowseRequest browse;
    browse.interfaceIndex = b.IndexOf("vb2");
    browse.queryName = kType;
    browse.callback = [&browsed](std::uint32_t, const std::vector<DnsRecord>& records) {
        for (const auto& record : records) browsed.Push(record);
    };
    RequestHandle browseHandle = 0;
    ASSERT_EQ(serviceB->Browse(browse, browseHandle), kStatusRequestPending);
    EXPECT_TRUE(browsed.WaitFor([&](const DnsRecord& record) { return record.ptrTarget == second.instanceName; }));

    const Resolved one = ResolveAndWait(*serviceB, first.instanceName);
    const Resolved two = ResolveAndWait(*serviceB, second.instanceName);
    ASSERT_TRUE(one.instance && two.instance);
    EXPECT_EQ(one.instance->interfaceIndex, b.IndexOf("vb1"));
    EXPECT_EQ(one.instance->ip6Address, first.ip6Address);
    EXPECT_EQ(two.instance->interfaceIndex, b.IndexOf("vb2"));
    EXPECT_EQ(two.instance->ip6Address, second.ip6Address);
    serviceB->BrowseCancel(browseHandle);
    for (const auto& record : browsed.Items()) {
        EXPECT_EQ(record.ptrTarget, second.instanceName);
    }
    serviceA->DeRegister(handles[0]);
    serviceA->DeRegister(handles[1]);
}

TEST(MdnsServiceTest, BadRegistrationsAreRefusedWithoutCallback) {
    PONDRELL_REQUIRE_NETNS();
    NetNamespace a;
    a.AddDummy("d0");
    a.AddAddress("d0", "2001:db8::7/64");
    auto service = StartIn(a);
    const std::uint32_t index = a.IndexOf("d0");
    std::atomic<int> calls{0};
    const auto attempt = [&](std::uint32_t ifIndex, ServiceInstance instance) {
        RegisterRequest request;
        request.interfaceIndex = ifIndex;
        request.instance = std::move(instance);
        request.complete = [&calls](std::uint32_t) { ++calls; };
        RequestHandle handle = 0;
        return service->Register(request, handle);
    };
    ServiceInstance longTxt = Instance(L"33333333", "2001:db8::7");
    longTxt.properties[1].value = std::wstring(252, L'n');  // "name=" + 252 bytes
    ServiceInstance noAddress = Instance(L"33333333", "2001:db8::7");
    noAddress.ip6Address.reset();
    EXPECT_EQ(attempt(index, longTxt), kStatusInvalidParameter);
    EXPECT_EQ(attempt(index, noAddress), kStatusInvalidParameter);
    EXPECT_EQ(attempt(index, Instance(L"33333333", "2001:db8::8")), kStatusInvalidParameter);  // not held
    EXPECT_EQ(attempt(0, Instance(L"33333333", "2001:db8::7")), kStatusInvalidParameter);
    EXPECT_EQ(service->DeRegister(12345), kStatusInvalidParameter);
    EXPECT_EQ(calls, 0);
}

// An owner on its way out does not wait out a query's window: a stop, asked before the query
// or while it waits, ends it at once with nothing. The window here is an hour, so only the
// stop can end it; the query itself stays for its window and is dropped with the service.
TEST(MdnsServiceTest, StoppedQueryEndsAtOnceWithNothing) {
    PONDRELL_REQUIRE_NETNS();
    NetNamespace a;
    a.AddDummy("d0");
    a.AddAddress("d0", "2001:db8::7/64");
    MdnsOptions options;
    options.queryWindow = std::chrono::hours(1);
    auto service = StartIn(a, options);

    std::stop_source early;
    early.request_stop();
    const QueryResult before = service->QueryMulticastUntil(kType, kRecordTypePtr, early.get_token());
    EXPECT_EQ(before.status, kStatusTimeout);
    EXPECT_TRUE(before.records.empty());

    std::stop_source later;
    std::promise<QueryResult> answered;
    std::thread asking([&] { answered.set_value(service->QueryMulticastUntil(kType, kRecordTypePtr, later.get_token())); });
    std::future<QueryResult> result = answered.get_future();
    later.request_stop();
    asking.join();
    EXPECT_EQ(result.get().status, kStatusTimeout);
}

}  // namespace
}  // namespace Platform::Dnssd
