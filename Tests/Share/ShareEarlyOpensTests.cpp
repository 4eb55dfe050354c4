// Who gives way on a full list of early Opens when hosts have as many entries, and how the
// recent Opens of each host are counted.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Share/ShareEarlyOpens.h"
#include "Support/CaseName.h"

namespace Share::Test {
namespace {

using namespace std::chrono_literals;

struct PlaceCase {
    const char* name;
    std::vector<std::string> waiting;  // oldest first
    std::map<std::string, std::size_t> recent;
    std::string newcomer;
    bool taken;
    std::optional<std::size_t> displaced;
};

class EarlyOpenPlaceTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(EarlyOpenPlaceTest, OfHostsWithAsManyEntriesTheOneThatSentMostGivesWayThenTheOlder) {
    const PlaceCase& c = GetParam();
    const RecentOpenCount recent = [&](const std::string& host) {
        const auto found = c.recent.find(host);
        return found == c.recent.end() ? std::size_t{0} : found->second;
    };
    const EarlyOpenPlace place = FindEarlyOpenPlace(c.waiting, c.newcomer, {2, 4}, recent);
    EXPECT_EQ(place.taken, c.taken);
    EXPECT_EQ(place.displaced, c.displaced);
}

INSTANTIATE_TEST_SUITE_P(
    Places, EarlyOpenPlaceTest,
    ::testing::Values(
        PlaceCase{"RoomLeft", {"a", "b"}, {}, "c", true, std::nullopt},
        PlaceCase{"AsManySentTheOlderGivesWay", {"r", "a", "b", "c"}, {{"r", 1}, {"a", 1}, {"b", 1}, {"c", 1}}, "d",
                  true, 0},
        // A flood that keeps sending from many addresses: the requester's one Open stays.
        PlaceCase{"TheHostThatSentMostGivesWay", {"r", "a", "b", "c"}, {{"r", 1}, {"a", 9}, {"b", 12}, {"c", 12}},
                  "d", true, 2},
        // More entries still come first: a host with two gives way before one that sent more.
        PlaceCase{"MoreEntriesComeBeforeMoreSent", {"a", "r", "r", "b"}, {{"a", 30}, {"r", 2}, {"b", 30}}, "c", true,
                  1},
        PlaceCase{"NoHostWithMoreEntriesThanTheNewcomers", {"a", "b", "c", "d"}, {{"a", 9}}, "a", false,
                  std::nullopt},
        PlaceCase{"AHostAtItsLimit", {"a", "a", "b", "c"}, {}, "a", false, std::nullopt}),
    TestSupport::ByName());

TEST(RecentEarlyOpensTest, CountsEachHostsOpensOfTheWindowAndTheLastOnesOnly) {
    const RecentEarlyOpens::Clock::time_point start{};
    RecentEarlyOpens recent(5s, 4);
    recent.Note("a", start);
    recent.Note("a", start + 1s);
    recent.Note("b", start + 2s);
    EXPECT_EQ(recent.Count("a"), 2u);
    EXPECT_EQ(recent.Count("b"), 1u);
    EXPECT_EQ(recent.Count("c"), 0u);
    // Five seconds after the first: it is forgotten.
    recent.Note("c", start + 5s + 1ms);
    EXPECT_EQ(recent.Count("a"), 1u);
    // At most four: the oldest go first.
    recent.Note("c", start + 5s + 2ms);
    recent.Note("c", start + 5s + 3ms);
    recent.Note("c", start + 5s + 4ms);
    EXPECT_EQ(recent.Count("a"), 0u);
    EXPECT_EQ(recent.Count("b"), 0u);
    EXPECT_EQ(recent.Count("c"), 4u);
}

TEST(RecentEarlyOpensTest, AMatchedOpenCountsNoMoreAndIsForgottenInItsTurn) {
    const RecentEarlyOpens::Clock::time_point start{};
    RecentEarlyOpens recent(5s, 8);
    recent.Note("r", start);
    recent.Note("a", start);
    recent.Note("r", start + 1s);
    recent.Matched("r");
    EXPECT_EQ(recent.Count("r"), 1u);
    recent.Matched("r");
    recent.Matched("r");  // nothing left to match
    EXPECT_EQ(recent.Count("r"), 0u);
    recent.Note("r", start + 2s);
    EXPECT_EQ(recent.Count("r"), 1u);
    // Both matched ones go before the last: it still counts.
    recent.Note("a", start + 6s + 500ms);
    EXPECT_EQ(recent.Count("r"), 1u);
    EXPECT_EQ(recent.Count("a"), 1u);
    recent.Note("a", start + 7s + 1ms);
    EXPECT_EQ(recent.Count("r"), 0u);
}

}  // namespace
}  // namespace Share::Test
