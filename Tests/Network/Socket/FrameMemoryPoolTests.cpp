// The bound on memory held by frames still arriving: taking, giving back, giving up the frame
// whose bytes stopped arriving longest ago, a preferred one last, and each address's share.
#include "Network/Socket/FrameMemoryPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace Network {
namespace {

TEST(FrameMemoryPool, AccountsTakeWhatTheirFramesGrowByAndGiveItAllBack) {
    FrameMemoryPool pool(100);
    auto a = pool.Open({});
    auto b = pool.Open({});
    EXPECT_TRUE(a->Grow(30));
    EXPECT_TRUE(a->Grow(30));
    EXPECT_TRUE(b->Grow(40));
    EXPECT_EQ(pool.Used(), 100u);
    a->Release();
    EXPECT_EQ(a->Held(), 0u);
    EXPECT_EQ(pool.Used(), 40u);
    b.reset();  // a connection that ends gives back what its frame held
    EXPECT_EQ(pool.Used(), 0u);
    // A frame that alone would hold more than the pool never fits.
    EXPECT_FALSE(a->Grow(101));
    EXPECT_EQ(pool.Used(), 0u);
}

TEST(FrameMemoryPool, AFullPoolGivesUpTheFramesThatWaitedLongestUntilTheGrowthFits) {
    FrameMemoryPool pool(100);
    std::vector<std::string> givenUp;
    auto oldest = pool.Open([&] { givenUp.push_back("oldest"); });
    auto middle = pool.Open([&] { givenUp.push_back("middle"); });
    auto newest = pool.Open([&] { givenUp.push_back("newest"); });
    auto idle = pool.Open([&] { givenUp.push_back("idle"); });  // holds nothing: never given up
    auto sender = pool.Open([&] { givenUp.push_back("sender"); });
    ASSERT_TRUE(oldest->Grow(30));
    ASSERT_TRUE(middle->Grow(30));
    ASSERT_TRUE(sender->Grow(10));
    ASSERT_TRUE(newest->Grow(20));
    ASSERT_TRUE(middle->Grow(5));  // middle grew again: now fresher than oldest

    // 95 used; 40 more needs 35 back: oldest (30), then sender's own older growth does not
    // count against it, so the next stalest other, newest (20).
    EXPECT_TRUE(sender->Grow(40));
    EXPECT_EQ(givenUp, (std::vector<std::string>{"oldest", "newest"}));
    EXPECT_EQ(oldest->Held(), 0u);
    EXPECT_EQ(newest->Held(), 0u);
    EXPECT_EQ(middle->Held(), 35u);
    EXPECT_EQ(sender->Held(), 50u);
    EXPECT_EQ(pool.Used(), 85u);

    // A given-up frame cannot grow any more; its connection ends.
    EXPECT_FALSE(oldest->Grow(1));
    oldest->Release();
    EXPECT_EQ(pool.Used(), 85u);
}

// Accounts named by one letter, grown and fed in the order given; then one more growth.
struct PoolCase {
    const char* name;
    std::size_t limit;
    std::size_t addressLimit;
    struct Account {
        char name;
        const char* address;
        bool preferred;
    };
    std::vector<Account> accounts;
    // "a30": a grows by 30; "a": bytes of a arrive.
    std::vector<std::string> steps;
    char grower;
    std::size_t growth;
    bool grows;
    std::string givenUp;  // the accounts given up, in order
    std::size_t usedAfter;
};

TEST(FrameMemoryPool, GivesUpFramesByTheirLastBytesAPreferredOneLastAndKeepsEachAddressToItsShare) {
    const PoolCase cases[] = {
        // Grown first, but still receiving: the frame that only grew later and stopped goes.
        {"the last byte counts, not the last growth", 100, 0,
         {{'a', "x", false}, {'b', "y", false}, {'c', "z", false}},
         {"a30", "b30", "a"}, 'c', 50, true, "b", 80},
        // Enough goes for the growth to fit, in that order.
        {"as many as the growth needs", 100, 0,
         {{'a', "x", false}, {'b', "y", false}, {'c', "z", false}, {'d', "w", false}},
         {"a20", "b20", "c20"}, 'd', 70, true, "ab", 90},
        {"a preferred frame goes after the others", 100, 0,
         {{'a', "x", true}, {'b', "y", false}, {'c', "z", false}},
         {"a40", "b30", "b"}, 'c', 50, true, "b", 90},
        {"of preferred frames only, the stalest goes", 100, 0,
         {{'a', "x", true}, {'b', "y", true}, {'c', "z", true}},
         {"a40", "b30", "b"}, 'c', 50, true, "a", 80},
        // The growing frame comes before a preferred one: it alone fails, nobody is given up.
        {"a frame that only a preferred one could make room for fails", 100, 0,
         {{'a', "x", false}, {'b', "y", true}, {'c', "z", false}},
         {"a10", "b70"}, 'c', 40, false, "", 80},
        {"a preferred frame growing takes the room of the others", 100, 0,
         {{'a', "x", false}, {'b', "y", false}, {'m', "z", true}},
         {"m10", "a40", "b40", "a", "b"}, 'm', 30, true, "a", 80},
        // One address holds at most its share: its own stalest frame goes, not the pool's.
        {"an address beyond its share gives up its own stalest frame", 100, 50,
         {{'y', "Y", false}, {'a', "X", false}, {'b', "X", false}},
         {"y10", "a20", "b30", "a"}, 'a', 10, true, "b", 40},
        {"an address's growing frame fails before its preferred one", 100, 50,
         {{'a', "X", true}, {'b', "X", false}, {'y', "Y", false}},
         {"y10", "a30", "b20"}, 'b', 10, false, "", 60},
        {"one frame never holds more than its address's share", 100, 50,
         {{'a', "X", false}},
         {"a40"}, 'a', 20, false, "", 40},
        {"after its address, the pool: its stalest frame anywhere", 100, 50,
         {{'y', "Y", false}, {'a', "X", false}, {'b', "X", false}, {'z', "Z", false}},
         {"y40", "a20", "b20", "z20", "a"}, 'a', 30, true, "by", 70},
    };
    for (const PoolCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrameMemoryPool pool(c.limit, c.addressLimit);
        std::string givenUp;
        std::map<char, std::unique_ptr<FrameMemoryPool::Account>> accounts;
        for (const auto& account : c.accounts) {
            const char name = account.name;
            accounts[name] = pool.Open([&givenUp, name] { givenUp += name; }, account.address);
            accounts[name]->SetPreferred(account.preferred);
        }
        for (const std::string& step : c.steps) {
            FrameMemoryPool::Account& account = *accounts.at(step[0]);
            if (step.size() == 1) {
                account.Arrived();
            } else {
                ASSERT_TRUE(account.Grow(std::stoul(step.substr(1)))) << step;
            }
        }
        EXPECT_EQ(accounts.at(c.grower)->Grow(c.growth), c.grows);
        EXPECT_EQ(givenUp, c.givenUp);
        EXPECT_EQ(pool.Used(), c.usedAfter);
        for (const char name : givenUp) {
            EXPECT_EQ(accounts.at(name)->Held(), 0u) << name;
            EXPECT_FALSE(accounts.at(name)->Grow(1)) << name;
        }
    }
}

TEST(FrameMemoryPool, APreferenceTakenBackCountsNoMore) {
    FrameMemoryPool pool(100);
    std::string givenUp;
    auto media = pool.Open([&] { givenUp += 'm'; }, "x");
    auto other = pool.Open([&] { givenUp += 'o'; }, "y");
    auto grower = pool.Open([&] { givenUp += 'g'; }, "z");
    media->SetPreferred(true);
    ASSERT_TRUE(media->Grow(40));
    ASSERT_TRUE(other->Grow(40));
    other->Arrived();
    media->SetPreferred(false);  // no longer the session's: the stalest frame again
    EXPECT_TRUE(grower->Grow(30));
    EXPECT_EQ(givenUp, "m");
}

// Receive threads mark their bytes without the pool's lock while another frame's growth
// weighs every frame's last bytes against the others'.
TEST(FrameMemoryPool, GrowthsWhileOtherFramesKeepReceivingStayWithinThePool) {
    constexpr std::size_t kAccounts = 64;
    FrameMemoryPool pool(kAccounts * 10, kAccounts * 10);
    std::vector<std::unique_ptr<FrameMemoryPool::Account>> accounts;
    for (std::size_t i = 0; i < kAccounts; ++i) {
        accounts.push_back(pool.Open({}, "fd42::" + std::to_string(i % 4)));
        accounts.back()->SetPreferred(i % 5 == 0);
        ASSERT_TRUE(accounts.back()->Grow(5));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> receivers;
    for (std::size_t t = 0; t < 4; ++t) {
        receivers.emplace_back([&, t] {
            while (!stop) {
                for (std::size_t i = t; i < kAccounts; i += 4) accounts[i]->Arrived();
            }
        });
    }
    auto grower = pool.Open({}, "fd42::ff");
    for (int round = 0; round < 20000; ++round) {
        grower->Grow(static_cast<std::size_t>(round % 7) * 40 + 1);
        EXPECT_LE(pool.Used(), pool.Limit());
        grower->Release();
    }
    stop = true;
    for (auto& receiver : receivers) receiver.join();
}

}  // namespace
}  // namespace Network
