#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Network {

// The memory that frames still arriving may hold, together, across every connection that
// shares the pool. A connection takes what its frame's buffer grows by and gives it all
// back when the frame is complete. When a growth would pass the limit, the frames that have
// waited longest for their next bytes are given up, their connections told to end, until
// the growth fits: a connection that keeps sending always gets on, and peers that send
// part of a frame and stop cannot starve it. Thread-safe; accounts may outlive the pool.
class FrameMemoryPool {
public:
    class Account;

    explicit FrameMemoryPool(std::size_t limit);

    // onGivenUp runs when the pool takes back this account's memory for another frame: on
    // that frame's thread, with the pool's lock held, so it must only wake the account's
    // owner (never wait, never call into the pool).
    std::unique_ptr<Account> Open(std::function<void()> onGivenUp);

    std::size_t Limit() const;
    std::size_t Used() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One connection's share of the pool. Used by that connection's receive thread only.
class FrameMemoryPool::Account {
public:
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Takes `bytes` more for the frame in progress. False when this account's frame was
    // given up, or when the frame alone would hold more than the whole pool.
    bool Grow(std::size_t bytes);
    // The frame is complete (or abandoned): gives back all it held.
    void Release();
    std::size_t Held() const;

private:
    friend class FrameMemoryPool;
    explicit Account(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
    // Under the pool's lock.
    std::size_t held_ = 0;
    std::uint64_t lastGrowth_ = 0;  // the pool's growth count at this account's last growth
    bool givenUp_ = false;
    std::function<void()> onGivenUp_;
};

}  // namespace Network
