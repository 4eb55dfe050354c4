/*
 * Joins two protocol endpoints inside one process so that tests can control loss and delay without
 * sockets. send() takes each datagram past the drop counters, then the hold queue, and only then
 * into the opposite side's inbox. Nothing is delivered until pump() runs: it hands over one
 * datagram at a time and turns to the timers on a pass that delivered none. One mutex guards the
 * shared state and is released before an endpoint's callbacks run, because these may call send()
 * again.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace rtc::test {

// Two datagram endpoints joined by in-memory queues, pumped on the test thread: each
// datagram one side sends lands in the other side's inbox; `pump` delivers them and runs
// due timers. Tests drop datagrams to simulate loss.
class MemoryLink {
public:
    using Datagram = std::vector<std::byte>;
    using Deliver = std::function<void(const Datagram&)>;
    using Timer = std::function<void()>;
    using NextTimeout = std::function<std::optional<std::chrono::milliseconds>()>;

    struct End {
        Deliver deliver;
        Timer handleTimeout;
        NextTimeout nextTimeout;
    };

    void attach(int side, End end)
    {
        std::lock_guard lock(mMutex);
        mEnds[side] = std::move(end);
    }

    // What `side` sends; safe from any thread.
    void send(int side, Datagram datagram)
    {
        std::lock_guard lock(mMutex);
        ++mSent[side];
        // Counted drops come first, so a datagram lost here uses up nothing of mDropMatching.
        // After dropNext(0, 2), three sends from side 0 leave sent at 3, dropped at 2 and one
        // datagram for side 1.
        if (mDropNext[side] > 0) {
            --mDropNext[side];
            ++mDropped[side];
            return;
        }
        // The match function runs with mMutex held, so it must not call back into this link. A
        // datagram that does not match leaves the count as it is.
        if (mDropMatching[side] > 0 && mMatch[side] && mMatch[side](datagram)) {
            --mDropMatching[side];
            ++mDropped[side];
            return;
        }
        if (mHeld[side]) {
            mHeldBack[side].push_back(std::move(datagram));
            return;
        }
        mInbox[1 - side].push_back(std::move(datagram));
    }

    void dropNext(int side, int count)
    {
        std::lock_guard lock(mMutex);
        mDropNext[side] = count;
    }

    // Drops the next `count` datagrams from `side` for which `match` holds.
    void dropMatching(int side, int count, std::function<bool(const Datagram&)> match)
    {
        std::lock_guard lock(mMutex);
        mDropMatching[side] = count;
        mMatch[side] = std::move(match);
    }

    // While held, what `side` sends waits; release() lets it flow in order.
    void hold(int side)
    {
        std::lock_guard lock(mMutex);
        mHeld[side] = true;
    }

    void release(int side)
    {
        std::lock_guard lock(mMutex);
        mHeld[side] = false;
        // Held datagrams passed the drop checks when they were sent, so they go straight to the
        // inbox. Doing this under the lock keeps a concurrent send() from getting ahead of them.
        for (auto& datagram : mHeldBack[side]) {
            mInbox[1 - side].push_back(std::move(datagram));
        }
        mHeldBack[side].clear();
    }

    int sent(int side) const
    {
        std::lock_guard lock(mMutex);
        return mSent[side];
    }

    int dropped(int side) const
    {
        std::lock_guard lock(mMutex);
        return mDropped[side];
    }

    // Delivers datagrams and runs timers until `done` holds or `limit` passes; returns `done()`.
    bool pump(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the deadline, so one that already holds succeeds even
        // with a limit of zero. It is called without the lock and may use sent() or dropped().
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (!deliverOne()) {
                runDueTimers();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return true;
    }

private:
    bool deliverOne()
    {
        for (int side = 0; side < 2; ++side) {
            Datagram datagram;
            Deliver deliver;
            {
                std::lock_guard lock(mMutex);
                // Without a deliver callback the datagrams stay queued, so one side can send
                // before the other is attached.
                if (mInbox[side].empty() || !mEnds[side].deliver) {
                    continue;
                }
                datagram = std::move(mInbox[side].front());
                mInbox[side].pop_front();
                deliver = mEnds[side].deliver;
            }
            // The lock is gone by now: a reply sent from inside the callback takes the same
            // non-recursive mutex and would otherwise deadlock.
            deliver(datagram);
            return true;
        }
        return false;
    }

    void runDueTimers()
    {
        for (int side = 0; side < 2; ++side) {
            End end;
            {
                std::lock_guard lock(mMutex);
                end = mEnds[side];
            }
            if (!end.nextTimeout || !end.handleTimeout) {
                continue;
            }
            const auto wait = end.nextTimeout();
            // An empty optional means no timer is pending; zero or a negative wait means it is due
            // now.
            if (wait && wait->count() <= 0) {
                end.handleTimeout();
            }
        }
    }

    mutable std::mutex mMutex;
    End mEnds[2];
    std::deque<Datagram> mInbox[2];
    std::vector<Datagram> mHeldBack[2];
    bool mHeld[2] = {false, false};
    int mDropNext[2] = {0, 0};
    int mDropMatching[2] = {0, 0};
    std::function<bool(const Datagram&)> mMatch[2];
    int mSent[2] = {0, 0};
    int mDropped[2] = {0, 0};
};

}  // namespace rtc::test
