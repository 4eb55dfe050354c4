#pragma once

#include <chrono>
#include <cstddef>

namespace Network {

// What peers may hold of this PC through its TCP server. A conforming peer holds a few
// connections, claimed as soon as its first packet arrives.
struct NetworkLimits {
    // Accepted connections served at once, from one remote address and in all; one beyond
    // them is closed at accept.
    std::size_t connectionsPerAddress = 32;
    std::size_t connections = 256;
    // Memory held by frames still arriving, on all connections together. Two whole frames
    // of the largest size (16 MiB): a Media connection that keeps sending always has room
    // for the picture it is receiving, with as much again for everyone else; beyond that
    // the frame that has waited longest for its bytes is given up with its connection.
    std::size_t frameMemory = 32u * 1024 * 1024;
    // An accepted connection that nobody claimed within this time is ended.
    std::chrono::seconds unclaimedTimeout{45};
    // A connection whose frame in progress has not grown for this long is ended.
    std::chrono::seconds frameStallTimeout{30};
};

}  // namespace Network
