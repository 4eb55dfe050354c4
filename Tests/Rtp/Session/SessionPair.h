/*
 * Builds two in-process RTP sessions, joins them by passing their SDP strings straight across, and
 * records what the callbacks report so a test can wait for it. Each side wires its session's
 * callbacks to its own recorder, which callbacks fill and the test reads under one mutex. Connect
 * comes first, then MarkPeerReady, and after that pictures and messages can flow. The picture
 * builders make start-code byte streams with predictable content, and Framed adds the media header
 * that SendVideo expects. Sessions can run on a hand-moved clock, but the waits here use real
 * time.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Protocol/Wire/MediaFrameHeader.h"
#include "Rtp/Session/ShareScreenRtpSession.h"
#include "Rtp/Session/ShareScreenRtpSessionImpl.h"

namespace Share {

// Reads the session's held-back state for tests, under the session's own locks.
struct ShareScreenRtpSessionTestAccess {
    // Returns a shared pointer, so the session's internals stay alive while a caller holds the
    // result.
    static std::shared_ptr<ShareScreenRtpSession::Impl> Of(ShareScreenRtpSession& session) { return session.mImpl; }

    static std::size_t HeldPictures(ShareScreenRtpSession& session) {
        auto impl = Of(session);
        std::lock_guard lock(impl->deliveryLock);
        return impl->startupPictures.Count();
    }

    // Both messages are copied under one lock, before the guard lets go, so the pair is a
    // consistent snapshot.
    static std::pair<std::vector<uint8_t>, std::vector<uint8_t>> PendingCursor(ShareScreenRtpSession& session) {
        auto impl = Of(session);
        std::lock_guard lock(impl->callbackLock);
        return {impl->pendingCursorImage, impl->pendingCursorState};
    }

    static bool HasVideoTrack(ShareScreenRtpSession& session) { return Of(session)->VideoTrack() != nullptr; }

    static std::shared_ptr<rtc::DataChannel> Channel(ShareScreenRtpSession& session) {
        return Of(session)->Channel();
    }
};

namespace test {

using Codec = ShareScreen::ShareScreenCodec;
using Role = ShareScreenRtpSession::Role;
using Bytes = std::vector<uint8_t>;

// Everything one session's callbacks reported, in arrival order, with bounded waits.
class Recorder {
public:
    // An upper bound and not a delay: a wait returns as soon as its condition holds, so only a
    // failing one takes the full 20 s.
    static constexpr std::chrono::seconds kWait{20};

    // The kind decides which fields matter: randomAccess belongs to Picture and type to Wire,
    // while KeyFrameRequest and Closed leave bytes empty.
    struct Event {
        enum Kind { Picture, Wire, KeyFrameRequest, Closed } kind;
        Bytes bytes;
        bool randomAccess = false;
        uint32_t type = 0;
    };

    // The inner scope releases the mutex before notifying, so a woken waiter does not run straight
    // into a lock that is still held.
    void Add(Event event) {
        {
            std::lock_guard lock(mMutex);
            mEvents.push_back(std::move(event));
        }
        mChanged.notify_all();
    }

    std::size_t Count(Event::Kind kind) const {
        std::lock_guard lock(mMutex);
        std::size_t count = 0;
        for (const auto& event : mEvents) count += event.kind == kind ? 1 : 0;
        return count;
    }

    // Recounts under the mutex on each wake-up, so spurious wake-ups and events of another kind do
    // no harm, and events from before the call count too. True means at least this many; a test
    // that needs an exact number must check it afterwards.
    bool WaitCount(Event::Kind kind, std::size_t count) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kWait, [&] {
            std::size_t seen = 0;
            for (const auto& event : mEvents) seen += event.kind == kind ? 1 : 0;
            return seen >= count;
        });
    }

    std::vector<Event> Events() const {
        std::lock_guard lock(mMutex);
        return mEvents;
    }

    // Filters the copy made by the other overload, so moving elements out leaves the recorder's
    // own log intact.
    std::vector<Event> Events(Event::Kind kind) const {
        std::vector<Event> out;
        for (auto& event : Events()) {
            if (event.kind == kind) out.push_back(std::move(event));
        }
        return out;
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Event> mEvents;
};

// Polls a condition every millisecond for up to 20 s.
inline bool Eventually(const std::function<bool()>& condition) {
    // The condition is tried before the deadline is looked at, so it runs at least once and a
    // state already reached returns without sleeping.
    const auto deadline = std::chrono::steady_clock::now() + Recorder::kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A clock the test moves by hand.
class ManualClock {
public:
    // The returned function captures this, so the clock must outlive the session using it. Declare
    // it before the SessionPair.
    ShareScreenRtpSession::Clock Function() {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mMs.load())); };
    }
    void Advance(std::chrono::milliseconds by) { mMs += by.count(); }

private:
    // Atomic, so a session may read the time on another thread while the test advances it.
    std::atomic<int64_t> mMs{1000000};
};

// One session with recording callbacks.
struct Side {
    // The callbacks capture this, so a Side must stay where it was built; the mutex in its
    // recorder also makes it unmovable.
    Side(Role role, Codec codec, ShareScreenRtpSession::Clock clock = {}, const std::string& local = "::1",
         const std::string& remote = "::1", uint32_t scopeId = 0)
        : session(std::make_unique<ShareScreenRtpSession>(role, codec, local, remote, scopeId, "main", "420", 8,
                                                          std::move(clock))) {
        session->SetFrameCallback([this](const Bytes& picture, bool randomAccess) {
            if (onPicture) onPicture();
            log.Add({Recorder::Event::Picture, picture, randomAccess, 0});
        });
        session->SetWireMessageCallback(
            [this](uint32_t type, const Bytes& payload) { log.Add({Recorder::Event::Wire, payload, false, type}); });
        session->SetKeyFrameRequestCallback([this] { log.Add({Recorder::Event::KeyFrameRequest, {}, false, 0}); });
        session->SetClosedCallback([this](bool) { log.Add({Recorder::Event::Closed, {}, false, 0}); });
    }

    // Members are destroyed in reverse order, so the session goes first, while the log and
    // onPicture that its callbacks use still exist. Keep session last.
    Recorder log;
    std::function<void()> onPicture;  // before recording, on the connection's thread
    std::unique_ptr<ShareScreenRtpSession> session;
};

// A sender and a receiver, on [::1] unless given their addresses (with "%" scope) and the
// scope id of a link-local pair.
struct SessionPair {
    explicit SessionPair(Codec sessionCodec, ShareScreenRtpSession::Clock senderClock = {},
                         ShareScreenRtpSession::Clock receiverClock = {})
        : codec(sessionCodec),
          sender(Role::Sender, sessionCodec, std::move(senderClock)),
          receiver(Role::Receiver, sessionCodec, std::move(receiverClock)) {}

    SessionPair(Codec sessionCodec, const std::string& senderAddress, const std::string& receiverAddress,
                uint32_t scopeId)
        : codec(sessionCodec),
          sender(Role::Sender, sessionCodec, {}, senderAddress, receiverAddress, scopeId),
          receiver(Role::Receiver, sessionCodec, {}, receiverAddress, senderAddress, scopeId) {}

    // Offer, answer, and both sides connected; `editOffer` may change the offer on its way.
    bool Connect() {
        const std::string offer = sender.session->CreateOffer();
        // Both signalling calls report failure as an empty string, which ends the handshake before
        // anything blocks in a wait.
        if (offer.empty()) return false;
        const std::string answer = receiver.session->CreateAnswer(offer);
        if (answer.empty() || !sender.session->ApplyAnswer(answer)) return false;
        bool receiverConnected = false;
        // Both waits block, so the receiver's gets its own thread. The join orders its write
        // before the read below, which is why a plain bool is enough.
        std::thread waiter([&] { receiverConnected = receiver.session->WaitConnected(); });
        const bool senderConnected = sender.session->WaitConnected();
        waiter.join();
        return senderConnected && receiverConnected;
    }

    void MarkPeerReady() {
        sender.session->MarkPeerReady();
        receiver.session->MarkPeerReady();
    }

    Codec codec;
    Side sender;
    Side receiver;
};

// Body bytes never zero, so no start code appears inside a unit.
inline void AppendUnit(Bytes& out, std::initializer_list<uint8_t> header, std::size_t bodySize, int seed) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), header);
    // The remainder is 0 to 254 and the + 1 lifts it to 1 to 255. Seed 1 gives 2, 9, 16 and so on;
    // another seed gives pictures of equal size different content.
    for (std::size_t i = 0; i < bodySize; ++i) out.push_back(static_cast<uint8_t>((i * 7 + seed) % 255 + 1));
}

// A random-access picture with its parameter sets (H.264 SPS PPS IDR; H.265 VPS SPS PPS
// IDR_W_RADL) or a picture without them (a non-IDR slice).
inline Bytes KeyPicture(Codec codec, std::size_t size, int seed) {
    Bytes out;
    // The size counts only the slice body. Start codes, headers and parameter sets add 31 bytes
    // for H.264 and 80 for H.265, so size 500 in H.264 makes a 531-byte picture.
    if (codec == Codec::H264) {
        AppendUnit(out, {0x67}, 12, seed);
        AppendUnit(out, {0x68}, 4, seed);
        AppendUnit(out, {0x65}, size, seed);
    } else {
        AppendUnit(out, {0x40, 0x01}, 20, seed);
        AppendUnit(out, {0x42, 0x01}, 30, seed);
        AppendUnit(out, {0x44, 0x01}, 6, seed);
        AppendUnit(out, {0x26, 0x01}, size, seed);
    }
    return out;
}

inline Bytes DeltaPicture(Codec codec, std::size_t size, int seed) {
    Bytes out;
    if (codec == Codec::H264) {
        AppendUnit(out, {0x41}, size, seed);
    } else {
        AppendUnit(out, {0x02, 0x01}, size, seed);
    }
    return out;
}

// The key flag goes into the header as given and is not checked against the picture, so a test can
// label an incomplete picture as a key frame.
inline Bytes Framed(Codec codec, const Bytes& picture, bool keyFrame, uint32_t sequence = 1) {
    return ShareScreen::SerializeMediaFrame(
        ShareScreen::MakeMediaFrameHeader(codec, sequence, 1920, 1080, picture.size(), keyFrame), picture);
}

}  // namespace test
}  // namespace Share
