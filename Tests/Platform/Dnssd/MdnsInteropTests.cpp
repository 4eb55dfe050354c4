/*
 * Runs two simulated hosts joined by a virtual link and checks discovery in both directions
 * between our service and the Avahi daemons. Our responder on A publishes an instance that B's
 * daemon must resolve, then A's daemon publishes one that our querier on B must find and resolve.
 * Both publishers on A use the same host name, so the test ends by checking that the daemon
 * neither logged a conflict nor took another name. The helpers before the test turn tool output
 * and properties into comparable values and repeat lookups until a deadline.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Dnssd/AvahiHost.h"
#include "Platform/Dnssd/MdnsService.h"
#include "Platform/Dnssd/MdnsTestKit.h"
#include "Support/Net/NetNamespace.h"

// Our responder and querier next to the system mDNS daemon, each simulated host with its
// own daemon, bus and host name.
namespace Platform::Dnssd {
namespace {

using namespace TestKit;
using TestSupport::AvahiHost;

const std::string kTypeText = "_pondrellscreen._tcp";

// One resolved line of `avahi-browse -rpt`:
// =;interface;protocol;name;type;domain;host;address;port;"txt" "txt" ...
struct BrowsedService {
    std::string interfaceName;
    std::string protocol;
    std::string name;
    std::string hostName;
    std::string address;
    std::string port;
    std::vector<std::string> txt;  // sorted: the daemon does not keep the order
};

// Splits at every semicolon, even inside quotes, so the values published in this test must not
// contain one.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ';')) {
        fields.push_back(field);
    }
    return fields;
}

// "a=1" "name=Desk A" -> {a=1, name=Desk A}
std::vector<std::string> QuotedStrings(const std::string& text) {
    std::vector<std::string> strings;
    std::size_t at = 0;
    while ((at = text.find('"', at)) != std::string::npos) {
        const std::size_t end = text.find('"', at + 1);
        // An opening quote without a partner ends the scan; the strings found before it are kept.
        if (end == std::string::npos) {
            break;
        }
        strings.push_back(text.substr(at + 1, end - at - 1));
        // Continues behind the closing quote, which would otherwise be taken for the next opening
        // one. In "a=1" "b=2" the first pair is at 0 and 4, the search resumes at 5 and finds the
        // next opening quote at 6.
        at = end + 1;
    }
    std::sort(strings.begin(), strings.end());
    return strings;
}

std::optional<BrowsedService> FindResolved(const std::vector<std::string>& lines, const std::string& name) {
    for (const auto& line : lines) {
        const auto fields = SplitFields(line);
        // Lines that only announce an instance start with another mark and have fewer fields; the
        // count also guards the read of fields[9] below. The first match wins when an instance is
        // listed more than once.
        if (fields.size() < 10 || fields[0] != "=" || fields[3] != name) {
            continue;
        }
        return BrowsedService{fields[1], fields[2], fields[3], fields[6], fields[7], fields[8], QuotedStrings(fields[9])};
    }
    return std::nullopt;
}

// Browses with the host's daemon until it has resolved the instance. `-t` ends a run
// once the daemon has reported what it knows, which may be before the first answer.
std::optional<BrowsedService> BrowseWithDaemon(const AvahiHost& host, const std::string& name,
                                               std::vector<std::string>& lastOutput) {
    // The deadline is checked only between runs, and one run may take 10 s, so the wait can last
    // almost 30 s.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto output = host.Run({"avahi-browse", "-rpt", kTypeText}, 10s);
        if (auto found = FindResolved(output.lines, name)) {
            return found;
        }
        // Only runs without a match are stored, so after a failure the caller can print what the
        // last one showed.
        lastOutput = std::move(output.lines);
    }
    return std::nullopt;
}

bool WaitForLine(TestSupport::ChildProcess& child, const std::string& wanted, std::chrono::milliseconds timeout,
                 std::vector<std::string>& seen) {
    // One deadline covers all lines together: the time left is worked out anew before each read,
    // so a talkative program cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto line = child.ReadLine(left);
        if (!line) {
            return false;
        }
        // Stored before the comparison, so a failed wait can show everything the program said.
        seen.push_back(*line);
        if (*line == wanted) {
            return true;
        }
    }
}

// Repeats the query because an answer may not arrive in the first one. When time runs out it
// returns the last result without the instance, so the caller has to look for the record itself.
QueryResult QueryUntilListed(MdnsService& service, const std::wstring& instanceName) {
    QueryResult result;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        result = service.QueryMulticast(kType, kRecordTypePtr);
        for (const auto& record : result.records) {
            if (record.ptrTarget == instanceName) {
                return result;
            }
        }
    }
    return result;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

std::string Lower(std::string text) {
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char could hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::vector<std::string> SortedPairs(const std::vector<TxtProperty>& properties) {
    std::vector<std::string> pairs;
    for (const auto& property : properties) {
        // Narrows each wide character to one char, which is right only for ASCII text such as the
        // properties here: key w with value 1920 becomes "w=1920".
        pairs.emplace_back(property.key.begin(), property.key.end());
        pairs.back() += "=" + std::string(property.value.begin(), property.value.end());
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

TEST(MdnsInteropTest, SystemDaemonsAndOurResponderSeeEachOther) {
    PONDRELL_REQUIRE_NETNS();
    const std::string unavailable = TestSupport::AvahiUnavailableReason();
    if (!unavailable.empty()) {
        GTEST_SKIP() << unavailable;
    }
    // The namespaces are declared before the daemons and services that run in them, so they are
    // destroyed last.
    NetNamespace a;
    NetNamespace b;
    TestSupport::ConnectVeth(a, "va", b, "vb");
    const std::string addressA = a.LinkLocalAddress("va");

    AvahiHost daemonA(a, "pondrell-a");
    AvahiHost daemonB(b, "pondrell-b");
    // An empty optional, from a daemon that exited or was too slow, fails this comparison as well.
    // Both names must be settled before our responder joins in, or a later rename could not be
    // blamed on it.
    ASSERT_EQ(daemonA.WaitStarted(20s), "pondrell-a.local") << Joined(daemonA.DaemonLog());
    ASSERT_EQ(daemonB.WaitStarted(20s), "pondrell-b.local") << Joined(daemonB.DaemonLog());

    // Our responder publishes under A's own host name, the one A's daemon holds.
    auto serviceA = StartIn(a);
    ServiceInstance ours;
    ours.instanceName = L"PondrellScreen-5e6f7a8b." + kType;
    ours.hostName = L"pondrell-a.local";
    ours.ip6Address = Ipv6FromText(addressA);
    ours.port = 50000;
    ours.properties = {{L"id", L"5e6f7a8b"}, {L"name", L"Desk A"}, {L"w", L"1920"},
                       {L"h", L"1080"},      {L"os", L"1"},        {L"dp", L"1"}};
    Inbox<std::uint32_t> registered;
    RequestHandle registration = 0;
    ASSERT_EQ(RegisterAndWait(*serviceA, a.IndexOf("va"), ours, registration, registered), kStatusRequestPending);

    // B's daemon browses and resolves it.
    std::vector<std::string> browseOutput;
    const auto browsed = BrowseWithDaemon(daemonB, "PondrellScreen-5e6f7a8b", browseOutput);
    ASSERT_TRUE(browsed) << Joined(browseOutput);
    EXPECT_EQ(browsed->interfaceName, "vb");
    EXPECT_EQ(browsed->protocol, "IPv6");
    EXPECT_EQ(browsed->hostName, "pondrell-a.local");
    // Cuts off a zone such as "%vb"; without one, find gives npos and substr keeps the whole text.
    // Comparing parsed addresses makes differences in spelling irrelevant.
    EXPECT_EQ(Ipv6FromText(browsed->address.substr(0, browsed->address.find('%'))), *ours.ip6Address);
    EXPECT_EQ(browsed->port, "50000");
    EXPECT_EQ(browsed->txt, SortedPairs(ours.properties));

    // A service A's daemon publishes is found and resolved by our querier in B.
    const std::vector<std::string> theirTxt{"id=9f8e7d6c", "name=Desk B", "w=1280", "h=720", "os=2", "dp=1"};
    std::vector<std::string> publishArgs{"avahi-publish", "-s", "Published-by-daemon", kTypeText, "15040"};
    publishArgs.insert(publishArgs.end(), theirTxt.begin(), theirTxt.end());
    // The handle has to live until the end of the test, because avahi-publish withdraws the
    // service when it exits.
    auto publisher = daemonA.Spawn(publishArgs);
    std::vector<std::string> publisherOutput;
    ASSERT_TRUE(WaitForLine(*publisher, "Established under name 'Published-by-daemon'", 10s, publisherOutput))
        << Joined(publisherOutput);

    auto serviceB = StartIn(b);
    const std::wstring theirs = L"Published-by-daemon." + kType;
    const QueryResult query = QueryUntilListed(*serviceB, theirs);
    ASSERT_EQ(query.status, kStatusSuccess);
    // A TTL of zero would announce the end of the record, so only a positive one counts as a live
    // listing.
    EXPECT_TRUE(std::any_of(query.records.begin(), query.records.end(), [&](const DnsRecord& record) {
        return record.type == kRecordTypePtr && record.owner == kType && record.ptrTarget == theirs && record.ttl > 0;
    }));
    const Resolved resolved = ResolveAndWait(*serviceB, theirs);
    ASSERT_EQ(resolved.status, kStatusSuccess);
    ASSERT_TRUE(resolved.instance);
    // Host name and address equal those of our own instance because both are published from A; the
    // port, 15040 instead of 50000, tells the two services apart.
    EXPECT_EQ(resolved.instance->hostName, L"pondrell-a.local");
    EXPECT_EQ(resolved.instance->ip6Address, ours.ip6Address);
    EXPECT_EQ(resolved.instance->port, 15040);
    // Interface indexes belong to a network namespace, so the expected one is looked up in B,
    // where the answer arrived.
    EXPECT_EQ(resolved.instance->interfaceIndex, b.IndexOf("vb"));
    std::vector<std::string> sortedTheirTxt = theirTxt;
    std::sort(sortedTheirTxt.begin(), sortedTheirTxt.end());
    EXPECT_EQ(SortedPairs(resolved.instance->properties), sortedTheirTxt);

    // A's daemon kept its host name beside our records for the same name.
    for (const auto& line : daemonA.DaemonLog()) {
        EXPECT_EQ(Lower(line).find("conflict"), std::string::npos) << line;
    }
    // Asks the running daemon over A's own bus, as the log alone does not prove which name it
    // holds now.
    const auto hostName =
        daemonA.Run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                     "org.freedesktop.Avahi.Server.GetHostName"},
                    10s);
    // The exit code is empty when the program was killed at the time-out, which also differs from
    // 0. The check for empty output must precede the call of back().
    ASSERT_EQ(hostName.exitCode, 0) << Joined(hostName.lines);
    ASSERT_FALSE(hostName.lines.empty());
    // The closing quote is part of the search, so a changed name such as "pondrell-a-2" does not
    // match.
    EXPECT_NE(hostName.lines.back().find("string \"pondrell-a\""), std::string::npos) << Joined(hostName.lines);

    // Withdrawn only after the conflict checks, so that our records stood beside the daemon's
    // throughout them.
    EXPECT_EQ(serviceA->DeRegister(registration), kStatusRequestPending);
}

}  // namespace
}  // namespace Platform::Dnssd
