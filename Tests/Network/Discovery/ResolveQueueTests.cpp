// The queue of announced names: hosts in turns, each host's names in order, one in hand per
// host, and its bounds, with who gives way when they are reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Network/Discovery/DiscoveryHelpers.h"
#include "Network/Discovery/ResolveQueue.h"
#include "Support/Net/DnsRecords.h"

namespace Network {
namespace {

using Source = ResolveQueue::Source;

Source Host(int number) { return TestSupport::Ipv6FromText("fd00::" + std::to_string(number)); }

std::wstring Name(const std::string& instance) { return Utf8ToWide(instance) + L"._pondrellscreen._tcp.local"; }

PtrChange Change(const std::string& instance, const Source& host, bool removed = false) {
    return PtrChange{Name(instance), removed, host};
}

// Takes until nothing may start, ending each taken change at once when `done` is set.
std::vector<std::string> TakeAll(ResolveQueue& queue, bool done) {
    std::vector<std::string> taken;
    while (const auto change = queue.Take()) {
        taken.push_back(WideToUtf8(change->name.substr(0, change->name.find(L'.'))) +
                        (change->removed ? "-" : ""));
        if (done) queue.Done(change->source);
    }
    return taken;
}

TEST(ResolveQueue, HostsTakeTurnsEachWithItsNamesInOrderAndOneInHand) {
    const struct {
        const char* label;
        std::vector<PtrChange> changes;
        bool done;  // each taken change ends before the next is taken
        std::vector<std::string> taken;
    } cases[] = {
        {"turns over the hosts, their names in order",
         {Change("a1", Host(1)), Change("a2", Host(1)), Change("a3", Host(1)), Change("b1", Host(2)),
          Change("c1", Host(3)), Change("c2", Host(3))},
         true,
         {"a1", "b1", "c1", "a2", "c2", "a3"}},
        {"one in hand per host",
         {Change("a1", Host(1)), Change("a2", Host(1)), Change("b1", Host(2)), Change("c1", Host(3))},
         false,
         {"a1", "b1", "c1"}},
        {"names without a sender are one host",
         {Change("x1", std::nullopt), Change("x2", std::nullopt), Change("b1", Host(2))},
         false,
         {"x1", "b1"}},
        {"a name announced again keeps its place and takes the newer change",
         {Change("a1", Host(1)), Change("a2", Host(1)), Change("A1", Host(1), true), Change("b1", Host(2))},
         true,
         {"A1-", "b1", "a2"}},
        {"another host's goodbye for the name is its own",
         {Change("a1", Host(1)), Change("a1", Host(2), true)},
         true,
         {"a1", "a1-"}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        ResolveQueue queue;
        queue.Add(item.changes);
        EXPECT_EQ(TakeAll(queue, item.done), item.taken);
    }
}

// A host that comes later takes its first turn after the hosts already waiting.
TEST(ResolveQueue, AHostsNextNameWaitsForItsNameInHand) {
    ResolveQueue queue;
    queue.Add({Change("a1", Host(1)), Change("a2", Host(1)), Change("b1", Host(2)), Change("b2", Host(2))});
    EXPECT_EQ(TakeAll(queue, false), (std::vector<std::string>{"a1", "b1"}));
    queue.Add({Change("c1", Host(3))});
    queue.Done(Host(1));
    queue.Done(Host(1));  // a second end of the same change counts once
    EXPECT_EQ(TakeAll(queue, false), (std::vector<std::string>{"a2", "c1"}));
    EXPECT_EQ(queue.Running(), 3u);
    queue.Done(Host(2));
    EXPECT_EQ(TakeAll(queue, false), (std::vector<std::string>{"b2"}));
    EXPECT_EQ(queue.Waiting(), 0u);
}

TEST(ResolveQueue, AtMostItsBoundInHand) {
    ResolveQueue queue;
    std::vector<PtrChange> changes;
    for (std::size_t i = 0; i < ResolveQueue::kRunning + 8; ++i) {
        changes.push_back(Change("h" + std::to_string(i), Host(static_cast<int>(i) + 1)));
    }
    queue.Add(changes);
    EXPECT_EQ(TakeAll(queue, false).size(), ResolveQueue::kRunning);
    queue.Done(Host(5));
    EXPECT_EQ(TakeAll(queue, false), std::vector<std::string>{"h" + std::to_string(ResolveQueue::kRunning)});
}

TEST(ResolveQueue, BoundsDropWhatTheFullestHostCanGive) {
    // Sixteen hosts with kPerHost names each fill the queue.
    const auto fill = [](ResolveQueue& queue) {
        for (int host = 1; host <= 16; ++host) {
            std::vector<PtrChange> changes;
            for (std::size_t i = 0; i < ResolveQueue::kPerHost; ++i) {
                changes.push_back(Change("f" + std::to_string(host) + "-" + std::to_string(i), Host(host)));
            }
            const auto added = queue.Add(changes);
            EXPECT_EQ(added.queued, ResolveQueue::kPerHost);
        }
        EXPECT_EQ(queue.Waiting(), ResolveQueue::kWaiting);
    };
    const struct {
        const char* label;
        PtrChange arriving;
        std::size_t queued;
        std::size_t updated;
        std::size_t droppedHostFull;
        std::size_t droppedQueueFull;
        std::string firstOfItsHost;  // what its host's first turn takes
    } cases[] = {
        {"a new host's name: a full host gives its newest", Change("new", Host(99)), 1, 0, 0, 1, "new"},
        {"a full host's next name: dropped", Change("more", Host(3)), 0, 0, 1, 0, "f3-0"},
        {"a full host's waiting name: updated", Change("f3-0", Host(3), true), 0, 1, 0, 0, "f3-0-"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        ResolveQueue queue;
        fill(queue);
        const auto added = queue.Add({item.arriving});
        EXPECT_EQ(added.queued, item.queued);
        EXPECT_EQ(added.updated, item.updated);
        EXPECT_EQ(added.droppedHostFull, item.droppedHostFull);
        EXPECT_EQ(added.droppedQueueFull, item.droppedQueueFull);
        if (item.droppedHostFull) {
            EXPECT_EQ(added.hostFull, item.arriving.source);
        }
        EXPECT_EQ(queue.Waiting(), ResolveQueue::kWaiting);
        // Every host's turn once: the arriving host's first name is among them.
        const auto taken = TakeAll(queue, false);
        EXPECT_NE(std::find(taken.begin(), taken.end(), item.firstOfItsHost), taken.end())
            << ::testing::PrintToString(taken);
    }

    // Hosts of one name each fill the queue: a new host's name takes the place of one of theirs,
    // a name from one of them when all have as many is its own loss.
    ResolveQueue queue;
    std::vector<PtrChange> changes;
    for (std::size_t i = 0; i < ResolveQueue::kWaiting; ++i) {
        changes.push_back(Change("one" + std::to_string(i), Host(static_cast<int>(i) + 1)));
    }
    queue.Add(changes);
    EXPECT_EQ(queue.Add({Change("two", Host(1))}).droppedQueueFull, 1u);
    const auto added = queue.Add({Change("fresh", Host(9999))});
    EXPECT_EQ(added.queued, 1u);
    EXPECT_EQ(added.droppedQueueFull, 1u);
    EXPECT_EQ(queue.Waiting(), ResolveQueue::kWaiting);
}

TEST(ResolveQueue, ClearDropsEverything) {
    ResolveQueue queue;
    queue.Add({Change("a1", Host(1)), Change("a2", Host(1)), Change("b1", Host(2))});
    ASSERT_TRUE(queue.Take());
    queue.Clear();
    EXPECT_EQ(queue.Waiting(), 0u);
    EXPECT_EQ(queue.Running(), 0u);
    EXPECT_FALSE(queue.Take());
    queue.Done(Host(1));  // the change in hand before the clear ends: nothing to undo
    EXPECT_EQ(queue.Running(), 0u);
    queue.Add({Change("a3", Host(1))});
    EXPECT_EQ(TakeAll(queue, false), std::vector<std::string>{"a3"});
}

}  // namespace
}  // namespace Network
