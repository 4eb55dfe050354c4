// Two peer connections: pictures, the data channel, fingerprint checks, close and signalling errors.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "PeerPair.h"
#include "Support/Net/NetNamespace.h"

namespace rtc::test {
namespace {

using State = PeerConnection::State;

// The values run from 1 to 255 and repeat after 255 bytes, since 7 and 255 share no factor. With
// seed 1, index 0 gives 2 and index 37 gives (259 + 1) % 255 + 1 = 6. Different seeds make a
// mix-up between pictures visible.
binary Pattern(std::size_t size, int seed) {
    binary data(size);
    // Never zero, so no start code appears inside a unit.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::byte>((i * 7 + static_cast<std::size_t>(seed)) % 255 + 1);
    return data;
}

// An access unit of Annex-B units with 4-byte start codes; each unit's first bytes are its
// header.
binary AccessUnit(const std::vector<std::pair<binary, std::size_t>>& units, int seed) {
    // The size in each pair counts only the body, so a unit is header plus size bytes long. All
    // units of one picture start with the same body bytes, because they share the seed.
    binary out;
    for (const auto& [header, size] : units) {
        for (int b : {0, 0, 0, 1}) out.push_back(static_cast<std::byte>(b));
        out.insert(out.end(), header.begin(), header.end());
        const binary body = Pattern(size, seed);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

binary Bytes(std::initializer_list<int> values) {
    binary out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// Sizes are chosen around one length: with the one-byte H.264 header, 1099 and 1100 body bytes
// give units of 1100 and 1101 bytes, and with the two-byte H.265 header 1098 gives 1100. The
// 40000-byte bodies are far larger than one datagram on an ordinary network, and the first picture
// puts several small units before a big one.
std::vector<binary> Pictures(Codec codec) {
    if (codec == Codec::H264) {
        return {AccessUnit({{Bytes({0x67}), 20}, {Bytes({0x68}), 4}, {Bytes({0x65}), 5000}}, 1),
                AccessUnit({{Bytes({0x41}), 1099}}, 2), AccessUnit({{Bytes({0x41}), 1100}}, 3),
                AccessUnit({{Bytes({0x41}), 40000}}, 4)};
    }
    return {AccessUnit({{Bytes({0x40, 0x01}), 20}, {Bytes({0x42, 0x01}), 30}, {Bytes({0x44, 0x01}), 6},
                        {Bytes({0x26, 0x01}), 5000}},
                       5),
            AccessUnit({{Bytes({0x02, 0x01}), 1098}}, 6), AccessUnit({{Bytes({0x02, 0x01}), 40000}}, 7)};
}

// Turns "fe80::2%5" into "fe80::2". Without a '%', find() returns npos and substr() keeps the
// whole address.
std::string WithoutZone(const std::string& address) { return address.substr(0, address.find('%')); }

// The whole session on two bound addresses: connect, pictures, data channel both ways, PLI
// before and after RTP, close.
void RunSession(const std::string& senderAddress, const std::string& receiverAddress, Codec codec) {
    Peer sender(senderAddress, true, codec);
    Peer receiver(receiverAddress, false, codec);
    ASSERT_TRUE(Negotiate(sender, receiver));
    ASSERT_TRUE(sender.log.waitState(State::Connected));
    ASSERT_TRUE(receiver.log.waitState(State::Connected));
    // Compares the full history, so a repeated or additional state fails here even though the
    // waits above succeeded.
    EXPECT_EQ(sender.log.read(sender.log.states), (std::vector<State>{State::Connecting, State::Connected}));
    EXPECT_EQ(receiver.log.read(receiver.log.states), (std::vector<State>{State::Connecting, State::Connected}));

    Candidate local, remote;
    ASSERT_TRUE(sender.pc->getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.address(), WithoutZone(senderAddress));
    EXPECT_EQ(remote.address(), WithoutZone(receiverAddress));
    ASSERT_TRUE(receiver.track);
    EXPECT_EQ(receiver.track->mid(), "video");
    EXPECT_EQ(receiver.track->description().ssrcs(), std::vector<uint32_t>{kVideoSsrc});
    ASSERT_TRUE(sender.track->isOpen());
    // The receiver's track may open slightly after its Connected state is recorded, so this is a
    // wait and not a plain check.
    ASSERT_TRUE(receiver.log.waitFor([&] { return receiver.track->isOpen(); }));

    // PLI before any RTP: the receiving session knows the source from the offer's SSRC.
    EXPECT_TRUE(receiver.track->requestKeyframe());
    EXPECT_TRUE(sender.log.waitFor([&] { return sender.log.plis == 1; }));

    const auto pictures = Pictures(codec);
    // The start value lies 4096 ticks below the 32-bit limit. In steps of 1500 the fourth H.264
    // picture is 4500 ticks on and gets timestamp 404, which must come out of the receiver
    // unchanged.
    uint32_t timestamp = 0xFFFFF000u;  // wraps during the run
    std::vector<uint32_t> timestamps;
    for (const auto& picture : pictures) {
        timestamps.push_back(timestamp);
        sender.track->sendFrame(picture, FrameInfo(timestamp));
        timestamp += 1500;
    }
    // The depacketizer releases a picture when its marker arrives.
    ASSERT_TRUE(receiver.log.waitFor([&] { return receiver.log.frames.size() == pictures.size(); }));
    // Works on a copy taken under the log's lock, since the callbacks can still write to the log
    // while the loop compares.
    const auto frames = receiver.log.read(receiver.log.frames);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(frames[i].data, pictures[i]) << "picture " << i;
        EXPECT_EQ(frames[i].timestamp, timestamps[i]) << "picture " << i;
    }
    EXPECT_TRUE(receiver.track->requestKeyframe());
    EXPECT_TRUE(sender.log.waitFor([&] { return sender.log.plis == 2; }));

    // Opening is awaited on both sides before either sends, as each end reports its channel open
    // on its own.
    ASSERT_TRUE(sender.log.waitFor([&] { return sender.channel->isOpen(); }));
    ASSERT_TRUE(receiver.log.waitFor([&] { return receiver.channel->isOpen(); }));
    sender.channel->send(Bytes({1, 2, 3}));
    receiver.channel->send(Bytes({4, 5}));
    EXPECT_TRUE(receiver.log.waitFor([&] { return receiver.log.messages.size() == 1; }));
    EXPECT_TRUE(sender.log.waitFor([&] { return sender.log.messages.size() == 1; }));
    EXPECT_EQ(receiver.log.read(receiver.log.messages).at(0), Bytes({1, 2, 3}));
    EXPECT_EQ(sender.log.read(sender.log.messages).at(0), Bytes({4, 5}));

    sender.pc->close();
    EXPECT_TRUE(sender.log.waitState(State::Closed));
    EXPECT_TRUE(receiver.log.waitState(State::Closed));
    EXPECT_TRUE(receiver.log.waitFor([&] { return receiver.log.channelClosed; }));
    // After close() a frame is refused with an exception, unlike on the failed connection in
    // AlteredFingerprintFailsWithoutConnecting, where sendFrame must return normally.
    EXPECT_THROW(sender.track->sendFrame(pictures[0], FrameInfo(1)), std::runtime_error);
}

TEST(PeerConnectionTest, LoopbackSessionCarriesH264AndH265DataAndPli) {
    RunSession("::1", "::1", Codec::H264);
    RunSession("::1", "::1", Codec::H265);
}

TEST(PeerConnectionTest, LinkLocalSessionInNamespace) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::NetNamespace ns;
    ns.AddDummy("d0");
    ns.AddAddress("d0", "fe80::2/64");
    // A link-local address is ambiguous without its interface, so the zone carries the index, as
    // in "fe80::2%5". RunSession strips it again before comparing candidate addresses.
    const std::string zone = "%" + std::to_string(ns.IndexOf("d0"));
    const std::string first = ns.LinkLocalAddress("d0") + zone;
    // A new IPv6 address is tentative until duplicate address detection ends and cannot normally
    // be bound before that, so this has to come before the session starts.
    ASSERT_TRUE(ns.WaitNoTentative());
    ns.Run([&] { RunSession(first, "fe80::2" + zone, Codec::H264); });
}

TEST(PeerConnectionTest, AlteredFingerprintFailsWithoutConnecting) {
    Peer sender("::1", true);
    Peer receiver("::1", false);
    ASSERT_TRUE(Negotiate(sender, receiver, [](std::string& answer) {
        const auto at = answer.find("a=fingerprint:sha-256 ");
        // A failed assertion leaves only this lambda; Negotiate then goes on with the unaltered
        // answer, but the test is already marked as failed.
        ASSERT_NE(at, std::string::npos);
        // The searched text is 22 characters long, so this is the first hex digit of the
        // fingerprint. Swapping A for B, and anything else for A, changes it in every case while
        // the line remains well formed.
        char& digit = answer[at + 22];
        digit = digit == 'A' ? 'B' : 'A';
    }));
    EXPECT_TRUE(sender.log.waitState(State::Failed));
    EXPECT_TRUE(receiver.log.waitState(State::Failed));
    // Must not throw: an exception here would fail the test. The checks below need no wait,
    // because both sides have already recorded Failed.
    sender.track->sendFrame(Pictures(Codec::H264)[0], FrameInfo(1));
    EXPECT_FALSE(sender.log.sawState(State::Connected));
    EXPECT_FALSE(receiver.log.sawState(State::Connected));
    EXPECT_FALSE(sender.track->isOpen());
    EXPECT_TRUE(receiver.log.read(receiver.log.frames).empty());
}

TEST(PeerConnectionTest, DataChannelMessageLimit) {
    Peer sender("::1", true);
    Peer receiver("::1", false);
    ASSERT_TRUE(Negotiate(sender, receiver));
    ASSERT_TRUE(sender.log.waitFor([&] { return sender.channel->isOpen(); }));
    ASSERT_TRUE(receiver.log.waitFor([&] { return receiver.channel->isOpen(); }));
    EXPECT_EQ(sender.channel->maxMessageSize(), kSessionMaxMessageSize);
    const binary largest = Pattern(kSessionMaxMessageSize, 9);
    sender.channel->send(largest);
    // The limit is inclusive: exactly kSessionMaxMessageSize bytes go through, and one byte more
    // throws in the sender. The receiver's log is then expected to hold the first message alone.
    EXPECT_THROW(sender.channel->send(Pattern(kSessionMaxMessageSize + 1, 9)), std::runtime_error);
    ASSERT_TRUE(receiver.log.waitFor([&] { return receiver.log.messages.size() == 1; }));
    EXPECT_EQ(receiver.log.read(receiver.log.messages).at(0), largest);
}

// Linux lists one directory per thread of the process under /proc/self/task. Names starting with a
// dot are the "." and ".." entries. If the directory cannot be opened the result is 0.
std::size_t ThreadCount() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

// Polls for about five seconds, 500 rounds of 10 ms, because a thread can remain listed for a
// moment after its work is done. Fewer threads than the baseline also count as success.
bool ThreadsBackTo(std::size_t baseline) {
    for (int i = 0; i < 500; ++i) {
        if (ThreadCount() <= baseline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(PeerConnectionTest, CloseFromCallbacksReturnsAndLeavesNoThread) {
    {
        // Process-wide threads (SCTP timers) start with the first session.
        Peer sender("::1", true);
        Peer receiver("::1", false);
        ASSERT_TRUE(Negotiate(sender, receiver));
        ASSERT_TRUE(sender.log.waitState(State::Connected));
    }
    // Taken after the first pair is gone, so threads that outlive a session belong to the baseline
    // and are not mistaken for leaks later.
    const std::size_t baseline = ThreadCount();
    {
        // From onStateChange on the loop thread.
        Peer sender("::1", true);
        Peer receiver("::1", false);
        // The hook runs after the state is logged and outside the log's lock, so the callbacks
        // that close() causes can still record.
        sender.onState = [&](State state) {
            if (state == State::Connected) sender.pc->close();
        };
        ASSERT_TRUE(Negotiate(sender, receiver));
        EXPECT_TRUE(sender.log.waitState(State::Closed));
        EXPECT_TRUE(receiver.log.waitState(State::Closed));
    }
    EXPECT_TRUE(ThreadsBackTo(baseline));
    {
        // From onFrame on the receiver's loop thread.
        Peer sender("::1", true);
        Peer receiver("::1", false);
        receiver.onFrame = [&](uint32_t) { receiver.pc->close(); };
        ASSERT_TRUE(Negotiate(sender, receiver));
        ASSERT_TRUE(sender.log.waitState(State::Connected));
        // The track pointer is tested first, since it stays null until the receiver's onTrack
        // callback has run.
        ASSERT_TRUE(receiver.log.waitFor([&] { return receiver.track && receiver.track->isOpen(); }));
        sender.track->sendFrame(Pictures(Codec::H264)[1], FrameInfo(10));
        EXPECT_TRUE(receiver.log.waitState(State::Closed));
        EXPECT_TRUE(sender.log.waitState(State::Closed));
        // The frame is logged before the hook closes the connection, so exactly one is expected.
        EXPECT_EQ(receiver.log.read(receiver.log.frames).size(), 1u);
    }
    EXPECT_TRUE(ThreadsBackTo(baseline));
    {
        // Dropping the connection inside its own callback.
        Peer sender("::1", true);
        Peer receiver("::1", false);
        std::atomic<bool> dropped{false};
        sender.onState = [&](State state) {
            if (state == State::Connected) {
                dropped = true;
                // Releases the peer's own reference while the connection is still calling out.
                // From here on sender.pc is null, so the test watches the receiver's state and the
                // flag instead.
                sender.pc.reset();
            }
        };
        ASSERT_TRUE(Negotiate(sender, receiver));
        EXPECT_TRUE(receiver.log.waitState(State::Closed));
        EXPECT_TRUE(dropped.load());
    }
    EXPECT_TRUE(ThreadsBackTo(baseline));
}

TEST(PeerConnectionTest, ConfigurationAndSignallingOrderErrors) {
    // Starts from settings that suit a session and lets each caller spoil one of them, so the
    // exception can be traced to that edit. The connection is returned as a temporary and needs no
    // copy or move.
    const auto make = [](auto edit) {
        Configuration config;
        config.bindAddress = "::1";
        config.disableAutoNegotiation = true;
        edit(config);
        return PeerConnection(config);
    };
    EXPECT_THROW(make([](Configuration& c) { c.iceServers.push_back({"stun.invalid", 3478}); }), std::invalid_argument);
    EXPECT_THROW(make([](Configuration& c) { c.bindAddress.reset(); }), std::invalid_argument);
    EXPECT_THROW(make([](Configuration& c) { c.bindAddress = "localhost"; }), std::invalid_argument);
    EXPECT_THROW(make([](Configuration& c) { c.disableAutoNegotiation = false; }), std::invalid_argument);

    Peer sender("::1", true);
    Peer receiver("::1", false);
    EXPECT_THROW(receiver.pc->setLocalDescription(Description::Type::Answer), std::logic_error);
    // Id 0 is already taken by the channel that Peer's constructor created, which makes this an
    // error of state and not of the argument.
    EXPECT_THROW(sender.pc->createDataChannel("second", DataChannelInit{.negotiated = true, .id = 0, .protocol = ""}),
                 std::logic_error);
    EXPECT_THROW(sender.pc->createDataChannel("x", DataChannelInit{}), std::invalid_argument);
    sender.pc->setLocalDescription(Description::Type::Offer);
    EXPECT_THROW(sender.pc->setLocalDescription(Description::Type::Offer), std::logic_error);
    const std::string offer = sender.waitLocalSdp();
    ASSERT_FALSE(offer.empty());
    // Tracks have to be added before the offer is made, as Peer's constructor does.
    EXPECT_THROW(sender.pc->addTrack(Description::Video("late")), std::logic_error);
    // An offer is refused once we made one; an answer without our offer too.
    EXPECT_THROW(sender.pc->setRemoteDescription(Description(offer, Description::Type::Offer)), std::logic_error);
    receiver.pc->setRemoteDescription(Description(offer, Description::Type::Offer));
    EXPECT_THROW(receiver.pc->setRemoteDescription(Description(offer, Description::Type::Offer)), std::logic_error);
    // Applying the offer does not create an answer by itself, because automatic negotiation is
    // disabled; the explicit call below does.
    EXPECT_FALSE(receiver.pc->localDescription());
    receiver.pc->setLocalDescription(Description::Type::Answer);
    const std::string answer = receiver.waitLocalSdp();
    ASSERT_FALSE(answer.empty());
    // In SDP, "active" means that the answering side starts the DTLS handshake.
    EXPECT_NE(answer.find("a=setup:active"), std::string::npos);
    sender.pc->close();
    // The second close() must be harmless. The answer applied below is well formed, so only the
    // closed state can be the reason for its refusal.
    sender.pc->close();
    EXPECT_TRUE(sender.log.waitState(State::Closed));
    EXPECT_THROW(sender.pc->setRemoteDescription(Description(answer, Description::Type::Answer)), std::logic_error);
}

}  // namespace
}  // namespace rtc::test
