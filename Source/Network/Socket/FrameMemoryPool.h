#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Network {

// The memory that frames still arriving may hold, together, across every connection that
// shares the pool, and the part of it that the frames of one remote address may hold. A
// connection takes what its frame's buffer grows by and gives it all back when the frame is
// complete. When a growth would pass a limit, frames are given up, their connections told to
// end, until it fits: first the frames whose bytes stopped arriving longest ago, a preferred
// frame (a session's Media connection) only once no other is left. The growing frame is given
// up itself rather than a frame that comes before it in that order, and nothing is given up
// then. So a peer that sends part of frames and stops, or that decides when its own frames
// grow, cannot have the picture that a session's peer is sending given up. Thread-safe;
// accounts may outlive the pool.
class FrameMemoryPool {
public:
    class Account;

    // `addressLimit` bounds one address's frames; 0 (or more than `limit`) leaves only `limit`.
    explicit FrameMemoryPool(std::size_t limit, std::size_t addressLimit = 0);

    // onGivenUp runs when the pool takes back this account's memory for another frame: on
    // that frame's thread, with the pool's lock held, so it must only wake the account's
    // owner (never wait, never call into the pool). `address` is the connection's remote
    // host; accounts with the same text count as one address.
    std::unique_ptr<Account> Open(std::function<void()> onGivenUp, std::string address = {});

    std::size_t Limit() const;
    std::size_t AddressLimit() const;
    std::size_t Used() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One connection's share of the pool. Used by that connection's receive thread only, except
// SetPreferred.
class FrameMemoryPool::Account {
public:
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Takes `bytes` more for the frame in progress, whose bytes have just arrived. False when
    // this account's frame was given up, when the frame alone would pass a limit, or when it
    // is the one to give up (see the pool).
    bool Grow(std::size_t bytes);
    // The frame is complete (or abandoned): gives back all it held.
    void Release();
    std::size_t Held() const;
    // Bytes of the frame in progress arrived now. Lock-free: called at every read.
    void Arrived();
    // A preferred frame is given up only after every other frame.
    void SetPreferred(bool preferred);

private:
    friend class FrameMemoryPool;
    Account(std::shared_ptr<State> state, std::string address)
        : state_(std::move(state)), address_(std::move(address)) {}

    std::shared_ptr<State> state_;
    const std::string address_;
    // The pool's arrival count at this account's last bytes.
    std::atomic<std::uint64_t> lastArrival_{0};
    // Under the pool's lock.
    std::size_t held_ = 0;
    bool preferred_ = false;
    bool givenUp_ = false;
    std::function<void()> onGivenUp_;
};

}  // namespace Network
