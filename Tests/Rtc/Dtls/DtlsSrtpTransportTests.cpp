// Two DTLS-SRTP transports over an in-memory link: handshake, media and refusals.
#include "Rtc/Dtls/DtlsSrtpTransport.h"

#include "Rtc/MemoryLink.h"
#include "Rtc/Media/Rtcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace rtc {
namespace {

using namespace std::chrono_literals;
using State = DtlsTransport::State;
using Role = DtlsTransport::Role;
using Bytes = std::vector<std::byte>;

// Runs pairs of DtlsSrtpTransport against each other in one process and checks the states, packets
// and counters that come out. Harness::make builds both ends, crosses their certificate
// fingerprints and joins them through a MemoryLink; a test then starts one or both and pumps the
// link until a condition holds. What a transport reports goes through callbacks into the Endpoint
// of its side, under that Endpoint's mutex. Drop and hold rules must be set on the link before the
// traffic they are meant to catch. Tests take a new Harness for each case, so no keys, sequence
// numbers or counters carry over.
Bytes MakeBytes(std::initializer_list<int> values)
{
    Bytes bytes;
    for (int value : values) {
        bytes.push_back(static_cast<std::byte>(value));
    }
    return bytes;
}

// Version 2, payload type 96, the given sequence number, SSRC 0x01020305.
Bytes RtpPacket(int sequence, std::size_t payloadBytes = 40)
{
    // The sequence number goes in high byte first: 1000 is 0x03E8, so bytes 2 and 3 are 0x03 and
    // 0xE8. The content depends on the arguments alone, so a test can build the packet again to
    // compare.
    Bytes packet = MakeBytes({0x80, 96, (sequence >> 8) & 0xFF, sequence & 0xFF, 0, 0, 0x10, 0,
                              0x01, 0x02, 0x03, 0x05});
    for (std::size_t i = 0; i < payloadBytes; ++i) {
        packet.push_back(static_cast<std::byte>(i * 7));
    }
    return packet;
}

// A picture-loss indication (RFC 4585): PT 206, FMT 1, sender and media SSRC.
Bytes PliPacket()
{
    return MakeBytes({0x81, 206, 0, 2, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02, 0x03, 0x05});
}

// One side of a link, recording what reaches it.
struct Endpoint {
    std::unique_ptr<DtlsSrtpTransport> transport;
    std::shared_ptr<const Certificate> certificate;
    // Guards the four lists below. The callbacks lock it to append, and last(), count() and
    // received() lock it to read, so none of these may run on a thread that already holds it.
    std::mutex mutex;
    std::vector<State> states;
    std::vector<Bytes> rtp;
    std::vector<Bytes> rtcp;
    std::vector<Bytes> data;

    State last()
    {
        std::lock_guard lock(mutex);
        return states.empty() ? State::New : states.back();
    }
    int count(State state)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(states.begin(), states.end(), state));
    }
    // `list` must be one of this endpoint's own vectors: it comes by reference, and its size is
    // read only once the lock is held.
    std::size_t received(const std::vector<Bytes>& list)
    {
        std::lock_guard lock(mutex);
        return list.size();
    }
};

// An aggregate, so `{Role::Server}` sets the role alone and keeps the defaults here: both
// profiles, GCM first, and an ECDSA key.
struct EndpointConfig {
    Role role = Role::Client;
    std::vector<SrtpProfile> profiles{SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80};
    Certificate::KeyType keyType = Certificate::KeyType::EcdsaP256;
};

// Owns the link and both transports. The callbacks and the link keep pointers and references into
// this object, so it must stay at one address while they are in use.
class Harness {
public:
    // Makes both ends; each expects the other's fingerprint unless `expected` says otherwise.
    void make(EndpointConfig first, EndpointConfig second,
              const std::string& firstExpects = {},
              std::function<std::chrono::steady_clock::time_point()> clock = {})
    {
        const EndpointConfig configs[2] = {first, second};
        // Both certificates must exist before the next loop, since side 0 already needs the
        // fingerprint of side 1.
        for (int side = 0; side < 2; ++side) {
            ends[side].certificate = Certificate::Generate(configs[side].keyType);
        }
        for (int side = 0; side < 2; ++side) {
            Endpoint& end = ends[side];
            DtlsTransport::Settings settings;
            settings.role = configs[side].role;
            settings.certificate = end.certificate;
            settings.remoteFingerprint = side == 0 && !firstExpects.empty()
                                             ? firstExpects
                                             : ends[1 - side].certificate->fingerprint();
            settings.srtpProfiles = configs[side].profiles;
            settings.initialRetransmit = 20ms;
            settings.handshakeTimeout = 10s;
            settings.clock = clock;
            DtlsSrtpTransport::Callbacks callbacks;
            callbacks.sendDatagram = [this, side](Bytes datagram) { link.send(side, std::move(datagram)); };
            callbacks.stateChanged = [&end](State state) {
                std::lock_guard lock(end.mutex);
                end.states.push_back(state);
            };
            callbacks.rtpReceived = [&end](Bytes packet) {
                std::lock_guard lock(end.mutex);
                end.rtp.push_back(std::move(packet));
            };
            callbacks.rtcpReceived = [&end](Bytes packet) {
                std::lock_guard lock(end.mutex);
                end.rtcp.push_back(std::move(packet));
            };
            callbacks.applicationData = [&end](Bytes data) {
                std::lock_guard lock(end.mutex);
                end.data.push_back(std::move(data));
            };
            end.transport = std::make_unique<DtlsSrtpTransport>(std::move(settings), std::move(callbacks));
            DtlsSrtpTransport* transport = end.transport.get();
            link.attach(side, {[transport](const Bytes& datagram) { transport->handleDatagram(datagram); },
                               [transport] { transport->handleTimeout(); },
                               [transport] { return transport->nextTimeout(); }});
        }
    }

    void startBoth()
    {
        ends[0].transport->start();
        ends[1].transport->start();
    }

    // Also true when an end has failed or closed, so callers check last() to see how it went. It
    // waits for both ends, even if one finishes early.
    bool settled()
    {
        return link.pump([this] {
            return isFinal(ends[0].last()) && isFinal(ends[1].last());
        });
    }

    static bool isFinal(State state) { return state != State::New && state != State::Connecting; }

    // RTP and RTCP from `from` reach the other side unchanged.
    void expectMediaFlows(int from)
    {
        // The counts are taken first, so media that arrived earlier does not disturb the check.
        // Use it once per side on a harness: a second call would send the same sequence number,
        // 1000 or 1001, again.
        Endpoint& receiver = ends[1 - from];
        const std::size_t rtpBefore = receiver.received(receiver.rtp);
        const std::size_t rtcpBefore = receiver.received(receiver.rtcp);
        ASSERT_TRUE(ends[from].transport->sendRtp(RtpPacket(1000 + from)));
        ASSERT_TRUE(ends[from].transport->sendRtcp(PliPacket()));
        ASSERT_TRUE(link.pump([&] {
            return receiver.received(receiver.rtp) == rtpBefore + 1 &&
                   receiver.received(receiver.rtcp) == rtcpBefore + 1;
        }));
        // Locked only after the pump, because the condition above and the receiving callbacks take
        // the same mutex, which is not recursive.
        std::lock_guard lock(receiver.mutex);
        EXPECT_EQ(receiver.rtp.back(), RtpPacket(1000 + from));
        EXPECT_EQ(receiver.rtcp.back(), PliPacket());
    }

    // Declared before `ends`, so it is destroyed after the transports, whose sendDatagram callback
    // uses it.
    test::MemoryLink link;
    Endpoint ends[2];
};

class DtlsSrtpLink : public ::testing::Test {
protected:
    // A fresh pair for each case of a table.
    Harness& fresh()
    {
        // Frees the previous harness, so references from an earlier call are no longer valid.
        harness = std::make_unique<Harness>();
        return *harness;
    }

    std::unique_ptr<Harness> harness;
};

TEST_F(DtlsSrtpLink, HandshakeCompletesWithEitherSideAsClient)
{
    for (Role firstRole : {Role::Client, Role::Server}) {
        SCOPED_TRACE(firstRole == Role::Client ? "first is client" : "first is server");
        Harness& h = fresh();
        const Role secondRole = firstRole == Role::Client ? Role::Server : Role::Client;
        h.make({firstRole}, {secondRole});
        h.startBoth();
        ASSERT_TRUE(h.settled());
        EXPECT_EQ(h.ends[0].last(), State::Connected);
        EXPECT_EQ(h.ends[1].last(), State::Connected);
        EXPECT_EQ(h.ends[0].count(State::Connected), 1);
        h.expectMediaFlows(0);
        h.expectMediaFlows(1);

        // Application data travels as DTLS records both ways.
        const Bytes message = MakeBytes({0x13, 0x37, 0x00, 0xFF});
        ASSERT_TRUE(h.ends[0].transport->sendApplicationData(message));
        ASSERT_TRUE(h.ends[1].transport->sendApplicationData(message));
        ASSERT_TRUE(h.link.pump([&] {
            return h.ends[0].received(h.ends[0].data) == 1 && h.ends[1].received(h.ends[1].data) == 1;
        }));
        EXPECT_EQ(h.ends[0].data.front(), message);
        EXPECT_EQ(h.ends[1].data.front(), message);
    }
}

// Only the client is started, so the server has to leave New through the ClientHello it receives.
// settled() waits for both ends and would not succeed if the server needed its own start() first.
TEST_F(DtlsSrtpLink, ServerStartsOnTheFirstClientHello)
{
    Harness& h = fresh();
    h.make({Role::Client}, {Role::Server});
    h.ends[0].transport->start();  // the server's start() comes late, as ICE may report late
    ASSERT_TRUE(h.settled());
    EXPECT_EQ(h.ends[1].last(), State::Connected);
    h.ends[1].transport->start();  // no effect once running
    EXPECT_EQ(h.ends[1].last(), State::Connected);
}

TEST_F(DtlsSrtpLink, LostFlightsAreRetransmitted)
{
    // Index 0 loses the ClientHello; index 1 loses the server's first reply flight.
    for (int lossySide : {0, 1}) {
        SCOPED_TRACE(lossySide);
        Harness& h = fresh();
        h.make({Role::Client}, {Role::Server});
        h.link.dropNext(lossySide, 1);
        h.startBoth();
        ASSERT_TRUE(h.settled());
        EXPECT_EQ(h.ends[0].last(), State::Connected);
        EXPECT_EQ(h.ends[1].last(), State::Connected);
        // Shows that the loss took place; without this the test would also pass on an undisturbed
        // handshake.
        EXPECT_EQ(h.link.dropped(lossySide), 1);
        h.expectMediaFlows(0);
    }
}

TEST_F(DtlsSrtpLink, LostFinalServerFlightIsRecovered)
{
    // The server's last flight (ChangeCipherSpec and its encrypted Finished, epoch 1) is
    // lost after the server already counts itself connected: the client retransmits its
    // own last flight and the server must answer it again.
    Harness& h = fresh();
    h.make({Role::Client}, {Role::Server});
    h.link.dropMatching(1, 2, [](const Bytes& datagram) {
        // A DTLS record starts with a content type byte, two version bytes and a two-byte epoch,
        // so index 4 is the low byte of the epoch. Content type 20 is ChangeCipherSpec. The size
        // check keeps both reads inside the datagram.
        const bool changeCipherSpec = datagram.size() > 4 && datagram[0] == std::byte{20};
        const bool epochOne = datagram.size() > 4 && datagram[4] == std::byte{1};
        return changeCipherSpec || epochOne;
    });
    h.startBoth();
    // The server counts itself connected before the client does, so this passes only once the
    // client's repeated flight has been answered.
    ASSERT_TRUE(h.settled());
    EXPECT_EQ(h.link.dropped(1), 2);
    EXPECT_EQ(h.ends[0].last(), State::Connected);
    EXPECT_EQ(h.ends[1].last(), State::Connected);
    h.expectMediaFlows(0);
    h.expectMediaFlows(1);
}

TEST_F(DtlsSrtpLink, HandshakeWithoutAnswerGivesUp)
{
    Harness& h = fresh();
    std::atomic<std::int64_t> nowMs{0};
    h.make({Role::Client}, {Role::Server}, {}, [&nowMs] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load()));
    });
    h.link.hold(0);  // nothing the client sends arrives
    h.ends[0].transport->start();
    // An unanswered start leaves a timer pending. Running it while the clock still stands at 0 is
    // far from the limit, so the state stays Connecting.
    ASSERT_TRUE(h.ends[0].transport->nextTimeout().has_value());
    h.ends[0].transport->handleTimeout();
    EXPECT_EQ(h.ends[0].last(), State::Connecting);

    nowMs = 10000;  // the handshake time-out
    // The handshake began at 0 with a limit of 10 s, so at 10000 ms the time left is 0. That means
    // due now, unlike an empty value, which means no timer.
    EXPECT_EQ(h.ends[0].transport->nextTimeout(), std::chrono::milliseconds(0));
    h.ends[0].transport->handleTimeout();
    EXPECT_EQ(h.ends[0].last(), State::Failed);
    EXPECT_FALSE(h.ends[0].transport->nextTimeout().has_value());
    EXPECT_FALSE(h.ends[0].transport->hasSrtpKeys());
}

TEST_F(DtlsSrtpLink, WrongFingerprintFailsBothSidesWithoutKeys)
{
    // The first side expects someone else's certificate, as with a swapped fingerprint.
    for (Role firstRole : {Role::Client, Role::Server}) {
        SCOPED_TRACE(firstRole == Role::Client ? "checker is client" : "checker is server");
        Harness& h = fresh();
        const auto stranger = Certificate::Generate(Certificate::KeyType::EcdsaP256);
        h.make({firstRole}, {firstRole == Role::Client ? Role::Server : Role::Client},
             stranger->fingerprint());
        h.startBoth();
        ASSERT_TRUE(h.settled());
        // The second side expects the right fingerprint, yet must fail too, because the first side
        // refuses it. A count of 0 shows that Connected was not reported even for a moment before
        // the failure.
        for (Endpoint& end : h.ends) {
            EXPECT_EQ(end.last(), State::Failed);
            EXPECT_EQ(end.count(State::Connected), 0);
            EXPECT_FALSE(end.transport->hasSrtpKeys());
            EXPECT_FALSE(end.transport->sendRtp(RtpPacket(1)));
            EXPECT_FALSE(end.transport->sendApplicationData(MakeBytes({1})));
        }
    }
}

struct ProfileCase {
    const char* name;
    std::vector<SrtpProfile> client;
    std::vector<SrtpProfile> server;
    SrtpProfile expected;
};

TEST_F(DtlsSrtpLink, SrtpProfileByPreference)
{
    const auto gcm = SrtpProfile::AeadAes128Gcm;
    const auto cm = SrtpProfile::Aes128CmSha1_80;
    // In the first row both lists agree and put GCM first, so GCM wins. The other two rows leave
    // CM as the only common profile, so it is taken although one side prefers GCM.
    const ProfileCase cases[] = {
        {"both offer both", {gcm, cm}, {gcm, cm}, gcm},
        {"client offers only CM", {cm}, {gcm, cm}, cm},
        {"server takes only CM", {gcm, cm}, {cm}, cm},
    };
    for (const ProfileCase& item : cases) {
        SCOPED_TRACE(item.name);
        Harness& h = fresh();
        h.make({Role::Client, item.client}, {Role::Server, item.server});
        h.startBoth();
        ASSERT_TRUE(h.settled());
        ASSERT_EQ(h.ends[0].last(), State::Connected);
        EXPECT_EQ(h.ends[0].transport->srtpProfile(), item.expected);
        EXPECT_EQ(h.ends[1].transport->srtpProfile(), item.expected);
        h.expectMediaFlows(0);
        h.expectMediaFlows(1);
    }
}

TEST_F(DtlsSrtpLink, NoCommonSrtpProfileFails)
{
    Harness& h = fresh();
    h.make({Role::Client, {SrtpProfile::AeadAes128Gcm}}, {Role::Server, {SrtpProfile::Aes128CmSha1_80}});
    h.startBoth();
    // Both ends must reach a final state, but only the client is held to Failed below; the server
    // is checked just for having no keys.
    ASSERT_TRUE(h.settled());
    EXPECT_EQ(h.ends[0].last(), State::Failed);
    EXPECT_EQ(h.ends[0].count(State::Connected), 0);
    EXPECT_FALSE(h.ends[0].transport->hasSrtpKeys());
    EXPECT_FALSE(h.ends[1].transport->hasSrtpKeys());
}

TEST_F(DtlsSrtpLink, RsaPeerUsesEcdheRsaSuite)
{
    Harness& h = fresh();
    EndpointConfig server{Role::Server};
    server.keyType = Certificate::KeyType::Rsa2048;
    h.make({Role::Client}, server);
    h.startBoth();
    ASSERT_TRUE(h.settled());
    ASSERT_EQ(h.ends[0].last(), State::Connected);
    ASSERT_EQ(h.ends[1].last(), State::Connected);
    // With a start position of 0, rfind can match only at the beginning, so it gives 0 for the
    // prefix and npos otherwise.
    EXPECT_EQ(h.ends[0].transport->cipherSuite().rfind("ECDHE-RSA-", 0), 0u)
        << h.ends[0].transport->cipherSuite();
    h.expectMediaFlows(1);
}

TEST_F(DtlsSrtpLink, CloseNotifyClosesBothSides)
{
    for (int closer : {0, 1}) {
        SCOPED_TRACE(closer);
        Harness& h = fresh();
        h.make({Role::Client}, {Role::Server});
        h.startBoth();
        ASSERT_TRUE(h.settled());
        h.ends[closer].transport->close();
        // The closer must report Closed by the time close() returns, before the link is pumped;
        // the peer learns of it only from a datagram.
        EXPECT_EQ(h.ends[closer].last(), State::Closed);
        ASSERT_TRUE(h.link.pump([&] { return h.ends[1 - closer].last() == State::Closed; }));
        EXPECT_EQ(h.ends[0].count(State::Closed), 1);
        EXPECT_EQ(h.ends[1].count(State::Closed), 1);
        EXPECT_FALSE(h.ends[closer].transport->sendRtp(RtpPacket(5)));
        EXPECT_FALSE(h.ends[1 - closer].transport->sendApplicationData(MakeBytes({1})));
    }
}

TEST_F(DtlsSrtpLink, ReceivedDatagramsAreRoutedAndChecked)
{
    Harness& h = fresh();
    h.make({Role::Client}, {Role::Server});
    DtlsSrtpTransport& receiver = *h.ends[1].transport;

    receiver.handleDatagram(RtpPacket(1));  // before any keys
    receiver.handleDatagram(MakeBytes({70, 0, 0, 0}));  // TURN channel range: not ours
    receiver.handleDatagram(MakeBytes({0x00, 0x01, 0x00, 0x00}));  // STUN belongs to ICE
    // The RTP packet is recognised by its first byte but cannot be opened yet, so it is counted
    // apart from the two datagrams whose first bytes mark neither DTLS nor media.
    EXPECT_EQ(receiver.counters().droppedBeforeKeys, 1u);
    EXPECT_EQ(receiver.counters().droppedUnknown, 2u);

    h.startBoth();
    ASSERT_TRUE(h.settled());
    receiver.handleDatagram(RtpPacket(2));  // plain RTP fails authentication
    EXPECT_EQ(receiver.counters().srtp.authenticationFailures, 1u);
    EXPECT_EQ(h.ends[1].received(h.ends[1].rtp), 0u);
    h.expectMediaFlows(0);
}

// What the receiver asks for with a NACK comes again as the same SRTP datagram, which
// its SRTP session takes once: a packet it already has is refused as a replay.
TEST_F(DtlsSrtpLink, ANackedPacketIsResentOnceAndTakenOnlyWhereItWasLost)
{
    for (Role senderRole : {Role::Client, Role::Server}) {
        SCOPED_TRACE(senderRole == Role::Client ? "sender is client" : "sender is server");
        Harness& h = fresh();
        h.make({senderRole}, {senderRole == Role::Client ? Role::Server : Role::Client});
        h.startBoth();
        ASSERT_TRUE(h.settled());
        Endpoint& receiver = h.ends[1];
        // SRTP leaves the RTP header in clear, so the number can be read from the protected
        // datagram. Anything that is not such a packet gives -1, which equals no sequence number.
        const auto sequenceOf = [](const Bytes& datagram) {
            return datagram.size() >= 4 && datagram[0] == std::byte{0x80} && datagram[1] == std::byte{96}
                       ? (std::to_integer<int>(datagram[2]) << 8) | std::to_integer<int>(datagram[3])
                       : -1;
        };
        h.link.dropMatching(0, 1, [&](const Bytes& datagram) { return sequenceOf(datagram) == 7; });
        for (int sequence = 5; sequence <= 9; ++sequence) {
            ASSERT_TRUE(h.ends[0].transport->sendRtp(RtpPacket(sequence)));
        }
        // Five packets, 5 to 9, are sent; 7 is lost and four arrive.
        ASSERT_TRUE(h.link.pump([&] { return receiver.received(receiver.rtp) == 4; }));
        ASSERT_EQ(h.link.dropped(0), 1);

        const std::vector<uint16_t> missing{7, 6};  // 6 arrived: its resend is a replay
        ASSERT_TRUE(receiver.transport->sendRtcp(rtcp::BuildNack(0xAABBCCDD, 0x01020305, missing)));
        // Both resends must have been handled: 7 raises the list from 4 to 5, and 6 becomes the
        // one replay.
        ASSERT_TRUE(h.link.pump([&] {
            return receiver.received(receiver.rtp) == 5 && receiver.transport->counters().srtp.replays == 1;
        }));
        EXPECT_EQ(h.ends[0].transport->counters().retransmitted, 2u);
        {
            std::lock_guard lock(receiver.mutex);
            EXPECT_EQ(receiver.rtp.back(), RtpPacket(7));
        }
        // The NACK still reaches the sender's own RTCP handlers.
        ASSERT_TRUE(h.link.pump([&] { return h.ends[0].received(h.ends[0].rtcp) == 1; }));

        // A NACK for another source, or one the sender never sent, sends nothing.
        ASSERT_TRUE(receiver.transport->sendRtcp(rtcp::BuildNack(0xAABBCCDD, 0x0BADBEEF, missing)));
        ASSERT_TRUE(receiver.transport->sendRtcp(rtcp::BuildNack(0xAABBCCDD, 0x01020305, {4000})));
        // One NACK from before and two now make 3. Waiting for them matters: only then does an
        // unchanged count of 2 show that they caused no resend.
        ASSERT_TRUE(h.link.pump([&] { return h.ends[0].received(h.ends[0].rtcp) == 3; }));
        EXPECT_EQ(h.ends[0].transport->counters().retransmitted, 2u);
    }
}

}  // namespace
}  // namespace rtc
