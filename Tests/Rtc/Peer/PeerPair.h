/*
 * Builds both ends of a real peer connection session for the tests and records what their
 * callbacks report. Constructing a Peer sets up its connection, data channel and media handlers;
 * Negotiate() then carries offer and answer between two of them as text. Callbacks write to
 * PeerLog under its mutex and wake the test thread, which waits there with a time limit. Tests
 * should wait for the state they need after Negotiate(), since it returns once the answer is
 * applied and not once the peers are connected.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Rtc/Media/NalUnitDepacketizer.h"
#include "Rtc/Media/NalUnitPacketizer.h"
#include "Rtc/Peer/PeerConnection.h"
#include "Rtc/Media/PliHandler.h"
#include "Rtc/Media/RtcpReceivingSession.h"
#include "Rtc/Media/RtcpSrReporter.h"
#include "Rtc/Media/RtpPacketizationConfig.h"

namespace rtc::test {

constexpr std::size_t kSessionMaxMessageSize = 524304;
// Used for the track's description and for the RTP packets alike; the receiver learns it from the
// offer.
constexpr uint32_t kVideoSsrc = 0x1234ABCD;

// What one side's callbacks reported, with bounded waits so a broken build fails instead
// of hanging.
class PeerLog {
public:
    static constexpr std::chrono::seconds kWait{20};

    struct Frame {
        binary data;
        uint32_t timestamp;
    };

    // The change runs under the lock and the waiters are woken after it. An empty change is useful
    // too: it makes waitFor() test conditions again that lie outside the log, such as isOpen().
    template <typename F>
    void record(F change) {
        {
            std::lock_guard lock(mMutex);
            change();
        }
        mChanged.notify_all();
    }

    // Returns the predicate's last value, so false means that kWait ran out. The predicate runs
    // with mMutex held: it can read the fields directly, but must not call read(), record() or
    // another wait.
    template <typename P>
    bool waitFor(P predicate) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, kWait, [&] { return predicate(); });
    }

    // Searches the whole history, so a state that was reached and left again before the call still
    // counts.
    bool waitState(PeerConnection::State state) {
        return waitFor([&] {
            for (const auto s : states) {
                if (s == state) return true;
            }
            return false;
        });
    }

    bool sawState(PeerConnection::State state) {
        std::lock_guard lock(mMutex);
        for (const auto s : states) {
            if (s == state) return true;
        }
        return false;
    }

    // Returns a copy made under the lock, which stays stable while callbacks go on recording.
    template <typename T>
    T read(const T& member) {
        std::lock_guard lock(mMutex);
        return member;
    }

    std::vector<PeerConnection::State> states;
    std::vector<Frame> frames;
    // Counts every frame, including those whose data is not kept because keepFrames is false.
    std::size_t frameCount = 0;
    std::vector<binary> messages;
    int plis = 0;
    bool channelClosed = false;

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
};

enum class Codec { H264, H265 };

// One side of a session as the RTP session builds it: the sender with a send-only video
// track (packetizer, sender reports, PLI handler) and the receiver taking the offered track
// (depacketizer, receiving session), both with the negotiated data channel on id 0.
struct Peer {
    Peer(const std::string& bindAddress, bool sender, Codec codec = Codec::H264) {
        Configuration config;
        config.bindAddress = bindAddress;
        config.disableAutoNegotiation = true;
        config.maxMessageSize = kSessionMaxMessageSize;
        pc = std::make_shared<PeerConnection>(config);
        // The callbacks capture this, so a Peer must stay at its address for as long as its
        // connection can call it.
        pc->onStateChange([this](PeerConnection::State state) {
            log.record([&] { log.states.push_back(state); });
            if (onState) onState(state);
        });
        // Changes no field, but wakes waitLocalSdp(), whose condition depends on the connection.
        pc->onGatheringStateChange([this](PeerConnection::GatheringState) { log.record([] {}); });
        // With negotiated set, both sides create the channel themselves under the same id, and
        // neither waits for the other to announce it.
        channel = pc->createDataChannel("pondrell", DataChannelInit{.negotiated = true, .id = 0, .protocol = ""});
        channel->onMessage([this](binary message) { log.record([&] { log.messages.push_back(std::move(message)); }); },
                           [](std::string) {});
        channel->onOpen([this] { log.record([] {}); });
        channel->onClosed([this] { log.record([&] { log.channelClosed = true; }); });
        if (sender) {
            Description::Video video("video", Description::Direction::SendOnly);
            if (codec == Codec::H264) {
                video.addH264Codec(96, "profile-level-id=42e01f;packetization-mode=1");
            } else {
                video.addH265Codec(96);
            }
            video.addSSRC(kVideoSsrc, "pondrell-screen-video");
            track = pc->addTrack(video);
            // SSRC, name and payload type 96 repeat what the track describes above. At a clock of
            // 90000, 60 pictures per second are 1500 ticks apart.
            auto rtpConfig = std::make_shared<RtpPacketizationConfig>(kVideoSsrc, "pondrell-screen-video", 96, 90000);
            std::shared_ptr<MediaHandler> packetizer;
            if (codec == Codec::H264) {
                // The long separator matches the 4-byte start codes that the tests put before each
                // unit.
                packetizer = std::make_shared<H264RtpPacketizer>(NalUnit::Separator::LongStartSequence, rtpConfig);
            } else {
                packetizer = std::make_shared<H265RtpPacketizer>(NalUnit::Separator::LongStartSequence, rtpConfig);
            }
            // Shares rtpConfig with the packetizer, so that the sender reports describe the same
            // RTP stream.
            packetizer->addToChain(std::make_shared<RtcpSrReporter>(rtpConfig));
            packetizer->addToChain(std::make_shared<PliHandler>([this] { log.record([&] { ++log.plis; }); }));
            track->setMediaHandler(packetizer);
        } else {
            pc->onTrack([this, codec](std::shared_ptr<Track> remote) {
                if (codec == Codec::H264) {
                    remote->setMediaHandler(std::make_shared<H264RtpDepacketizer>());
                } else {
                    remote->setMediaHandler(std::make_shared<H265RtpDepacketizer>());
                }
                remote->chainMediaHandler(std::make_shared<RtcpReceivingSession>());
                remote->onFrame([this](binary data, FrameInfo info) {
                    log.record([&] {
                        ++log.frameCount;
                        // The data is moved into the log, so the hook below gets only the
                        // timestamp.
                        if (keepFrames) log.frames.push_back({std::move(data), info.timestamp});
                    });
                    if (onFrame) onFrame(info.timestamp);
                });
                track = remote;
            });
        }
    }

    ~Peer() {
        // Lets go of the connection before any member is destroyed. Left to declaration order,
        // channel and track would go first, while callbacks that use this object could still run.
        pc.reset();
    }

    // The local description once gathering is complete.
    std::string waitLocalSdp() {
        std::optional<Description> description;
        log.waitFor([&] {
            description = pc->localDescription();
            return description.has_value();
        });
        // An empty string tells the caller that no description appeared within kWait.
        return description ? description->generateSdp() : std::string();
    }

    PeerLog log;
    std::function<void(PeerConnection::State)> onState;  // after recording, on the loop thread
    std::function<void(uint32_t timestamp)> onFrame;  // on the loop thread
    bool keepFrames = true;
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<Track> track;
    std::shared_ptr<DataChannel> channel;
};

// Offer from the sender, answer from the receiver, each passed as SDP text; `editAnswer`
// may alter the answer on its way.
inline bool Negotiate(Peer& sender, Peer& receiver, const std::function<void(std::string&)>& editAnswer = {}) {
    // The order matters: each side's local description must exist before its text can be handed
    // over. The result is false only when one of the two waits for that text runs out; errors in
    // applying a description are thrown.
    sender.pc->setLocalDescription(Description::Type::Offer);
    const std::string offer = sender.waitLocalSdp();
    if (offer.empty()) return false;
    receiver.pc->setRemoteDescription(Description(offer, Description::Type::Offer));
    receiver.pc->setLocalDescription(Description::Type::Answer);
    std::string answer = receiver.waitLocalSdp();
    if (answer.empty()) return false;
    if (editAnswer) editAnswer(answer);
    sender.pc->setRemoteDescription(Description(answer, Description::Type::Answer));
    return true;
}

}  // namespace rtc::test
