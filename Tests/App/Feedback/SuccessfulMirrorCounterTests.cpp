// Tests of counting successful mirrors up to the one-time feedback prompt.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "App/Feedback/SuccessfulMirrorCounter.h"

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The stored values behind the load/save seams, with scripted failures.
struct Stored {
    // Cases fill these members by position, so their order matters: `{4, false, true}` means count
    // 4, not shown, loads failing.
    std::uint64_t count = 0;
    bool shown = false;
    bool loadFails = false;
    bool saveFails = false;
    int saves = 0;

    // Both lambdas capture `this`, so the Stored object must stay in place and outlive the
    // counter. Flipping a failure flag or reading a value afterwards acts on the same state the
    // counter uses.
    Screen::SuccessfulMirrorCounter Counter() {
        return Screen::SuccessfulMirrorCounter(
            [this](std::uint64_t& outCount, bool& outShown) {
                // A failed load returns before touching either output, so the counter gets no
                // values from it.
                if (loadFails) return false;
                outCount = count;
                outShown = shown;
                return true;
            },
            [this](std::uint64_t newCount, bool newShown) {
                // Counted ahead of the failure check, so `saves` is the number of attempts, and a
                // refused save leaves the old pair intact.
                ++saves;
                if (saveFails) return false;
                count = newCount;
                shown = newShown;
                return true;
            });
    }
};

struct CounterCase {
    const char* name;
    Stored before;
    bool prompt;
    std::optional<std::uint64_t> countAfter;  // empty: nothing saved
    bool shownAfter;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const CounterCase& testCase, std::ostream* out) { *out << testCase.name; }

class CounterTest : public ::testing::TestWithParam<CounterCase> {};

// The fifth mirror makes the prompt due without marking it shown: the tray marks it when it
// puts the prompt before the user.
TEST_P(CounterTest, CountsUntilTheFifthMirrorMakesThePromptDue) {
    // Copied because the parameter is const while the counter writes through its Stored.
    Stored stored = GetParam().before;
    EXPECT_EQ(stored.Counter().RecordSuccessfulMirror(), GetParam().prompt);
    if (GetParam().countAfter) {
        EXPECT_EQ(stored.saves, 1);
        EXPECT_EQ(stored.count, *GetParam().countAfter);
    } else {
        // The count alone could not tell a skipped save from one that rewrote the same value.
        EXPECT_EQ(stored.saves, 0);
        EXPECT_EQ(stored.count, GetParam().before.count);
    }
    EXPECT_EQ(stored.shown, GetParam().shownAfter);
}

// The `kMax` case also guards against wrapping: one more increment would turn the count into 0 and
// start the counting over.
INSTANTIATE_TEST_SUITE_P(
    Cases, CounterTest,
    ::testing::Values(CounterCase{"first", {0, false}, false, 1, false},
                      CounterCase{"fourth_to_fifth", {4, false}, true, 5, false},
                      CounterCase{"due_not_shown_counts_no_more", {5, false}, false, std::nullopt, false},
                      CounterCase{"already_shown", {4, true}, false, std::nullopt, true},
                      CounterCase{"load_fails", {4, false, true}, false, std::nullopt, false},
                      CounterCase{"beyond_five_counts_no_more", {kMax, false}, false, std::nullopt, false}));

TEST(CounterTest, AFailedSaveAtTheFifthLeavesThePromptForTheNextMirror) {
    Stored stored{4, false};
    stored.saveFails = true;
    auto counter = stored.Counter();
    EXPECT_FALSE(counter.RecordSuccessfulMirror());
    EXPECT_EQ(stored.count, 4u);
    stored.saveFails = false;
    // The same counter is used again on purpose: the refused 5 must not linger in it, so this call
    // goes from the stored 4 to 5 and reports the prompt due.
    EXPECT_TRUE(counter.RecordSuccessfulMirror());
    EXPECT_TRUE(counter.MarkPromptShown());
    EXPECT_TRUE(counter.WasPromptShown());
    EXPECT_FALSE(counter.RecordSuccessfulMirror());
    EXPECT_EQ(stored.count, 5u);
}

// A due prompt that was not shown stays due, for a later start, until it is marked shown;
// then nothing is due or counted any more.
TEST(CounterTest, ADuePromptStaysDueUntilMarkedShown) {
    Stored stored{4, false};
    auto counter = stored.Counter();
    EXPECT_FALSE(counter.IsPromptDue());
    EXPECT_TRUE(counter.RecordSuccessfulMirror());
    EXPECT_TRUE(counter.IsPromptDue());
    EXPECT_FALSE(counter.WasPromptShown());
    EXPECT_FALSE(counter.RecordSuccessfulMirror()) << "a sixth mirror does not prompt again";
    EXPECT_EQ(stored.count, 5u);
    EXPECT_TRUE(counter.IsPromptDue());

    stored.saveFails = true;
    EXPECT_FALSE(counter.MarkPromptShown());
    EXPECT_TRUE(counter.IsPromptDue());
    stored.saveFails = false;
    EXPECT_TRUE(counter.MarkPromptShown());
    EXPECT_FALSE(counter.IsPromptDue());
    EXPECT_TRUE(stored.shown);
    // Taken after the refused and the successful marking, so only writes made from here on would
    // change it.
    const int saves = stored.saves;
    EXPECT_FALSE(counter.RecordSuccessfulMirror());
    EXPECT_TRUE(counter.MarkPromptShown());
    EXPECT_EQ(stored.saves, saves) << "nothing is written once shown";

    stored.loadFails = true;
    EXPECT_FALSE(counter.IsPromptDue());
    // Storage already says shown, and marking succeeded above without a write; with the load
    // failing that can't be known, so the answer is false.
    EXPECT_FALSE(counter.MarkPromptShown());
}

}  // namespace
