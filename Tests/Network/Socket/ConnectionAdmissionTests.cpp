// The limits on accepted connections served at once, and the pace of the refusal lines.
#include "Network/Socket/ConnectionAdmission.h"

#include "Network/ManualNetworkClock.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace Network
