/*
 * Lets a test thread drive one ICE endpoint and wait for what it reports. Callbacks store states
 * and datagrams under one mutex and wake the waiters, which test those stored records, so an event
 * that came before the wait still counts. Both peers must have gathered before connectTo, which
 * reads the other's candidate and credentials.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Rtc/Ice/IceTransport.h"
#include "Rtc/Ice/MainLoop.h"

namespace rtc::test {

// One ICE transport on its own loop, as a peer connection holds it, with what its callbacks
// reported. Waits are bounded so a broken build fails instead of hanging.
class IcePeer {
public:
    static constexpr std::chrono::seconds kWait{15};

    IcePeer(const std::string& bindAddress, bool controlling, ConsentFreshness::Settings consent = {})
        : mLoop(std::make_shared<MainLoop>()) {
        IceTransport::Callbacks callbacks;
        callbacks.stateChanged = [this](IceTransport::State state) { record([&] { mStates.push_back(state); }); };
        callbacks.gatheringStateChanged = [this](IceTransport::GatheringState state) {
            record([&] { mGathering = state; });
        };
        callbacks.datagramReceived = [this](std::vector<std::byte> datagram) {
            // Runs without the mutex, so the hook may close the transport or read the records. It
            // comes before recording, so once waitDatagrams sees a datagram, its hook has
            // returned.
            if (onDatagram) onDatagram();
            record([&] { mDatagrams.push_back(std::move(datagram)); });
        };
        transport = IceTransport::Create(
            mLoop, IceTransport::Config{.bindAddress = bindAddress, .controlling = controlling, .consent = consent},
            std::move(callbacks));
    }

    // The callbacks use this object's mutex and records, which are declared after the transport
    // and would be destroyed before it; dropping the transport first avoids that.
    ~IcePeer() { transport.reset(); }

    bool waitGathered() {
        return waitFor([&] { return mGathering == IceTransport::GatheringState::Complete; });
    }

    bool waitState(IceTransport::State state) {
        return waitFor([&] {
            // Searches the whole history, so a state that was since left still counts.
            for (const auto s : mStates) {
                if (s == state) return true;
            }
            return false;
        });
    }

    bool waitDatagrams(size_t count) {
        // Counts datagrams since construction, not since the last wait.
        return waitFor([&] { return mDatagrams.size() >= count; });
    }

    std::vector<std::vector<std::byte>> datagrams() {
        std::lock_guard lock(mMutex);
        return mDatagrams;
    }

    std::vector<IceTransport::State> states() {
        std::lock_guard lock(mMutex);
        return mStates;
    }

    // The peer's candidate as the session layer hands it over: a link-local address gets
    // "%<zone>" of the link it was learnt on.
    void connectTo(IcePeer& other, const std::string& zone = {}) {
        const Candidate c = *other.transport->localCandidate();
        // With zone "3", "fe80::a" becomes "fe80::a%3".
        const std::string address = zone.empty() ? *c.address() : *c.address() + "%" + zone;
        transport->setRemote(other.transport->localUfrag(), other.transport->localPwd(),
                             {Candidate(c.foundation(), c.component(), c.transportType(), c.priority(), address,
                                        *c.port(), c.type())});
    }

    // Runs on the loop thread before a received datagram is recorded.
    std::function<void()> onDatagram;
    std::shared_ptr<IceTransport> transport;

private:
    template <typename F>
    void record(F change) {
        {
            std::lock_guard lock(mMutex);
            change();
        }
        mChanged.notify_all();
    }

    template <typename P>
    bool waitFor(P predicate) {
        std::unique_lock lock(mMutex);
        // The predicate runs with mMutex held, so it must not call states() or datagrams(), which
        // lock it again. On timeout the result is the predicate's last value.
        return mChanged.wait_for(lock, kWait, predicate);
    }

    std::shared_ptr<MainLoop> mLoop;
    std::mutex mMutex;
    std::condition_variable mChanged;
    IceTransport::GatheringState mGathering = IceTransport::GatheringState::New;
    std::vector<IceTransport::State> mStates;
    std::vector<std::vector<std::byte>> mDatagrams;
};

inline std::vector<std::byte> Bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (const int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

}  // namespace rtc::test
