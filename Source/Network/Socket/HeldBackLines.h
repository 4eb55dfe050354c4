#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace Network {

// The log lines about one connection, or one host's, that bounds left out while what it carried
// was another host's at will (a share step taken while no share runs, a share no user consented
// to): kept, the last few, until the owner makes them the lines of a share it consents to or runs
// (Take), or the connection, or the owner's entry for the host, goes. Whole lines as the logger
// takes them. Thread-safe.
class HeldBackLines {
public:
    using Clock = std::chrono::steady_clock;

    // Enough for a share's steps on one connection; older ones are counted, not kept.
    static constexpr std::size_t kKept = 32;

    explicit HeldBackLines(std::size_t kept = kKept) : kept_(kept) {}

    void Keep(std::string line, Clock::time_point now = Clock::now());
    // The lines kept, oldest first, each ending " heldBackMs=<how long it waited>" before its
    // line end, and a note of those not kept; forgets them.
    std::vector<std::string> Take(Clock::time_point now = Clock::now());

private:
    struct Line {
        std::string text;
        Clock::time_point kept;
    };
    const std::size_t kept_;
    std::mutex mutex_;
    std::deque<Line> lines_;  // under mutex_
    std::uint64_t dropped_ = 0;
};

}  // namespace Network
