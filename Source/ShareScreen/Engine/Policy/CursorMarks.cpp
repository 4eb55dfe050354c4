// The receiver's marks of the cursor numbers taken over the session's connections and as datagrams.
#include "CursorMarks.h"

namespace ShareScreen {
namespace {

// How far `number` lies ahead of `mark`, modulo 2^32.
constexpr std::uint32_t Ahead(std::uint32_t number, std::uint32_t mark) { return number - mark; }

// A number behind the mark wraps to a huge distance and fails the upper bound: with the mark at 5,
// number 4 lies 4294967295 ahead. Across the wrap the order holds: from mark 4294967295, number 1
// lies 2 ahead.
constexpr bool WithinWindow(std::uint32_t number, std::uint32_t mark) {
    const std::uint32_t ahead = Ahead(number, mark);
    return ahead != 0 && ahead <= kCursorMarkWindow;
}

constexpr std::uint64_t Pack(CursorMarkValues marks) {
    return (static_cast<std::uint64_t>(marks.connection) << 32) | marks.datagram;
}

constexpr CursorMarkValues Unpack(std::uint64_t packed) {
    return {static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
}

}  // namespace

CursorMarkOutcome DecideCursorMark(CursorMarkValues& marks, std::uint32_t number, CursorPath path) {
    // Where a datagram has gone since the connection mark last moved.
    const bool datagramAhead = marks.datagram != marks.connection;
    if (path == CursorPath::Datagram) {
        if (!WithinWindow(number, marks.connection)) return CursorMarkOutcome::Drop;
        // Both numbers are compared by their distance from the connection mark, which keeps their
        // order across a wrap. With marks 10 and 14, datagrams 13 and 14 drop and 15 is taken.
        if (datagramAhead && Ahead(number, marks.connection) <= Ahead(marks.datagram, marks.connection)) {
            return CursorMarkOutcome::Drop;
        }
        marks.datagram = number;
        return CursorMarkOutcome::Take;
    }

    if (number == 1) {
        if (marks.connection == 1) return CursorMarkOutcome::Drop;
    } else if (marks.connection != 0 && !WithinWindow(number, marks.connection)) {
        return CursorMarkOutcome::Drop;
    }
    // Must be worked out before the connection mark moves. With marks 10 and 14, number 12 was
    // brought: it is skipped, and the datagram mark stays 2 ahead at 14. With marks 10 and 200,
    // number 11 is skipped too, but a lead of 189 pulls the datagram mark back to 11.
    const bool brought = datagramAhead && WithinWindow(number, marks.connection) &&
                         Ahead(number, marks.connection) <= Ahead(marks.datagram, marks.connection);
    const std::uint32_t lead = Ahead(marks.datagram, number);
    marks.connection = number;
    if (!brought || lead == 0 || lead > kCursorDatagramLead) marks.datagram = number;
    return brought ? CursorMarkOutcome::Skip : CursorMarkOutcome::Take;
}

CursorMarkOutcome CursorMarks::Offer(std::uint32_t number, CursorPath path) {
    std::uint64_t packed = packed_.load();
    for (;;) {
        CursorMarkValues marks = Unpack(packed);
        const CursorMarkOutcome outcome = DecideCursorMark(marks, number, path);
        if (outcome == CursorMarkOutcome::Drop) return outcome;
        // A failed exchange loads the current marks into packed, so the next round decides afresh
        // on them.
        if (packed_.compare_exchange_weak(packed, Pack(marks))) return outcome;
    }
}

void CursorMarks::Reset() { packed_.store(0); }

CursorMarkValues CursorMarks::Load() const { return Unpack(packed_.load()); }

}  // namespace ShareScreen
