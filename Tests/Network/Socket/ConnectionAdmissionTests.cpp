// The limits on accepted connections served at once, who gives way at them, and the pace of the
// lines that say so.
#include "Network/Socket/ConnectionAdmission.h"

#include "Network/ManualNetworkClock.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Network {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionAdmission, EachLimitRefusesTheConnectionBeyondItAndADroppedTicketMakesRoom) {
    TestSupport::LogCapture log;
    const struct {
        const char* name;
        AdmissionLimits limits;
        std::vector<const char*> addresses;  // admitted in this order
        std::vector<bool> admitted;
        const char* refusal;  // what the refusal's line says
    } cases[] = {
        {"address limit", {2, 10}, {"fd42::1", "fd42::1", "fd42::1", "fd42::2"}, {true, true, false, true},
         "tcp connection refused endpoint=[fd42::1]:4000 reason=\"address limit 2\" servedFromAddress=2 served=2 "
         "refusedSinceLastLine=0"},
        {"connection limit", {5, 3}, {"fd42::1", "fd42::2", "fd42::3", "fd42::4"}, {true, true, true, false},
         "tcp connection refused endpoint=[fd42::4]:4000 reason=\"connection limit 3\" servedFromAddress=0 served=3 "
         "refusedSinceLastLine=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        ConnectionAdmission admission(c.limits, std::make_shared<Testing::ManualNetworkClock>());
        std::vector<AdmissionTicket> tickets;
        const char* refused = nullptr;
        for (std::size_t i = 0; i < c.addresses.size(); ++i) {
            AdmissionTicket ticket = admission.Admit(c.addresses[i], 4000);
            EXPECT_EQ(static_cast<bool>(ticket), c.admitted[i]) << i;
            if (ticket) tickets.push_back(std::move(ticket));
            if (!ticket && !c.admitted[i]) refused = c.addresses[i];
        }
        EXPECT_EQ(log.Count("tcp connection refused"), 1u);
        EXPECT_EQ(log.Count(c.refusal), 1u);
        EXPECT_EQ(admission.Served(), tickets.size());

        // The refused address gets in once the first ticket is gone.
        tickets.erase(tickets.begin());
        ASSERT_NE(refused, nullptr);
        AdmissionTicket again = admission.Admit(refused, 4001);
        EXPECT_TRUE(again);
        EXPECT_EQ(admission.Served(), tickets.size() + 1);
    }
}

TEST(ConnectionAdmission, TicketsCountWhileTheyLiveAndMayOutliveTheAdmission) {
    AdmissionTicket kept;
    {
        ConnectionAdmission admission({1, 2}, nullptr);
        AdmissionTicket first = admission.Admit("fd42::1", 1);
        EXPECT_EQ(admission.ServedFrom("fd42::1"), 1u);
        AdmissionTicket moved = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(admission.Served(), 1u);
        { AdmissionTicket other = admission.Admit("fd42::2", 1); }
        EXPECT_EQ(admission.ServedFrom("fd42::2"), 0u);
        kept = std::move(moved);
    }
    kept = AdmissionTicket();  // frees its place in an admission that is gone
}

TEST(ConnectionAdmission, RefusalsAreLoggedAtMostOnceASecondWithTheCountBetween) {
    TestSupport::LogCapture log;
    auto clock = std::make_shared<Testing::ManualNetworkClock>();
    ConnectionAdmission admission({1, 10}, clock);
    AdmissionTicket held = admission.Admit("fd42::1", 1);
    ASSERT_TRUE(held);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(admission.Admit("fd42::1", 2));
    EXPECT_EQ(log.Count("tcp connection refused"), 1u);
    EXPECT_EQ(log.Count("refusedSinceLastLine=0"), 1u);
    clock->Advance(999ms);
    EXPECT_FALSE(admission.Admit("fd42::1", 3));
    EXPECT_EQ(log.Count("tcp connection refused"), 1u);
    clock->Advance(1ms);
    EXPECT_FALSE(admission.Admit("fd42::1", 4));
    EXPECT_EQ(log.Count("tcp connection refused"), 2u);
    EXPECT_EQ(log.Count("tcp connection refused endpoint=[fd42::1]:4 reason=\"address limit 1\" servedFromAddress=1 "
                        "served=1 refusedSinceLastLine=100"),
              1u);
}

TEST(ConnectionAdmission, ANewConnectionTakesThePlaceOfTheOldestOfTheAddressWithTheMostPlacesToGive) {
    TestSupport::LogCapture log;
    const char* const hostA = "fd42::a";
    const char* const hostB = "fd42::b";
    const char* const hostC = "fd42::c";
    struct Place {
        const char* address;
        bool held;
        bool begun;  // its connection can be ended (SetEnd)
    };
    // A place of host A or B; held ones ("h"), and one whose connection has not begun ("0").
    const Place a{hostA, false, true}, ah{hostA, true, true}, a0{hostA, false, false};
    const Place b{hostB, false, true}, bh{hostB, true, true};
    const struct {
        const char* name;
        AdmissionLimits limits;
        std::vector<Place> places;  // admitted in this order, from ports 1, 2, ...
        const char* newcomer;
        int given;          // the place given to it; -1: refused
        const char* limit;  // the limit that was reached
        std::string line;
    } cases[] = {
        {"the oldest of the address with the most to give", {10, 5}, {a, b, a, b, a}, hostC, 0,
         "connection limit 5",
         "tcp connection given the place of an older one endpoint=[fd42::c]:99 reason=\"connection limit 5\" "
         "ended=[fd42::a]:1 servedFromAddress=0 served=5 refusedSinceLastLine=0 replacedSinceLastLine=0"},
        {"a held place is passed over", {10, 5}, {ah, b, a, a, a}, hostC, 2, "connection limit 5",
         "ended=[fd42::a]:3 "},
        {"an address with nothing to give is passed over", {10, 5}, {ah, ah, ah, b, b}, hostC, 3,
         "connection limit 5", "ended=[fd42::b]:4 "},
        // A session's held Control connection and its Media connection not yet held, among a
        // flood of one connection per address: the flood gives way, not the session.
        {"held places do not count as places to give", {10, 4}, {ah, ah, b, a}, hostC, 2, "connection limit 4",
         "ended=[fd42::b]:3 "},
        {"of two with as many to give, the one with the older place", {10, 4}, {b, a, a, b}, hostC, 0,
         "connection limit 4", "ended=[fd42::b]:1 "},
        {"the address with more to give, though it holds fewer", {10, 7}, {ah, ah, ah, b, b, b, a}, hostC, 3,
         "connection limit 7", "ended=[fd42::b]:4 "},
        // A peer that has just opened its Control and Media connections, among a flood of one
        // connection per address: two places to give count no more than one.
        {"up to two places to give count alike", {10, 3}, {a, b, b}, hostC, 0, "connection limit 3",
         "ended=[fd42::a]:1 "},
        {"its own address's oldest at that address's limit", {2, 10}, {b, a, a}, hostA, 1, "address limit 2",
         "tcp connection given the place of an older one endpoint=[fd42::a]:99 reason=\"address limit 2\" "
         "ended=[fd42::a]:2 servedFromAddress=2 served=3"},
        {"refused at its address's limit with all of it held", {2, 10}, {b, ah, ah}, hostA, -1, "address limit 2",
         "tcp connection refused endpoint=[fd42::a]:99 reason=\"address limit 2\" servedFromAddress=2 served=3 "
         "refusedSinceLastLine=0 replacedSinceLastLine=0"},
        {"a place whose connection has not begun is never given", {10, 2}, {a0, a}, hostB, 1,
         "connection limit 2", "ended=[fd42::a]:2 "},
        {"refused when every place is held", {10, 2}, {ah, bh}, hostC, -1, "connection limit 2",
         "tcp connection refused endpoint=[fd42::c]:99 reason=\"connection limit 2\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        ConnectionAdmission admission(c.limits, std::make_shared<Testing::ManualNetworkClock>());
        std::vector<std::pair<int, std::string>> ended;
        std::vector<AdmissionTicket> tickets(c.places.size());
        // Drops an ended place's ticket as its connection's receive thread does when it ends.
        std::thread ender;
        for (std::size_t i = 0; i < c.places.size(); ++i) {
            AdmissionTicket& ticket = tickets[i];
            ticket = admission.Admit(c.places[i].address, static_cast<std::uint16_t>(i + 1));
            ASSERT_TRUE(ticket);
            if (c.places[i].begun) {
                ticket.SetEnd([&, i](const std::string& reason) {
                    ended.emplace_back(static_cast<int>(i), reason);
                    // Being ended: no session can hold it any more.
                    EXPECT_FALSE(tickets[i].SetHeld(true));
                    ender = std::thread([&tickets, i] { tickets[i] = AdmissionTicket(); });
                });
            }
            EXPECT_TRUE(ticket.SetHeld(c.places[i].held));
        }
        const std::size_t fromNewcomer = admission.ServedFrom(c.newcomer);
        AdmissionTicket newcomer = admission.Admit(c.newcomer, 99);
        EXPECT_EQ(static_cast<bool>(newcomer), c.given >= 0);
        EXPECT_EQ(log.Count(c.line), 1u);
        EXPECT_EQ(log.Count("reason=\"" + std::string(c.limit) + "\""), 1u);
        // Returned once the connection whose place it took is gone.
        EXPECT_EQ(admission.Served(), c.places.size());
        if (ender.joinable()) ender.join();
        if (c.given < 0) {
            EXPECT_TRUE(ended.empty());
            continue;
        }
        const std::string reason = "place given to a newer connection: " + std::string(c.limit);
        EXPECT_EQ(ended, (std::vector<std::pair<int, std::string>>{{c.given, reason}}));
        EXPECT_EQ(admission.ServedFrom(c.newcomer),
                  fromNewcomer + (std::string(c.newcomer) == c.places[c.given].address ? 0 : 1));
        EXPECT_FALSE(tickets[c.given]);
    }
}

// At the total limit a place that is not held, or a waiting Open's, goes first from the
// address that lately ended the most connections unmatched, then from the address with more
// places to give, then with the older place; of one address a place not held before a waiting
// Open's. So a flood whose every connection waits as an early Open gives way to a requester's
// Offer, while the requester's own waiting Open and young connections stay.
TEST(ConnectionAdmission, AtTheConnectionLimitAddressesThatLatelyEndedConnectionsUnmatchedGiveWayFirst) {
    const char* const flood = "fd42::f";
    const char* const other = "fd42::9";
    const char* const requester = "fd42::c";
    const char* const newcomer = "fd42::d";
    struct Place {
        const char* address;
        PlaceHold hold;
    };
    struct Ending {
        const char* address;
        bool claimed;  // taken up for a session before it ended
    };
    const Place f{flood, PlaceHold::Unheld}, fw{flood, PlaceHold::GivesWay};
    const Place g{other, PlaceHold::Unheld}, gw{other, PlaceHold::GivesWay};
    const Place r{requester, PlaceHold::Unheld}, rw{requester, PlaceHold::GivesWay};
    const Place rh{requester, PlaceHold::Firm};
    const Ending fe{flood, false}, ge{other, false}, rc{requester, true};
    const struct {
        const char* name;
        std::vector<Ending> endings;  // connections that came and went before the places
        std::chrono::seconds after;   // the time between those endings and the places
        std::vector<Place> places;    // at the limit: their number
        const char* newcomerAddress;
        int given;                    // -1: refused
    } cases[] = {
        {"the flood's waiting Open before the requester's young Control connection", {fe, fe}, 0s, {r, fw},
         newcomer, 1},
        {"the flood's waiting Open before the requester's, for the flood's next", {fe, fe}, 0s, {rw, fw}, flood, 1},
        {"the flood's waiting Open for the requester's Offer, the requester's own Open waiting", {fe}, 0s,
         {rw, fw}, requester, 1},
        {"an address that ended more goes before an older place and more places to give", {ge, ge, ge}, 0s,
         {f, f, f, g}, newcomer, 3},
        {"ends of connections taken up for a session do not count", {rc, rc, rc, fe}, 0s, {r, f}, newcomer, 1},
        {"ends older than ten seconds are forgotten", {fe, fe}, 11s, {g, f}, newcomer, 0},
        {"of as many ends, the address with more places to give", {}, 0s, {fw, gw, gw, gw}, newcomer, 1},
        {"of as many ends and places, the address with the older place, waiting or not", {}, 0s, {fw, g},
         newcomer, 0},
        // A flood's connections that have waited longest go before a requester's that came since.
        {"the requester's young connections stay while an older place of the flood can go", {}, 0s, {fw, rw, r},
         newcomer, 0},
        {"of one address, a place not held before its older waiting Open", {}, 0s, {fw, f}, newcomer, 1},
        {"a waiting Open when no place not held can go", {}, 0s, {rw, rh}, newcomer, 0},
        {"the newcomer's own waiting Open, its address having ended the most", {fe}, 0s, {fw, g}, flood, 0},
        {"refused when every place is held firmly", {fe}, 0s, {rh, rh}, flood, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<Testing::ManualNetworkClock>();
        ConnectionAdmission admission({10, c.places.size()}, clock);
        std::uint16_t port = 1000;
        for (const Ending& ending : c.endings) {
            AdmissionTicket ticket = admission.Admit(ending.address, port++);
            ASSERT_TRUE(ticket);
            if (ending.claimed) ticket.SetClaimed();
        }
        clock->Advance(c.after);
        std::vector<int> ended;
        std::vector<AdmissionTicket> tickets(c.places.size());
        std::thread ender;
        for (std::size_t i = 0; i < c.places.size(); ++i) {
            tickets[i] = admission.Admit(c.places[i].address, static_cast<std::uint16_t>(i + 1));
            ASSERT_TRUE(tickets[i]);
            tickets[i].SetEnd([&, i](const std::string&) {
                ended.push_back(static_cast<int>(i));
                ender = std::thread([&tickets, i] { tickets[i] = AdmissionTicket(); });
            });
            EXPECT_TRUE(tickets[i].SetHold(c.places[i].hold));
        }
        AdmissionTicket admitted = admission.Admit(c.newcomerAddress, 99);
        if (ender.joinable()) ender.join();
        EXPECT_EQ(static_cast<bool>(admitted), c.given >= 0);
        EXPECT_EQ(ended, c.given >= 0 ? std::vector<int>{c.given} : std::vector<int>{});
    }
}

TEST(ConnectionAdmission, ConnectionsThatEndUnmatchedOrAreRefusedCountAgainstTheirAddressForTenSeconds) {
    auto clock = std::make_shared<Testing::ManualNetworkClock>();
    ConnectionAdmission admission({2, 10}, clock);
    { AdmissionTicket unmatched = admission.Admit("fd42::1", 1); }
    clock->Advance(5s);
    {
        AdmissionTicket taken = admission.Admit("fd42::1", 2);
        taken.SetClaimed();
    }
    AdmissionTicket open = admission.Admit("fd42::1", 3);  // not ended: not counted
    AdmissionTicket held = admission.Admit("fd42::1", 4);
    ASSERT_TRUE(held.SetHeld(true));
    EXPECT_FALSE(admission.Admit("fd42::1", 5));  // refused at the address's limit
    EXPECT_EQ(admission.EndedUnmatched("fd42::1"), 2u);
    EXPECT_EQ(admission.EndedUnmatched("fd42::2"), 0u);
    clock->Advance(5s);
    EXPECT_EQ(admission.EndedUnmatched("fd42::1"), 2u);
    clock->Advance(1ms);
    EXPECT_EQ(admission.EndedUnmatched("fd42::1"), 1u);
    clock->Advance(5s);
    EXPECT_EQ(admission.EndedUnmatched("fd42::1"), 0u);
}

TEST(ConnectionAdmission, PlacesGivenAreCountedInTheNextLineWithinTheSecond) {
    TestSupport::LogCapture log;
    auto clock = std::make_shared<Testing::ManualNetworkClock>();
    ConnectionAdmission admission({1, 10}, clock);
    AdmissionTicket held = admission.Admit("fd42::1", 1);
    held.SetEnd([](const std::string&) {});
    ASSERT_TRUE(held.SetHeld(true));
    AdmissionTicket other = admission.Admit("fd42::2", 1);
    int ends = 0;
    // Its connection ends at once, as one with nothing in hand does.
    const auto end = [&](const std::string&) {
        ++ends;
        other = AdmissionTicket();
    };
    other.SetEnd(end);
    EXPECT_FALSE(admission.Admit("fd42::1", 2));  // logged
    for (std::uint16_t port = 2; port < 7; ++port) {
        AdmissionTicket newer = admission.Admit("fd42::2", port);  // each takes the place of the one before
        ASSERT_TRUE(newer);
        other = std::move(newer);
        other.SetEnd(end);
    }
    EXPECT_EQ(ends, 5);
    EXPECT_EQ(log.Count("tcp connection given the place"), 0u);
    clock->Advance(1s);
    EXPECT_FALSE(admission.Admit("fd42::1", 3));
    EXPECT_EQ(log.Count("tcp connection refused endpoint=[fd42::1]:3 reason=\"address limit 1\" servedFromAddress=1 "
                        "served=2 refusedSinceLastLine=0 replacedSinceLastLine=5"),
              1u);
}

}  // namespace
}  // namespace Network
