#pragma once

#include <atomic>
#include <cstdint>

namespace ShareScreen {

// Where a cursor message came from: the session's Control, Media or data-channel connection,
// or a datagram of the cursor channel, which any host can send with the peer's address.
enum class CursorPath { Connection, Datagram };

enum class CursorMarkOutcome {
    Take,  // the newest message: cache it and show it
    Skip,  // from the connection, and moves its mark, but a datagram already brought it or a newer one
    Drop,  // stale, the same again, or too far ahead
};

// How far ahead of the connection mark a number may lie. A sender numbers its cursor messages
// one after another, so its next ones lie just ahead of the mark; a number further on is none of
// its own and must not hold a mark where the sender's numbering would take long to reach.
inline constexpr std::uint32_t kCursorMarkWindow = 1000;

// How far the datagram mark may stay ahead of the connection mark when that moves. A sender's
// datagrams arrive before the same messages on its connection, which its pictures hold up for a
// moment and then deliver in a burst; numbers the datagrams already brought are not shown again
// out of order. A second's cursor messages at 60 a second; a datagram further ahead is forgotten
// at the connection's next number.
inline constexpr std::uint32_t kCursorDatagramLead = 64;

// The newest number taken from each path of one numbering (cursor state sequences or image
// revisions); 0 = none yet. `datagram` equals `connection` or lies at most the window ahead of it.
struct CursorMarkValues {
    std::uint32_t connection = 0;
    std::uint32_t datagram = 0;
};

// Decides on a number that arrived over the path and moves the marks. Senders number from 1 at
// every capture start (skipping 0 when the numbers wrap).
// - Connection: a 1 starts a new numbering unless the mark already is 1 (the same message over a
//   second connection); any other number must lie within the window ahead of the mark, except the
//   first one taken, which sets it. The number becomes the connection mark. It is skipped rather
//   than shown when a datagram already brought it or a newer one; then the datagram mark stays
//   where it is if that lies at most kCursorDatagramLead ahead, else it comes back to the
//   connection mark, as it does after a number that is shown.
// - Datagram: taken only within the window ahead of the connection mark and newer than the
//   datagram mark; it moves the datagram mark alone. A datagram proves no sender, so it never
//   starts a numbering over, and a forged number far ahead lasts only until the connection's next
//   number: it holds off neither the connection nor the peer's own datagrams.
CursorMarkOutcome DecideCursorMark(CursorMarkValues& marks, std::uint32_t number, CursorPath path);

// The marks of one numbering, shared by the threads that deliver cursor messages: each decision
// reads and moves both marks in one compare-and-exchange, so two threads never take one number
// from the same marks.
class CursorMarks {
public:
    CursorMarkOutcome Offer(std::uint32_t number, CursorPath path);
    void Reset();
    CursorMarkValues Load() const;

private:
    std::atomic<std::uint64_t> packed_{0};
};

}  // namespace ShareScreen
