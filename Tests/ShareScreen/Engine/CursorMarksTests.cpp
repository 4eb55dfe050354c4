/*
 * Checks the rules that decide whether a numbered cursor message is shown when it may arrive over
 * a connection, as a datagram, or both. A table first pins single decisions together with the
 * marks they leave behind. The later tests run sequences through the stateful CursorMarks, where
 * each outcome depends on the marks left by the offers before it. They cover numbers far ahead,
 * two threads at once, late connection messages and a reset.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ShareScreen/Engine/Policy/CursorMarks.h"

namespace ShareScreen {
namespace {

constexpr auto C = CursorPath::Connection;
constexpr auto D = CursorPath::Datagram;
constexpr auto Take = CursorMarkOutcome::Take;
constexpr auto Skip = CursorMarkOutcome::Skip;
constexpr auto Drop = CursorMarkOutcome::Drop;
constexpr std::uint32_t W = kCursorMarkWindow;
constexpr std::uint32_t L = kCursorDatagramLead;

// Turns outcomes into words, so a failed comparison prints names instead of raw enum values.
std::string Text(CursorMarkOutcome outcome) {
    switch (outcome) {
        case CursorMarkOutcome::Take: return "Take";
        case CursorMarkOutcome::Skip: return "Skip";
        case CursorMarkOutcome::Drop: return "Drop";
    }
    return "?";
}

// A connection number is measured from the connection mark, modulo 2^32: from 0xFFFFFFF0 to 2 is
// 18 steps ahead, so it is taken. A datagram must be newer than the datagram mark too, yet its
// window still starts at the connection mark. That keeps datagrams from pushing their own window
// along.
TEST(CursorMarksTest, DecisionTable) {
    const struct {
        const char* why;
        // Pairs are {connection, datagram}. A connection mark of 0 means no connection message has
        // come yet, which is why 70,000 is taken as a first number there.
        CursorMarkValues before;
        std::uint32_t number;
        CursorPath path;
        CursorMarkOutcome outcome;
        // Skip moves the connection mark without showing the message again. A datagram mark up to
        // L ahead of the new number stays; one further ahead falls back to it, so 302 + L becomes
        // 301.
        CursorMarkValues after;
    } rows[] = {
        // The connection.
        {"first number sets the mark", {0, 0}, 70'000, C, Take, {70'000, 70'000}},
        {"next", {300, 300}, 301, C, Take, {301, 301}},
        {"far end of the window", {300, 300}, 300 + W, C, Take, {300 + W, 300 + W}},
        {"past the window", {300, 300}, 301 + W, C, Drop, {300, 300}},
        {"the same again", {300, 300}, 300, C, Drop, {300, 300}},
        {"behind", {300, 300}, 299, C, Drop, {300, 300}},
        {"across the wrap", {0xFFFF'FFF0u, 0xFFFF'FFF0u}, 2, C, Take, {2, 2}},
        {"behind across the wrap", {2, 2}, 0xFFFF'FFFEu, C, Drop, {2, 2}},
        {"a 1 starts a new numbering", {5000, 5000}, 1, C, Take, {1, 1}},
        {"over the datagram mark's old numbering too", {5000, 5003}, 1, C, Take, {1, 1}},
        {"1 over a second connection", {1, 1}, 1, C, Drop, {1, 1}},
        {"a datagram brought it", {300, 301}, 301, C, Skip, {301, 301}},
        {"a datagram brought a newer one, which stays ahead", {300, 302}, 301, C, Skip, {301, 302}},
        {"as far as the lead", {300, 301 + L}, 301, C, Skip, {301, 301 + L}},
        {"but no further", {300, 302 + L}, 301, C, Skip, {301, 301}},
        {"newer than the datagram's", {300, 302}, 303, C, Take, {303, 303}},
        {"a datagram brought the first 1", {0, 1}, 1, C, Skip, {1, 1}},
        {"a forged datagram ahead skips one", {300, 300 + W}, 301, C, Skip, {301, 301}},
        // Datagrams.
        {"next", {300, 300}, 301, D, Take, {300, 301}},
        {"far end of the window", {300, 300}, 300 + W, D, Take, {300, 300 + W}},
        {"past the window", {300, 300}, 301 + W, D, Drop, {300, 300}},
        {"past the window of the connection, not of the datagram", {300, 300 + W}, 301 + W, D, Drop,
         {300, 300 + W}},
        {"newer than the datagram mark", {300, 305}, 306, D, Take, {300, 306}},
        {"the same again", {300, 305}, 305, D, Drop, {300, 305}},
        {"behind the datagram mark", {300, 305}, 303, D, Drop, {300, 305}},
        {"equal to the connection mark", {300, 300}, 300, D, Drop, {300, 300}},
        {"never starts a numbering over", {5000, 5000}, 1, D, Drop, {5000, 5000}},
        {"before any connection number: the start of a numbering", {0, 0}, 1, D, Take, {0, 1}},
        {"before any connection number: far on", {0, 0}, 1 + W, D, Drop, {0, 0}},
        {"across the wrap", {0xFFFF'FFF0u, 0xFFFF'FFF0u}, 5, D, Take, {0xFFFF'FFF0u, 5}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.why) + (row.path == C ? " (connection) " : " (datagram) ") +
                     std::to_string(row.number));
        // The decision updates the marks in place, so it works on a copy of the constant row. Drop
        // rows list the same pair before and after, which proves that a refused number moves
        // neither mark.
        CursorMarkValues marks = row.before;
        EXPECT_EQ(Text(DecideCursorMark(marks, row.number, row.path)), Text(row.outcome));
        EXPECT_EQ(marks.connection, row.after.connection);
        EXPECT_EQ(marks.datagram, row.after.datagram);
    }
}

// Datagrams from the peer's address, each 1000 ahead of the last, as far as 1,000,000: at most the
// first moves a mark, and only the datagram's. The peer's next message over its connection moves
// the marks past it (skipped: the forged one came first), and from then on the peer's own
// datagrams and connection messages are taken, each once.
TEST(CursorMarksTest, AWalkOfDatagramsHoldsOffNeitherPath) {
    CursorMarks marks;
    // Each number comes by datagram first, so the connection's copy is skipped. Both marks stand
    // at 40 afterwards.
    for (std::uint32_t sequence = 1; sequence <= 40; ++sequence) {
        ASSERT_EQ(Text(marks.Offer(sequence, D)), "Take");
        ASSERT_EQ(Text(marks.Offer(sequence, C)), "Skip");
    }
    std::size_t walked = 0;
    for (std::uint32_t forged = 40 + W; forged <= 1'000'000; forged += W) {
        // The first number, 40 + W, is exactly at the end of the window from 40 and is taken. The
        // next, 40 + 2W, is past it, and the window doesn't move because the connection mark is
        // still 40.
        walked += marks.Offer(forged, D) == Take ? 1 : 0;
    }
    EXPECT_EQ(walked, 1u);
    EXPECT_EQ(marks.Load().connection, 40u);

    EXPECT_EQ(Text(marks.Offer(41, D)), "Drop");  // behind the forged one
    // The datagram mark is W - 1 ahead of 41, too far a lead to keep, so it falls back to 41. That
    // is why datagram 42 is taken below.
    EXPECT_EQ(Text(marks.Offer(41, C)), "Skip");
    std::vector<std::string> outcomes;
    for (std::uint32_t sequence = 42; sequence <= 44; ++sequence) {
        outcomes.push_back(Text(marks.Offer(sequence, D)));
        outcomes.push_back(Text(marks.Offer(sequence, C)));
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"Take", "Skip", "Take", "Skip", "Take", "Skip"}));
    // Over the connection alone, as over the RTP data channel.
    EXPECT_EQ(Text(marks.Offer(45, C)), "Take");
    EXPECT_EQ(Text(marks.Offer(46, C)), "Take");
}

// Two threads deliver the same datagrams: each number is taken at most once, and the last by one.
TEST(CursorMarksTest, TwoThreadsTakeADatagramOnce) {
    CursorMarks marks;
    // One slot more than W, so the number itself is the index and slot 0 stays unused. Each thread
    // writes only its own vector, leaving the marks as the only shared state.
    std::vector<int> takenByFirst(W + 1);
    std::vector<int> takenBySecond(W + 1);
    std::thread first([&] {
        for (std::uint32_t n = 1; n <= W; ++n) takenByFirst[n] = marks.Offer(n, D) == Take ? 1 : 0;
    });
    for (std::uint32_t n = 1; n <= W; ++n) takenBySecond[n] = marks.Offer(n, D) == Take ? 1 : 0;
    first.join();
    std::size_t twice = 0;
    for (std::uint32_t n = 1; n <= W; ++n) twice += takenByFirst[n] + takenBySecond[n] > 1 ? 1 : 0;
    EXPECT_EQ(twice, 0u);
    // A lower number can be lost to both threads if the other has already moved the mark past it.
    // Nothing newer than W is offered, so exactly one thread must take it.
    EXPECT_EQ(takenByFirst[W] + takenBySecond[W], 1);
    EXPECT_EQ(marks.Load().datagram, W);
    // Datagrams leave the connection mark at 0, so W is also the highest number they could reach
    // here.
    EXPECT_EQ(marks.Load().connection, 0u);
}

// The connection's messages come in a burst after the datagrams that brought them: none is shown
// again, and the next datagram is.
TEST(CursorMarksTest, AConnectionBurstBehindTheDatagramsShowsNothingTwice) {
    CursorMarks marks;
    // Puts both marks at 1, so datagrams 2 to 5 then move only the datagram mark, and the
    // connection catches up by skipping.
    ASSERT_EQ(Text(marks.Offer(1, C)), "Take");
    std::vector<std::string> outcomes;
    for (std::uint32_t n = 2; n <= 5; ++n) outcomes.push_back(Text(marks.Offer(n, D)));
    for (std::uint32_t n = 2; n <= 5; ++n) outcomes.push_back(Text(marks.Offer(n, C)));
    outcomes.push_back(Text(marks.Offer(6, D)));
    outcomes.push_back(Text(marks.Offer(6, C)));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"Take", "Take", "Take", "Take", "Skip", "Skip", "Skip", "Skip",
                                                  "Take", "Skip"}));
}

TEST(CursorMarksTest, ResetForgetsBothMarks) {
    CursorMarks marks;
    marks.Offer(9, C);
    marks.Offer(12, D);
    marks.Reset();
    EXPECT_EQ(marks.Load().connection, 0u);
    EXPECT_EQ(marks.Load().datagram, 0u);
    // With both marks at 0 the window counts from 0 again, and 500 falls inside it.
    EXPECT_EQ(Text(marks.Offer(500, D)), "Take");
}

}  // namespace
}  // namespace ShareScreen
