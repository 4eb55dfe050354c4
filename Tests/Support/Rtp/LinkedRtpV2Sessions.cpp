// Pairs of in-memory RTP V2 sessions linked to each other.
#include "Support/Rtp/LinkedRtpV2Sessions.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "Protocol/Wire/MediaFrameHeader.h"
#include "Protocol/Wire/WireMessage.h"
#include "Rtp/Assembly/AccessUnitInspection.h"

namespace RtpTest {

namespace {

using ShareScreen::RtpV2Role;
using ShareScreen::RtpV2SessionSettings;
using TestSupport::PipeLane;

// Joins two fake sessions in memory: an offer registers a numbered link in the shared State, the
// other side's answer finds it by that number and builds two lanes, and applying the answer lets
// both WaitConnected calls succeed. After MarkPeerReady, media goes through the sending side's
// lane to the far session's Receive, on the lane's thread, and on to the base's callbacks. The
// pair's one mutex guards links and link state; callbacks are fired outside it, since they may
// call back into a session. Where both are needed, deliveryMutex_ is taken before the pair's
// mutex.
constexpr std::chrono::seconds kWaitLimit{10};
const std::string kOfferPrefix = "linked-offer ";
const std::string kAnswerPrefix = "linked-answer ";

std::size_t Index(LinkSide side) { return static_cast<std::size_t>(side); }

// The link number a description names; 0 when it names none.
std::uint64_t LinkNumber(const std::string& description, const std::string& prefix) {
    // Links are numbered from 1, so 0 is free to mean no link. "linked-offer 7" gives 7; a missing
    // prefix, or a rest that std::stoull rejects as no number or too large, gives 0.
    if (description.compare(0, prefix.size(), prefix) != 0) return 0;
    try {
        return std::stoull(description.substr(prefix.size()));
    } catch (const std::exception&) {
        return 0;
    }
}

// Cuts off an IPv6 scope: "host%eth0" becomes "host". Without a '%', find gives npos and substr
// keeps the whole text.
std::string Host(const std::string& address) { return address.substr(0, address.find('%')); }

bool SameHost(const std::string& a, const std::string& b) { return !a.empty() && Host(a) == Host(b); }

class LinkedRtpV2Session;

// Shared by both sessions and kept in State::links; it goes from offered to answered to applied.
// The offerer is held weakly because its session owns the link, and a strong pointer back would
// keep both alive for good.
struct Link {
    std::uint64_t number = 0;
    LinkSide offerSide = LinkSide::A;
    std::weak_ptr<LinkedRtpV2Session> offerer;
    bool answered = false;
    bool applied = false;
    bool addressesMatch = false;
    std::array<std::shared_ptr<PipeLane>, 2> lanes;  // by sending side
};

}  // namespace

struct LinkedRtpV2Sessions::State {
    mutable std::mutex mutex;  // guards this and every session's link state
    mutable std::condition_variable changed;
    LinkConnect connect = LinkConnect::Connect;
    bool ended = false;
    std::uint64_t nextLink = 0;
    std::size_t connecting = 0;
    std::vector<std::shared_ptr<Link>> links;
    std::array<std::vector<std::weak_ptr<LinkedRtpV2Session>>, 2> sessions;
};

namespace {

using State = LinkedRtpV2Sessions::State;

// A fake session that also reaches the session it is linked with. The base records the
// calls and keeps the callbacks; the link state lives under the pair's lock.
class LinkedRtpV2Session final : public FakeRtpV2Session,
                                 public std::enable_shared_from_this<LinkedRtpV2Session> {
    // A picture or a data-channel message received from the far session.
    struct Incoming {
        bool video = false;
        bool randomAccess = false;
        std::uint32_t type = 0;  // a message's
        std::vector<std::uint8_t> payload;
    };

public:
    LinkedRtpV2Session(const RtpV2SessionSettings& settings, const FakeSessionScript& script, LinkSide side,
                       std::shared_ptr<State> state)
        : FakeRtpV2Session(settings, script), side_(side), state_(std::move(state)) {}

    std::string CreateOffer() override {
        // The base call may park in Hold, so it runs before the pair's lock is taken; otherwise
        // one held session would block both sides. Its text matters only as empty or not.
        if (FakeRtpV2Session::CreateOffer().empty()) return {};
        std::lock_guard lock(state_->mutex);
        if (closed_ || state_->ended) return {};
        link_ = std::make_shared<Link>();
        link_->number = ++state_->nextLink;
        link_->offerSide = side_;
        link_->offerer = weak_from_this();
        state_->links.push_back(link_);
        return kOfferPrefix + std::to_string(link_->number);
    }

    std::string CreateAnswer(const std::string& offer) override {
        if (FakeRtpV2Session::CreateAnswer(offer).empty()) return {};
        const std::uint64_t number = LinkNumber(offer, kOfferPrefix);
        std::lock_guard lock(state_->mutex);
        if (closed_ || state_->ended || number == 0) return {};
        std::shared_ptr<Link> link;
        for (const auto& candidate : state_->links) {
            // Takes an unanswered offer of the other side: a session cannot answer its own side's
            // offer, and a second answer to the same offer fails.
            if (candidate->number == number && candidate->offerSide != side_ && !candidate->answered) link = candidate;
        }
        const auto offerer = link ? link->offerer.lock() : nullptr;
        if (!offerer || offerer->closed_) return {};
        link->answered = true;
        // A mismatch does not fail the answer; it makes WaitConnected return false on both
        // sessions.
        link->addressesMatch = SameHost(Settings().remoteAddress, offerer->Settings().localAddress) &&
                               SameHost(offerer->Settings().remoteAddress, Settings().localAddress);
        // Lanes are indexed by sender. If B answers A, lanes[1] delivers B's packets to A's
        // session and lanes[0] delivers A's to B's.
        link->lanes[Index(side_)] = std::make_shared<PipeLane>(DeliverTo(offerer));
        link->lanes[Index(link->offerSide)] = std::make_shared<PipeLane>(DeliverTo(shared_from_this()));
        link_ = link;
        state_->changed.notify_all();
        return kAnswerPrefix + std::to_string(number);
    }

    bool ApplyAnswer(const std::string& answer) override {
        if (!FakeRtpV2Session::ApplyAnswer(answer)) return false;
        std::lock_guard lock(state_->mutex);
        // Only the offering session may apply, and only the answer to its latest offer: once a
        // second CreateOffer has made link 2, "linked-answer 1" is refused.
        if (closed_ || !link_ || link_->offerSide != side_ || !link_->answered ||
            LinkNumber(answer, kAnswerPrefix) != link_->number)
            return false;
        link_->applied = true;
        state_->changed.notify_all();
        return true;
    }

    bool WaitConnected() override {
        if (!FakeRtpV2Session::WaitConnected()) return false;
        std::unique_lock lock(state_->mutex);
        // WaitConnecting sees the count only while the wait below has released the lock. A session
        // whose outcome is already settled goes up and down unseen, so a test that wants to
        // observe it sets StayConnecting first.
        ++state_->connecting;
        state_->changed.notify_all();
        // Has no time-out of its own. It ends on this session's loss or close, the peer's close,
        // the pair's end, Fail mode, an address mismatch in whatever mode, or an applied answer in
        // Connect mode.
        state_->changed.wait(lock, [this] {
            return Broken() || state_->connect == LinkConnect::Fail ||
                   (link_ && link_->answered && !link_->addressesMatch) ||
                   (state_->connect == LinkConnect::Connect && link_ && link_->applied);
        });
        --state_->connecting;
        state_->changed.notify_all();
        return !Broken() && state_->connect == LinkConnect::Connect && link_ && link_->applied &&
               link_->addressesMatch;
    }

    // A connection lost before this is reported now, as the engine could not learn of it
    // otherwise.
    void MarkPeerReady() override {
        FakeRtpV2Session::MarkPeerReady();
        // Kept until the backlog has been fired, so a packet arriving meanwhile waits in
        // DeliverOrHold: with 1 and 2 held and 3 arriving, the order stays 1, 2, 3. Frame and
        // message callbacks thus run with this mutex held and must not call MarkPeerReady.
        std::lock_guard delivery(deliveryMutex_);
        std::vector<Incoming> held;
        bool lostBefore = false;
        {
            std::lock_guard lock(state_->mutex);
            if (closed_) return;
            // Set under the same lock that guards lost_ and peerGone_, so a loss cannot fall
            // between this method and Lose or Receive, which stay silent until the flag is set.
            peerReady_ = true;
            lostBefore = lost_ || peerGone_;
            held.swap(held_);
            state_->changed.notify_all();
        }
        if (lostBefore) {
            FireClosed();
            return;
        }
        for (const auto& incoming : held) Fire(incoming);
    }

    bool SendVideo(const std::vector<std::uint8_t>& framedPicture) override {
        const auto lane = MediaLane();
        if (!lane || Settings().role != RtpV2Role::Sender) return false;
        ShareScreen::MediaFrameHeader header;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (!ShareScreen::ParseMediaFrame(framedPicture, header, data, size) || size == 0 ||
            header.codec != static_cast<std::uint32_t>(Settings().codec))
            return false;
        // Recorded after the checks but before the lane's verdict: a picture the lane refuses is
        // still in SentVideo. The frame header stays behind; only the access unit crosses.
        FakeRtpV2Session::SendVideo(framedPicture);
        return lane->Send(LinkedRtpV2Sessions::kVideo, std::vector<std::uint8_t>(data, data + size));
    }

    bool SendWireMessage(std::uint32_t type, const std::vector<std::uint8_t>& payload, bool droppable) override {
        const auto lane = MediaLane();
        const auto message = Share::SerializeWireMessage(type, payload);
        if (!lane || message.empty()) return false;
        FakeRtpV2Session::SendWireMessage(type, payload, droppable);
        return lane->Send(LinkedRtpV2Sessions::kWireMessage, message);
    }

    void RequestKeyFrame() override {
        FakeRtpV2Session::RequestKeyFrame();
        // Only a receiver's request crosses; a sender's is merely counted. Unlike media it needs
        // no peerReady_, as a bad picture can arrive, and call for a new one, before
        // MarkPeerReady.
        if (Settings().role == RtpV2Role::Sender) return;
        std::shared_ptr<PipeLane> lane;
        {
            std::lock_guard lock(state_->mutex);
            if (closed_ || lost_ || !link_) return;
            lane = link_->lanes[Index(side_)];
        }
        if (lane) lane->Send(LinkedRtpV2Sessions::kKeyFrameRequest, {});
    }

    void Close() override {
        // Comes first and without the pair's lock: it wakes a worker parked in Hold and counts
        // repeated calls, while the test of closed_ below lets kClosed go out only once.
        FakeRtpV2Session::Close();
        std::shared_ptr<PipeLane> lane;
        {
            std::lock_guard lock(state_->mutex);
            if (closed_) return;
            closed_ = true;
            state_->changed.notify_all();
            if (link_) lane = link_->lanes[Index(side_)];
        }
        if (lane) lane->Send(LinkedRtpV2Sessions::kClosed, {});
    }

    // The connection is lost on this side only.
    void Lose() {
        {
            std::lock_guard lock(state_->mutex);
            if (closed_ || lost_) return;
            lost_ = true;
            state_->changed.notify_all();
            // Not ready yet: lost_ stays set and MarkPeerReady reports it.
            if (!peerReady_) return;
        }
        FireClosed();
    }

    // Pair lock held.
    bool PeerReady() const { return peerReady_; }

private:
    static PipeLane::Target DeliverTo(const std::shared_ptr<LinkedRtpV2Session>& session) {
        // Weak, since session, link, lane and target would otherwise own each other in a ring. A
        // packet for a session that is gone is swallowed, and the lane is still told true.
        std::weak_ptr<LinkedRtpV2Session> weak = session;
        return [weak](std::uint32_t type, const std::vector<std::uint8_t>& payload) {
            if (auto target = weak.lock()) target->Receive(type, payload);
            return true;
        };
    }

    bool Reachable() const {
        std::lock_guard lock(state_->mutex);
        return !closed_ && !lost_;
    }

    // Pair lock held.
    bool Broken() const { return closed_ || lost_ || peerGone_ || state_->ended; }

    // The lane media go out on, once both sides are ready to carry them.
    std::shared_ptr<PipeLane> MediaLane() const {
        std::lock_guard lock(state_->mutex);
        // Looks only at this session's own readiness; a far session that is not ready yet holds
        // what arrives.
        if (!peerReady_ || closed_ || lost_ || !link_) return nullptr;
        return link_->lanes[Index(side_)];
    }

    // On the lane's thread.
    void Receive(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
        switch (type) {
        case LinkedRtpV2Sessions::kClosed: {
            {
                std::lock_guard lock(state_->mutex);
                if (closed_) return;
                peerGone_ = true;
                state_->changed.notify_all();
                if (!peerReady_) return;
            }
            FireClosed();
            return;
        }
        case LinkedRtpV2Sessions::kKeyFrameRequest:
            if (Reachable()) FireKeyFrameRequest();
            return;
        case LinkedRtpV2Sessions::kVideo: {
            std::vector<std::uint8_t> picture;
            bool randomAccess = false;
            if (!Share::InspectAccessUnit(payload, Settings().codec == ShareScreen::ShareScreenCodec::H265, picture,
                                          randomAccess, false)) {
                RequestKeyFrame();
                return;
            }
            DeliverOrHold({true, randomAccess, 0, std::move(picture)});
            return;
        }
        case LinkedRtpV2Sessions::kWireMessage: {
            Incoming message;
            if (Share::ParseWireMessage(payload, message.type, message.payload)) DeliverOrHold(std::move(message));
            return;
        }
        default: return;
        }
    }

    void DeliverOrHold(Incoming incoming) {
        std::lock_guard delivery(deliveryMutex_);
        {
            std::lock_guard lock(state_->mutex);
            if (closed_ || lost_) return;
            if (!peerReady_) {
                held_.push_back(std::move(incoming));
                return;
            }
        }
        Fire(incoming);
    }

    void Fire(const Incoming& incoming) {
        if (incoming.video)
            FireFrame(incoming.payload, incoming.randomAccess);
        else
            FireWireMessage(incoming.type, incoming.payload);
    }

    const LinkSide side_;
    const std::shared_ptr<State> state_;
    std::mutex deliveryMutex_;  // keeps held and new deliveries in order
    // Under the pair's lock.
    std::shared_ptr<Link> link_;
    bool closed_ = false;
    bool lost_ = false;
    bool peerGone_ = false;
    bool peerReady_ = false;
    std::vector<Incoming> held_;
};

}  // namespace

LinkedRtpV2Sessions::LinkedRtpV2Sessions() : state_(std::make_shared<State>()) {
    for (const LinkSide side : {LinkSide::A, LinkSide::B}) {
        // The maker runs with the factory's lock held and then takes the pair's, so code holding
        // the pair's lock must not call the factory.
        sides_[Index(side)] = std::make_unique<FakeRtpV2SessionFactory>(
            [state = state_, side](const RtpV2SessionSettings& settings, const FakeSessionScript& script) {
                auto session = std::make_shared<LinkedRtpV2Session>(settings, script, side, state);
                std::lock_guard lock(state->mutex);
                state->sessions[Index(side)].push_back(session);
                return session;
            });
    }
}

LinkedRtpV2Sessions::~LinkedRtpV2Sessions() {
    std::vector<std::shared_ptr<PipeLane>> lanes;
    {
        std::lock_guard lock(state_->mutex);
        // Wakes sessions in WaitConnected and stops CreateAnswer from making lanes after they are
        // collected here.
        state_->ended = true;
        state_->changed.notify_all();
        for (const auto& link : state_->links) {
            for (const auto& lane : link->lanes) {
                if (lane) lanes.push_back(lane);
            }
        }
    }
    // Outside the lock: a lane may be delivering into a session, which takes it.
    for (const auto& lane : lanes) lane->Close();
}

ShareScreen::RtpV2SessionFactory LinkedRtpV2Sessions::Factory(LinkSide side) { return Sessions(side).Factory(); }

FakeRtpV2SessionFactory& LinkedRtpV2Sessions::Sessions(LinkSide side) { return *sides_[Index(side)]; }

void LinkedRtpV2Sessions::SetConnect(LinkConnect connect) {
    std::lock_guard lock(state_->mutex);
    state_->connect = connect;
    state_->changed.notify_all();
}

void LinkedRtpV2Sessions::Fail(LinkSide side) {
    std::vector<std::shared_ptr<LinkedRtpV2Session>> sessions;
    {
        std::lock_guard lock(state_->mutex);
        // Strong pointers are gathered first and Lose called after, as it takes the same lock
        // itself. Earlier sessions of the side that are still open are lost too, not just the
        // latest.
        for (const auto& weak : state_->sessions[Index(side)]) {
            if (auto session = weak.lock()) sessions.push_back(std::move(session));
        }
    }
    for (const auto& session : sessions) session->Lose();
}

void LinkedRtpV2Sessions::FailBoth() {
    Fail(LinkSide::A);
    Fail(LinkSide::B);
}

std::size_t LinkedRtpV2Sessions::LinkCount() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    // An offer enters links when made, so unanswered ones are passed over: three offers with two
    // answers count 2.
    for (const auto& link : state_->links) count += link->answered ? 1 : 0;
    return count;
}

bool LinkedRtpV2Sessions::WaitConnecting(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kWaitLimit, [&] { return state_->connecting >= count; });
}

bool LinkedRtpV2Sessions::WaitPeerReady(LinkSide side) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kWaitLimit, [&] {
        const auto& sessions = state_->sessions[Index(side)];
        const auto latest = sessions.empty() ? nullptr : sessions.back().lock();
        return latest && latest->PeerReady();
    });
}

std::shared_ptr<TestSupport::PipeLane> LinkedRtpV2Sessions::Lane(LinkSide from) const {
    std::lock_guard lock(state_->mutex);
    for (auto link = state_->links.rbegin(); link != state_->links.rend(); ++link) {
        // Skips unanswered offers, which have no lanes, so a fresh offer does not hide the link in
        // use: with link 1 answered and link 2 only offered, link 1's lane is returned.
        if ((*link)->answered) return (*link)->lanes[Index(from)];
    }
    return nullptr;
}

}  // namespace RtpTest
