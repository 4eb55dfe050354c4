#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ConsentFreshness.h"
#include "MainLoop.h"
#include "Rtc/Sdp/Candidate.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _NiceCandidate NiceCandidate;
typedef struct _GSource GSource;

namespace rtc {

// ICE (RFC 8445) on libnice for one stream with one component, without trickle: exactly
// one UDP host candidate on the bound address, no STUN or TURN server, no ICE-TCP, no UPnP.
// A peer's description must hold a single such candidate line, so anything more here would
// make peers refuse ours as a whole.
//
// Once connected, this transport keeps consent itself (RFC 7675, ConsentFreshness): it reads
// the pair's socket itself, sends a check every 5 s (randomised, each check retransmitted),
// answers the peer's checks, and fails only when no check was answered for 30 s. libnice's
// own consent freshness stays off: libnice 0.1.21 gives up 10 s after the last answered
// check, sends each check once, and refuses every later send on the pair even when checks
// are answered again, so one or two lost checks on a lossy link ended the session. Before
// the pair is connected libnice reads the socket (polled every few milliseconds) and runs
// the checks; libnice's responses to checks it did not send are dropped, so it cannot share
// the socket with consent afterwards.
//
// Threads: the agent's timers and signals run on the MainLoop; a receive thread of this
// transport feeds libnice (which handles STUN itself) and posts every other datagram to
// the loop. The callbacks run on the loop thread with no lock of this transport held.
// Only datagrams from the selected pair's remote address reach datagramReceived.
//
// Create with Create(); the transport must be owned by a std::shared_ptr.
class IceTransport : public std::enable_shared_from_this<IceTransport> {
public:
    enum class State { New, Checking, Connected, Disconnected, Failed, Closed };
    enum class GatheringState { New, InProgress, Complete };

    struct Config {
        // Numeric address to bind, with "%<ifindex>" for a link-local IPv6 address.
        std::string bindAddress;
        uint16_t portRangeBegin = 1024;
        uint16_t portRangeEnd = 65535;
        // The offerer controls (RFC 8445 section 6.1.1).
        bool controlling = false;
        // Consent once connected; tests shorten it.
        ConsentFreshness::Settings consent{};
    };

    struct Callbacks {
        std::function<void(State)> stateChanged;
        std::function<void(GatheringState)> gatheringStateChanged;
        std::function<void(std::vector<std::byte>)> datagramReceived;
    };

    struct Counters {
        uint64_t droppedForeignSource = 0;  // not from the selected remote address
        uint64_t consentChecksSent = 0;     // new checks and their retransmissions
        uint64_t consentChecksAnswered = 0;
        uint64_t peerChecksAnswered = 0;
    };

    // Throws std::invalid_argument for a bind address that is not numeric, and
    // std::runtime_error when libnice refuses the set-up or could not rank the bind address
    // among the machine's addresses (LocalAddressRank.h).
    static std::shared_ptr<IceTransport> Create(std::shared_ptr<MainLoop> loop, Config config, Callbacks callbacks);
    ~IceTransport();
    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    // Starts gathering; gatheringStateChanged(Complete) follows on the loop thread. Fails the
    // transport instead when the bind address can no longer be ranked.
    void gather();
    GatheringState gatheringState() const;

    // This side's credentials, for the session description.
    std::string localUfrag() const;
    std::string localPwd() const;
    // The one host candidate, once gathering is complete.
    std::optional<Candidate> localCandidate() const;
    // How many candidates libnice gathered in all; one with the settings used here.
    size_t gatheredCandidateCount() const;

    // The peer's credentials and candidates, all at once. Only UDP candidates of
    // component 1 are used; throws std::invalid_argument when libnice takes none of them
    // or refuses the credentials, and std::runtime_error when the bind address can no
    // longer be ranked.
    void setRemote(const std::string& ufrag, const std::string& pwd, const std::vector<Candidate>& candidates);

    // Sends one datagram on the selected pair; false before Connected or after close.
    bool send(std::span<const std::byte> datagram);

    State state() const;
    bool isControlling() const;
    // Both candidates of the selected pair, addresses without a zone.
    bool getSelectedCandidatePair(Candidate* local, Candidate* remote) const;
    Counters counters() const;

    // Stops receiving and releases the agent on the loop thread; callable from any thread,
    // callbacks included, without waiting for the loop. No callback follows.
    void close();

private:
    struct Shared;

    IceTransport(std::shared_ptr<MainLoop> loop, Config config, Callbacks callbacks);
    void createAgent();
    std::pair<std::string, std::string> localCredentials() const;
    void connectSignals();
    void startReceiving();
    void teardown();
    void postState(State state);
    void postGatheringComplete();
    void deliverDatagram(std::vector<std::byte> datagram);
    void startConsent();
    void armConsentTimer();
    void cancelConsentTimer();
    static int OnConsentTimer(void* data);

    static void OnGatheringDone(NiceAgent* agent, unsigned int streamId, void* data);
    static void OnComponentState(NiceAgent* agent, unsigned int streamId, unsigned int componentId,
                                 unsigned int niceState, void* data);
    static void OnSelectedPair(NiceAgent* agent, unsigned int streamId, unsigned int componentId,
                               NiceCandidate* local, NiceCandidate* remote, void* data);

    std::shared_ptr<MainLoop> mLoop;
    Config mConfig;
    Callbacks mCallbacks;
    std::shared_ptr<Shared> mShared;
    NiceAgent* mAgent = nullptr;  // released on the loop thread by teardown()
    unsigned int mStreamId = 0;
    std::thread mReceiver;
    std::atomic<bool> mClosed{false};
    bool mTornDown = false;  // loop thread only
    GSource* mConsentTimer = nullptr;  // loop thread only
};

}  // namespace rtc
