// The instances a browse keeps: refresh queries at 80-95 % of each record's lifetime, the end
// of an instance with the first of its records, what only its own sender can renew or end,
// and who gives way at the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dnssd/BrowsedInstances.h"
#include "Support/Net/DnsRecords.h"

namespace Platform::Dnssd {
namespace {

using namespace std::chrono_literals;
using Clock = BrowsedInstances::Clock;
using TestSupport::Ipv6FromText;

const DnsName kType = *NameFromText("_pondrellscreen._tcp.local");
const Clock::time_point kStart = Clock::time_point() + 1000h;
constexpr std::uint32_t kIf = 3;

DnsName Name(const std::string& label) {
    return *NameFromText(label + "._pondrellscreen._tcp.local");
}

DnsResource Ptr(const std::string& label, std::uint32_t ttl) {
    DnsResource record;
    record.name = kType;
    record.type = kTypePtr;
    record.ttl = ttl;
    record.ptr = Name(label);
    return record;
}

DnsResource OfInstance(const std::string& label, std::uint16_t type, std::uint32_t ttl) {
    DnsResource record;
    record.name = Name(label);
    record.type = type;
    record.ttl = ttl;
    return record;
}

Clock::time_point At(double seconds) {
    return kStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::vector<std::string> Labels(const std::vector<BrowsedInstances::Gone>& gone) {
    std::vector<std::string> labels;
    for (const auto& item : gone) labels.push_back(item.instance.front());
    return labels;
}

// The types asked for on `kIf` in a due pass.
std::vector<std::uint16_t> Asked(const BrowsedInstances::Due& due) {
    std::vector<std::uint16_t> types;
    const auto found = due.refresh.find(kIf);
    if (found == due.refresh.end()) return types;
    for (const auto& question : found->second) types.push_back(question.type);
    return types;
}

// Steps through a silent instance's life in tenths of a second: each of its records is asked
// for four times, at 80, 85, 90 and 95 % of its own lifetime (each at most 2 % late), and the
// instance ends with the first record that runs out; it is reported gone when its sender gave
// a record to resolve it by.
TEST(BrowsedInstances, EachRecordIsAskedForFourTimesBeforeItEndsAndTheFirstToEndEndsTheInstance) {
    const struct {
        const char* label;
        std::uint32_t ptr;
        std::optional<std::uint32_t> srv;
        std::optional<std::uint32_t> txt;
        double end;
        bool reported;
    } cases[] = {
        {"a pointer only: forgotten without a word", 10, std::nullopt, std::nullopt, 10, false},
        {"the pointer first", 10, 120, std::nullopt, 10, true},
        {"the service record first", 4500, 20, 4500, 20, true},
        {"the text record first", 4500, 120, 30, 30, true},
        {"all alike", 5, 5, 5, 5, true},
    };
    const auto source = Ipv6FromText("fd42::11");
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        BrowsedInstances kept(kType);
        EXPECT_TRUE(kept.Heard(Ptr("a", item.ptr), kIf, source, kStart).empty());
        if (item.srv) kept.Heard(OfInstance("a", kTypeSrv, *item.srv), kIf, source, kStart);
        if (item.txt) kept.Heard(OfInstance("a", kTypeTxt, *item.txt), kIf, source, kStart);

        std::map<std::uint16_t, std::vector<double>> asked;  // by type, when
        std::optional<double> ended;
        for (int tenth = 1; tenth <= 10 * static_cast<int>(item.end) + 10 && !ended; ++tenth) {
            const double now = tenth / 10.0;
            const auto due = kept.TakeDue(At(now));
            for (const std::uint16_t type : Asked(due)) asked[type].push_back(now);
            if (kept.Size() == 0) {
                if (item.reported) {
                    EXPECT_EQ(Labels(due.gone), std::vector<std::string>{"a"});
                    ASSERT_FALSE(due.gone.empty());
                    EXPECT_EQ(due.gone.front().source, source);
                    EXPECT_EQ(due.gone.front().ifIndex, kIf);
                } else {
                    EXPECT_TRUE(due.gone.empty());
                }
                ended = now;
            }
        }
        ASSERT_TRUE(ended);
        EXPECT_NEAR(*ended, item.end, 0.1);
        const auto expectAsked = [&](std::uint16_t type, double ttl) {
            if (ttl > item.end) return;  // ended before its refresh time
            ASSERT_EQ(asked[type].size(), 4u) << type;
            for (int i = 0; i < 4; ++i) {
                EXPECT_GE(asked[type][i], ttl * (0.80 + 0.05 * i) - 1e-9) << type << " " << i;
                EXPECT_LE(asked[type][i], ttl * (0.82 + 0.05 * i) + 0.1) << type << " " << i;
            }
        };
        expectAsked(kTypePtr, item.ptr);
        if (item.srv) expectAsked(kTypeSrv, *item.srv);
        if (item.txt) expectAsked(kTypeTxt, *item.txt);
        EXPECT_EQ(kept.Size(), 0u);
        EXPECT_FALSE(kept.NextDue());
    }
}

// An answer from the instance's sender renews the record it carries and starts its refreshes
// again; another host's records for the same name do neither, and cannot end it either.
TEST(BrowsedInstances, OnlyTheSendersOwnRecordsRenewOrEndItsInstance) {
    const auto own = Ipv6FromText("fd42::11");
    const auto other = Ipv6FromText("fd42::12");
    const struct {
        const char* label;
        DnsResource record;
        Ipv6Address from;
        std::uint32_t ifIndex;
        double heardAt;
        std::optional<double> gone;  // when the instance ends: at once when heardAt
        bool askedAgain;             // a refresh comes again after the answer
    } cases[] = {
        {"its sender renews the pointer", Ptr("a", 10), own, kIf, 8.5, 18.5, true},
        {"its sender renews the service record", OfInstance("a", kTypeSrv, 20), own, kIf, 8.5, 10, false},
        {"another host's pointer", Ptr("a", 10), other, kIf, 8.5, 10, false},
        {"its pointer on another interface", Ptr("a", 10), own, kIf + 1, 8.5, 10, false},
        {"another host's goodbye", Ptr("a", 0), other, kIf, 8.5, 10, false},
        {"another host's service goodbye", OfInstance("a", kTypeSrv, 0), other, kIf, 8.5, 10, false},
        {"its sender's service goodbye", OfInstance("a", kTypeSrv, 0), own, kIf, 8.5, 8.5, false},
        {"its sender's text goodbye", OfInstance("a", kTypeTxt, 0), own, kIf, 8.5, 8.5, false},
        {"its sender's goodbye: forgotten, told by the goodbye itself", Ptr("a", 0), own, kIf, 8.5,
         std::nullopt, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        BrowsedInstances kept(kType);
        kept.Heard(Ptr("a", 10), kIf, own, kStart);
        kept.Heard(OfInstance("a", kTypeSrv, 4500), kIf, own, kStart);
        EXPECT_EQ(Asked(kept.TakeDue(At(8.3))), std::vector<std::uint16_t>{kTypePtr});
        const auto goneAtOnce = kept.Heard(item.record, item.ifIndex, item.from, At(item.heardAt));
        std::optional<double> gone;
        if (!goneAtOnce.empty()) {
            EXPECT_EQ(Labels(goneAtOnce), std::vector<std::string>{"a"});
            gone = item.heardAt;
        }
        bool askedAgain = false;
        for (int tenth = 86; tenth <= 300 && !gone; ++tenth) {
            const auto due = kept.TakeDue(At(tenth / 10.0));
            askedAgain = askedAgain || (tenth > 100 && !Asked(due).empty());
            if (!due.gone.empty()) gone = tenth / 10.0;
        }
        if (item.gone) {
            ASSERT_TRUE(gone);
            EXPECT_NEAR(*gone, *item.gone, 0.05);
        } else {
            EXPECT_FALSE(gone);
            EXPECT_EQ(kept.Size(), 0u);
        }
        EXPECT_EQ(askedAgain, item.askedAgain);
    }
}

// At the limit, the sender with the most instances gives way, its newest first; an instance
// known long is kept; the arriving one always is. One given way is reported gone, unless its
// sender never gave a record to resolve it by.
TEST(BrowsedInstances, AtTheLimitTheSenderWithTheMostGivesWayItsNewestFirst) {
    const struct {
        const char* label;
        std::vector<std::pair<std::string, std::string>> before;  // label, sender, oldest first
        std::pair<std::string, std::string> arriving;
        std::string givesWay;
        bool bare = false;  // the instances before it were pointers only
    } cases[] = {
        {"a flood's newest gives way to another host",
         {{"real", "fd42::1"}, {"f1", "fd42::f"}, {"f2", "fd42::f"}, {"f3", "fd42::f"}},
         {"new", "fd42::2"},
         "f3"},
        {"the flood's own next name takes its newest's place",
         {{"real", "fd42::1"}, {"f1", "fd42::f"}, {"f2", "fd42::f"}, {"f3", "fd42::f"}},
         {"f4", "fd42::f"},
         "f3"},
        {"one each: the newest other gives way, the one known longest stays",
         {{"real", "fd42::1"}, {"s2", "fd42::2"}, {"s3", "fd42::3"}, {"s4", "fd42::4"}},
         {"s5", "fd42::5"},
         "s4"},
        {"the arriving name counts for its host",
         {{"s1", "fd42::2"}, {"s2", "fd42::2"}, {"f1", "fd42::f"}, {"real", "fd42::1"}},
         {"f2", "fd42::f"},
         "f1"},
        {"bare pointers give way without a word",
         {{"real", "fd42::1"}, {"f1", "fd42::f"}, {"f2", "fd42::f"}, {"f3", "fd42::f"}},
         {"new", "fd42::2"},
         "f3",
         true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.label);
        BrowsedInstances kept(kType, 4);
        double second = 0;
        for (const auto& [label, from] : item.before) {
            EXPECT_TRUE(kept.Heard(Ptr(label, 4500), kIf, Ipv6FromText(from), At(second)).empty());
            if (!item.bare)
                kept.Heard(OfInstance(label, kTypeTxt, 4500), kIf, Ipv6FromText(from), At(second));
            ++second;
        }
        const auto gone =
            kept.Heard(Ptr(item.arriving.first, 4500), kIf, Ipv6FromText(item.arriving.second), At(second));
        EXPECT_EQ(Labels(gone),
                  item.bare ? std::vector<std::string>{} : std::vector<std::string>{item.givesWay});
        EXPECT_EQ(kept.Size(), 4u);
        const auto victim = std::find_if(item.before.begin(), item.before.end(),
                                         [&](const auto& entry) { return entry.first == item.givesWay; });
        ASSERT_NE(victim, item.before.end());
        EXPECT_FALSE(kept.Keeps(Name(victim->first), kIf, Ipv6FromText(victim->second)));
        // The arriving one is kept: its own sender's service record is taken in.
        kept.Heard(OfInstance(item.arriving.first, kTypeSrv, 0), kIf, Ipv6FromText(item.arriving.second),
                   At(second));
        EXPECT_EQ(kept.Size(), 3u);
    }
}

// Refresh questions go per interface, one question per record asked for, and at most
// kMaxQuestions in a pass: the instances known longest first, the rest in the next pass.
TEST(BrowsedInstances, ARefreshPassAsksAtMostSoManyQuestionsPerInterfaceTheOldestFirst) {
    BrowsedInstances kept(kType);
    const auto source = Ipv6FromText("fd42::11");
    constexpr int kInstances = 40;
    for (int i = 0; i < kInstances; ++i) {
        const std::string label = "i" + std::to_string(i);
        kept.Heard(Ptr(label, 4500), kIf, source, At(i * 0.001));
        kept.Heard(OfInstance(label, kTypeSrv, 10), kIf, source, At(i * 0.001));
    }
    kept.Heard(Ptr("other-link", 10), kIf + 1, source, kStart);

    const auto first = kept.TakeDue(At(8.3));
    ASSERT_EQ(first.refresh.count(kIf), 1u);
    ASSERT_EQ(first.refresh.count(kIf + 1), 1u);
    EXPECT_EQ(first.refresh.at(kIf + 1).size(), 1u);
    const auto& questions = first.refresh.at(kIf);
    ASSERT_EQ(questions.size(), BrowsedInstances::kMaxQuestions);
    for (std::size_t i = 0; i < questions.size(); ++i) {
        EXPECT_EQ(questions[i].type, kTypeSrv);
        EXPECT_TRUE(SameName(questions[i].name, Name("i" + std::to_string(i)))) << i;
    }
    const auto second = kept.TakeDue(At(8.4));
    ASSERT_EQ(second.refresh.count(kIf), 1u);
    EXPECT_EQ(second.refresh.at(kIf).size(), kInstances - BrowsedInstances::kMaxQuestions);
    EXPECT_TRUE(SameName(second.refresh.at(kIf).front().name, Name("i32")));
    ASSERT_TRUE(kept.NextDue());
    EXPECT_GE(*kept.NextDue(), At(8.5));
}

}  // namespace
}  // namespace Platform::Dnssd
