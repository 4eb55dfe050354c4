#pragma once

#include <chrono>
#include <cstddef>

namespace Network {

// What peers may hold of this PC through its TCP server. A conforming peer holds a few
// connections, and the share manager holds those of a session, of a start waiting for its
// answer and of a media Open waiting for its Offer (TcpConnection::Hold): the limits never end
// a held connection, but for the place of a waiting Open at the connection limit.
struct NetworkLimits {
    // Accepted connections served at once, from one remote address and in all. One beyond
    // them takes the place of the oldest connection that is not held from its own address
    // when that is at its limit, else a place of the address that lately ended the most
    // connections unmatched (refused ones included), then with the most places it can give
    // (held ones are not counted, and up to two count alike: a peer's Control and Media
    // connections), then with the oldest; a waiting Open's after its address's places not
    // held (see ConnectionAdmission). With none to take, it is closed at accept.
    std::size_t connectionsPerAddress = 32;
    std::size_t connections = 256;
    // Memory held by frames still arriving, on all connections together: two whole frames of
    // the largest size (16 MiB). The frames of one remote address may hold half of it. So a
    // session's Media connection always has room for the picture it is receiving however
    // another host stages and grows its frames; beyond a limit, the frame whose bytes stopped
    // arriving longest ago is given up with its connection, a session's Media connection's last.
    std::size_t frameMemory = 32u * 1024 * 1024;
    std::size_t frameMemoryPerAddress = 16u * 1024 * 1024;
    // An accepted connection that was never held for a session and is not held now is ended
    // this long after its accept.
    std::chrono::seconds unclaimedTimeout{45};
    // A connection whose frame in progress has not grown for this long is ended.
    std::chrono::seconds frameStallTimeout{30};
};

}  // namespace Network
