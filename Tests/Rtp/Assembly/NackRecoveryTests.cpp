// A packet lost on the wire comes back on NACK and its picture completes: the sender's
// packetizer and DTLS-SRTP transport, an in-memory link, and the receiver's chain as the
// session sets it up (depacketizer, picture assembly, receiving session).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Rtc/Dtls/Certificate.h"
#include "Rtc/Dtls/DtlsSrtpTransport.h"
#include "Rtc/Media/NalUnitDepacketizer.h"
#include "Rtc/Media/NalUnitPacketizer.h"
#include "Rtc/Media/RtcpReceivingSession.h"
#include "Rtc/Media/RtpPacketizationConfig.h"
#include "Rtc/MemoryLink.h"
#include "Rtp/Assembly/VideoPacketAssembly.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

// Shared by the packetizer and the receiver's media description; the two must agree for the stream
// to be recognised.
constexpr uint32_t kSsrc = 0x51C0FFEE;

// An Annex-B picture of one NAL unit of the given type, large enough for several packets.
Bytes Picture(uint8_t type, std::size_t bytes, uint8_t fill) {
    // A four-byte start code, then the NAL header: type 5 gives 0x65, a key frame slice, and type
    // 1 gives 0x61.
    Bytes picture{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1},
                  static_cast<std::byte>(0x60 | type)};
    // With the small fill values used here no byte is zero (fill 1 gives 2 to 201), so the data
    // cannot contain a start code that would split the unit.
    for (std::size_t i = 0; i < bytes; ++i) picture.push_back(static_cast<std::byte>(fill + i % 200 + 1));
    return picture;
}

// Reads the sequence number from an encrypted datagram, which works because SRTP leaves the RTP
// header in clear. DTLS records fail the version test and RTCP the payload type test; both give
// -1, which equals no sequence number.
int SequenceOf(const Bytes& datagram) {
    const bool rtp = datagram.size() >= 12 && std::to_integer<int>(datagram[0]) >> 6 == 2 &&
                     (std::to_integer<int>(datagram[1]) & 0x7F) == 96;
    return rtp ? (std::to_integer<int>(datagram[2]) << 8) | std::to_integer<int>(datagram[3]) : -1;
}

struct NackRecovery : testing::Test {
    // Declared before the transports and so destroyed after them, since their sendDatagram
    // callbacks refer to it.
    rtc::test::MemoryLink link;
    std::unique_ptr<rtc::DtlsSrtpTransport> sender, receiver;
    std::atomic<int> keyFrameRequests{0};
    std::shared_ptr<Share::VideoPacketAssembly> assembly;
    std::shared_ptr<rtc::H264RtpDepacketizer> receiverChain;
    std::shared_ptr<rtc::RtpPacketizationConfig> config;
    std::shared_ptr<rtc::H264RtpPacketizer> packetizer;
    std::mutex mutex;
    std::vector<Bytes> pictures;  // what reached the decoder side
    // The receiver's clock: the NACK schedule and the assembly's limits run on it.
    std::chrono::steady_clock::time_point now{std::chrono::hours(2)};

    void SetUp() override {
        const auto senderCertificate = rtc::Certificate::Generate(rtc::Certificate::KeyType::EcdsaP256);
        const auto receiverCertificate = rtc::Certificate::Generate(rtc::Certificate::KeyType::EcdsaP256);
        // Side 0 sends and side 1 receives. Each gets its own certificate and the other's, whose
        // fingerprint it will expect in the handshake.
        sender = MakeTransport(0, rtc::DtlsTransport::Role::Client, senderCertificate, receiverCertificate);
        receiver = MakeTransport(1, rtc::DtlsTransport::Role::Server, receiverCertificate, senderCertificate);

        // Reads the member at every call, so a test moves the receiver's time just by changing
        // now.
        const auto clock = [this] { return now; };
        assembly = std::make_shared<Share::VideoPacketAssembly>(
            false, [this] { ++keyFrameRequests; }, clock, [](const std::string&) {});
        // Incoming packets run through the chain from its far end: the receiving session sees them
        // first, then the assembly, and the depacketizer last, once a picture is whole.
        receiverChain = std::make_shared<rtc::H264RtpDepacketizer>();
        receiverChain->addToChain(assembly);
        receiverChain->addToChain(std::make_shared<rtc::RtcpReceivingSession>(clock));
        rtc::Description::Media media("video", "video", rtc::Description::Direction::RecvOnly);
        // Payload type 96 and the SSRC must match the packetizer's configuration below.
        media.addRtpMap({96, "H264", 90000, {}, {"nack", "nack pli"}});
        media.addSSRC(kSsrc, "cname");
        receiverChain->mediaChain(media);

        config = std::make_shared<rtc::RtpPacketizationConfig>(kSsrc, "cname", 96, 90000);
        // With fragments of at most 1100 bytes the 4000-byte key picture takes at least four
        // packets, so the packets the tests drop lie inside it.
        packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::LongStartSequence,
                                                              config, 1100);
        sender->start();
        receiver->start();
        // Tests may send at once, because SRTP has its keys only after the handshake.
        ASSERT_TRUE(link.pump([&] {
            return sender->state() == rtc::DtlsTransport::State::Connected &&
                   receiver->state() == rtc::DtlsTransport::State::Connected;
        }));
    }

    std::unique_ptr<rtc::DtlsSrtpTransport> MakeTransport(int side, rtc::DtlsTransport::Role role,
                                                          std::shared_ptr<const rtc::Certificate> own,
                                                          std::shared_ptr<const rtc::Certificate> peer) {
        rtc::DtlsTransport::Settings settings;
        settings.role = role;
        settings.certificate = std::move(own);
        settings.remoteFingerprint = peer->fingerprint();
        settings.initialRetransmit = 20ms;
        rtc::DtlsSrtpTransport::Callbacks callbacks;
        callbacks.sendDatagram = [this, side](Bytes datagram) { link.send(side, std::move(datagram)); };
        if (side == 1) callbacks.rtpReceived = [this](Bytes packet) { Receive(std::move(packet)); };
        auto transport = std::make_unique<rtc::DtlsSrtpTransport>(std::move(settings), std::move(callbacks));
        // The link gets a plain pointer and does not own the transport, so it must not be pumped
        // once the transport is gone.
        rtc::DtlsSrtpTransport* raw = transport.get();
        link.attach(side, {[raw](const Bytes& datagram) { raw->handleDatagram(datagram); },
                           [raw] { raw->handleTimeout(); }, [raw] { return raw->nextTimeout(); }});
        return transport;
    }

    // The receiver's track: the chain's RTCP goes back at once, whole pictures come out.
    void Receive(Bytes packet) {
        rtc::message_vector messages{rtc::make_message(std::move(packet))};
        // The chain rewrites messages in place: a packet of an unfinished picture leaves nothing,
        // and one that closes a gap can leave several pictures.
        receiverChain->incomingChain(messages,
                                     [this](rtc::message_ptr reply) { receiver->sendRtcp(*reply); });
        // Taken after the chain has run, so that replies are sent without holding the lock.
        std::lock_guard lock(mutex);
        for (const auto& message : messages)
            if (message->type == rtc::Message::Binary)
                pictures.emplace_back(message->begin(), message->end());
    }

    void Send(const Bytes& picture, uint32_t timestamp) {
        rtc::message_vector messages{
            rtc::make_message(picture, rtc::Message::Binary, std::make_shared<rtc::FrameInfo>(timestamp))};
        packetizer->outgoingChain(messages, nullptr);
        // A failed assertion here ends Send but not the test that called it.
        for (const auto& message : messages)
            ASSERT_TRUE(sender->sendRtp(Bytes(message->begin(), message->end())));
    }

    std::size_t Received() {
        std::lock_guard lock(mutex);
        return pictures.size();
    }
};

TEST_F(NackRecovery, ALostPacketIsResentOnNackAndItsPictureCompletes) {
    const Bytes key = Picture(5, 4000, 1), next = Picture(1, 3000, 2);
    // The mask wraps the number as the 16-bit field does: from 65535, the third packet is 1.
    const int lost = (config->sequenceNumber + 2) & 0xFFFF;  // the key frame's third packet
    // Drops one match, so the resend, which carries the same sequence number, gets through.
    link.dropMatching(0, 1, [lost](const Bytes& datagram) { return SequenceOf(datagram) == lost; });
    Send(key, 90000);
    Send(next, 93000);
    // The clock stands still throughout this test, so the request has to go out as soon as the gap
    // is seen, and no time limit can discard the picture.
    ASSERT_TRUE(link.pump([&] { return Received() == 2; }));
    EXPECT_EQ(link.dropped(0), 1);
    EXPECT_EQ(sender->counters().retransmitted, 1u);
    std::lock_guard lock(mutex);
    EXPECT_EQ(pictures[0], key);
    EXPECT_EQ(pictures[1], next);
    EXPECT_EQ(assembly->losses(), 0u);
    // Zero shows that the resend repaired the picture, not a fresh key frame.
    EXPECT_EQ(keyFrameRequests, 0);
}

// The NACK itself and the first resend are lost too: the receiver asks again.
TEST_F(NackRecovery, ALostNackOrResendIsAskedForAgain) {
    const Bytes key = Picture(5, 4000, 3), next = Picture(1, 3000, 4);
    const int lost = (config->sequenceNumber + 1) & 0xFFFF;
    // Two matches: the original packet and its first resend. With the first NACK lost as well, the
    // third request is the one that succeeds.
    link.dropMatching(0, 2, [lost](const Bytes& datagram) { return SequenceOf(datagram) == lost; });
    link.dropMatching(1, 1, [](const Bytes& datagram) {
        // 205 is the RTCP type for transport feedback, and it stays readable because SRTCP leaves
        // the first header in clear.
        return datagram.size() > 1 && std::to_integer<int>(datagram[1]) == 205;  // the first NACK (SRTCP)
    });
    Send(key, 180000);
    Send(next, 183000);
    // A picture every 20 ms; each arrival makes the receiver look at its requests again.
    for (uint32_t round = 1; round <= 7 && Received() < 2; ++round) {
        // The condition is never met, so this pumps for the full 20 ms and lets datagrams in
        // flight arrive before the receiver's clock moves on.
        link.pump([] { return false; }, 20ms);
        now += 20ms;
        Send(Picture(1, 10, 5), 183000 + 3000 * round);
    }
    // At least two, because the small pictures sent in the loop come out as well. They queue
    // behind the first two, so indexes 0 and 1 below still hold.
    ASSERT_TRUE(link.pump([&] { return Received() >= 2; }));
    EXPECT_EQ(link.dropped(0), 2);
    EXPECT_EQ(link.dropped(1), 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(pictures[0], key);
    EXPECT_EQ(pictures[1], next);
    EXPECT_EQ(assembly->losses(), 0u);
    EXPECT_EQ(keyFrameRequests, 0);
}

}  // namespace
