// Picture assembly: order, gaps, limits and discards of RTP packets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Rtc/Media/NalUnitDepacketizer.h"
#include "Rtp/Assembly/AccessUnitInspection.h"
#include "Rtp/Assembly/VideoPacketAssembly.h"
#include "Support/Rtp/RtpPacketBuilder.h"

namespace {

using namespace std::chrono_literals;
using rtc::message_ptr;
using rtc::message_vector;
using testing::HasSubstr;
using TestSupport::Bytes;
using Limits = Share::VideoPacketAssembly;

// H.264 packets: a single NAL unit, or FU-A pieces of one NAL unit of the given type.
enum class Piece { Single, Start, Middle, End };

struct Assembly : testing::Test {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<std::string> lines;
    int keyFrameRequests = 0;
    std::shared_ptr<Share::VideoPacketAssembly> assembly = std::make_shared<Share::VideoPacketAssembly>(
        false, [this] { ++keyFrameRequests; }, [this] { return now; },
        [this](const std::string& line) { lines.push_back(line); });
    // The receiver's chain: depacketizer first, the assembly after it, so incoming
    // traffic reaches the assembly first.
    std::shared_ptr<rtc::H264RtpDepacketizer> chain = std::make_shared<rtc::H264RtpDepacketizer>();

    Assembly() { chain->addToChain(assembly); }

    static message_ptr Packet(uint32_t timestamp, uint16_t sequence, Piece piece, bool marker, uint8_t type = 1,
                              std::size_t dataBytes = 4) {
        TestSupport::RtpPacketBuilder b;
        b.timestamp = timestamp;
        b.sequence = sequence;
        b.marker = marker;
        if (piece == Piece::Single) {
            b.payload = Bytes({0x60u | type});
        } else {
            unsigned fu = type;
            if (piece == Piece::Start) fu |= 0x80;
            if (piece == Piece::End) fu |= 0x40;
            b.payload = Bytes({0x7C, fu});
        }
        for (std::size_t i = 0; i < dataBytes; ++i) b.payload.push_back(static_cast<std::byte>(sequence + i));
        return b.Message();
    }

    // A whole picture of n FU-A packets (a single NAL unit when n is 1).
    static message_vector Picture(uint32_t timestamp, uint16_t firstSequence, std::size_t n, uint8_t type = 1) {
        message_vector packets;
        for (std::size_t i = 0; i < n; ++i) {
            const Piece piece = n == 1 ? Piece::Single : i == 0 ? Piece::Start : i + 1 == n ? Piece::End : Piece::Middle;
            packets.push_back(Packet(timestamp, static_cast<uint16_t>(firstSequence + i), piece, i + 1 == n, type));
        }
        return packets;
    }

    static message_ptr Rtcp() { return rtc::make_message(Bytes({0x81, 201, 0, 1, 0, 0, 0, 1}), rtc::Message::Control); }

    // Frames out of the whole chain for these packets (one call).
    message_vector Deliver(message_vector packets) {
        chain->incomingChain(packets, nullptr);
        return packets;
    }
    message_vector Deliver(message_ptr packet) { return Deliver(message_vector{std::move(packet)}); }
    // A call that brings only RTCP, which still runs the time limits.
    message_vector Tick() {
        auto out = Deliver(Rtcp());
        EXPECT_FALSE(out.empty());
        out.erase(out.begin());
        return out;
    }
    std::size_t Frames(const message_vector& out) {
        return static_cast<std::size_t>(std::count_if(out.begin(), out.end(), [](const auto& m) {
            return m->type == rtc::Message::Binary;
        }));
    }
};

TEST_F(Assembly, MarkerFirstIsReleasedInSequenceOrderOnceTheGapCloses) {
    auto packets = Picture(3000, 10, 3);
    EXPECT_TRUE(Deliver(packets[2]).empty());
    EXPECT_TRUE(Deliver(packets[0]).empty());
    const auto out = Deliver(packets[1]);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(static_cast<const rtc::binary&>(*out[0]),
              Bytes({0, 0, 0, 1, 0x61, 10, 11, 12, 13, 11, 12, 13, 14, 12, 13, 14, 15}));
    EXPECT_EQ(assembly->pendingPictures(), 0u);
    EXPECT_EQ(assembly->heldBytes(), 0u);
    EXPECT_EQ(keyFrameRequests, 0);
}

struct LimitCase {
    const char* name;
    uint8_t type;        // 5 makes the picture random-access
    std::size_t middles; // continuation packets that arrive at once (300 makes it large)
    std::chrono::milliseconds feedEvery;  // 0: nothing more arrives
    std::chrono::milliseconds limit;
    const char* reason;
};

class AssemblyLimits : public Assembly, public testing::WithParamInterface<LimitCase> {};

// A picture whose first packet is an FU continuation never completes; it goes when its
// idle or lifetime limit is reached, at the first call at or after that moment.
TEST_P(AssemblyLimits, DiscardsAnUnstartablePictureAtItsLimit) {
    const auto& c = GetParam();
    uint16_t sequence = 100;
    message_vector first;
    for (std::size_t i = 0; i < c.middles; ++i) first.push_back(Packet(9000, sequence++, Piece::Middle, false, c.type, 1000));
    EXPECT_TRUE(Deliver(first).empty());
    const auto start = now;
    while (now - start + 1ms < c.limit) {
        now += c.feedEvery.count() ? std::min<std::chrono::steady_clock::duration>(c.feedEvery, start + c.limit - 1ms - now)
                                   : start + c.limit - 1ms - now;
        if (c.feedEvery.count())
            Deliver(Packet(9000, sequence++, Piece::Middle, false, c.type));
        else
            Tick();
    }
    EXPECT_EQ(assembly->losses(), 0u) << "still waiting 1 ms before the limit";
    now = start + c.limit;
    Tick();
    EXPECT_EQ(assembly->losses(), 1u);
    EXPECT_EQ(keyFrameRequests, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(std::string("detail=") + c.reason + " "));
    EXPECT_EQ(assembly->heldBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssemblyLimits,
    testing::Values(LimitCase{"IdleSmall", 1, 1, 0ms, Limits::kIdleLimit, "no-progress-timeout"},
                    LimitCase{"LifetimeSmall", 1, 1, 40ms, Limits::kLifetime, "lifetime-limit"},
                    LimitCase{"IdleRandomAccess", 5, 1, 0ms, Limits::kLargeIdleLimit, "no-progress-timeout"},
                    LimitCase{"LifetimeRandomAccess", 5, 1, 200ms, Limits::kLargeLifetime, "lifetime-limit"},
                    LimitCase{"IdleLarge", 1, 300, 0ms, Limits::kLargeIdleLimit, "no-progress-timeout"},
                    LimitCase{"LifetimeLarge", 1, 300, 200ms, Limits::kLargeLifetime, "lifetime-limit"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Assembly, LostMiddlePacketDiscardsAndTheNextPictureStartsFromItsOwnLowestSequence) {
    auto first = Picture(1000, 10, 4);
    first.erase(first.begin() + 2);  // sequence 12 is lost
    EXPECT_TRUE(Deliver(first).empty());
    now += 160ms;
    const auto out = Deliver(Picture(4000, 20, 3, 5));  // 14..19 lost as well; a key frame
    EXPECT_EQ(Frames(out), 1u);
    EXPECT_EQ(out[0]->frameInfo->timestamp, 4000u);
    EXPECT_EQ(keyFrameRequests, 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[Pondrell Screen][RTP][Receive][UDP] picture discarded reason=incomplete-assembly "
              "detail=no-progress-timeout timestamp=1000 expectedFirst=10 observedFirst=10 marker=YES packets=3 "
              "expectedPackets=4 bytes=54 ageMs=160 idleMs=160 randomAccessNalSeen=NO losses=1\r\n");
    EXPECT_EQ(lines[1],
              "[Pondrell Screen][RTP][Receive][UDP] random-access picture resumes the stream timestamp=4000 "
              "skippedPictures=0\r\n");
    // The released picture's marker fixes where the next one must start.
    EXPECT_EQ(Frames(Deliver(Picture(7000, 23, 2))), 1u);
    EXPECT_TRUE(Deliver(Picture(9000, 30, 2)).empty()) << "25..29 missing: waits for its limit";
}

// A resend of the lost packet within the idle limit completes the picture: it and the
// pictures held behind it come out in order, and no key frame is asked for.
TEST_F(Assembly, APictureWaitsForTheResendOfItsLostPacket) {
    auto first = Picture(1000, 10, 4);
    const auto lost = first[2];
    first.erase(first.begin() + 2);
    EXPECT_TRUE(Deliver(first).empty());
    now += 16ms;
    EXPECT_TRUE(Deliver(Picture(2500, 14, 3)).empty()) << "held behind the incomplete picture";
    now += Limits::kIdleLimit - 17ms;  // the resend comes just before the idle limit
    const auto out = Deliver(lost);
    ASSERT_EQ(Frames(out), 2u);
    EXPECT_EQ(out[0]->frameInfo->timestamp, 1000u);
    EXPECT_EQ(out[1]->frameInfo->timestamp, 2500u);
    EXPECT_EQ(keyFrameRequests, 0);
    EXPECT_EQ(assembly->losses(), 0u);
}

// Pictures after a lost one refer to it: none is passed on until a random-access picture,
// and each skipped one asks for the key frame again (the first request may be lost too).
TEST_F(Assembly, AfterALostPictureOnlyARandomAccessPictureResumesTheStream) {
    auto first = Picture(1000, 10, 4);
    first.erase(first.begin() + 1);
    EXPECT_TRUE(Deliver(first).empty());
    now += 16ms;
    EXPECT_TRUE(Deliver(Picture(2500, 14, 2)).empty());
    now += Limits::kIdleLimit;
    EXPECT_EQ(Frames(Tick()), 0u) << "the lost picture goes, its complete follower is skipped";
    EXPECT_EQ(assembly->losses(), 1u);
    EXPECT_EQ(Frames(Deliver(Picture(4000, 16, 3))), 0u);
    EXPECT_EQ(assembly->skippedPictures(), 2u);
    EXPECT_EQ(keyFrameRequests, 3);
    const auto out = Deliver(Picture(5500, 19, 3, 5));
    ASSERT_EQ(Frames(out), 1u);
    EXPECT_EQ(out[0]->frameInfo->timestamp, 5500u);
    EXPECT_EQ(Frames(Deliver(Picture(7000, 22, 2))), 1u) << "pictures after the key frame pass again";
    EXPECT_EQ(keyFrameRequests, 3);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("resumes the stream timestamp=5500 skippedPictures=2"));
}

TEST_F(Assembly, LateTimestampsAndDuplicatesAreDropped) {
    EXPECT_EQ(Frames(Deliver(Picture(2000, 1, 1))), 1u);
    EXPECT_TRUE(Deliver(Picture(1000, 2, 1)).empty()) << "older, nothing pending";
    EXPECT_TRUE(Deliver(Picture(2000, 3, 1)).empty()) << "the released timestamp again";
    EXPECT_EQ(assembly->pendingPictures(), 0u);

    auto picture = Picture(5000, 2, 2);
    Deliver(picture[0]);
    const auto held = assembly->heldBytes();
    Deliver(Packet(5000, 2, Piece::Start, false, 1, 9));  // same sequence, other bytes
    EXPECT_EQ(assembly->heldBytes(), held);
    const auto out = Deliver(picture[1]);
    ASSERT_EQ(Frames(out), 1u);
    EXPECT_EQ(out[0]->size(), 4u + 1 + 4 + 4);
    EXPECT_EQ(keyFrameRequests, 0);
}

TEST_F(Assembly, The33rdPendingPictureForcesTheOldestOut) {
    for (uint32_t i = 0; i < 32; ++i) Deliver(Packet(100 + i, static_cast<uint16_t>(10 * i), Piece::Middle, false));
    EXPECT_EQ(assembly->pendingPictures(), 32u);
    EXPECT_EQ(assembly->losses(), 0u);
    Deliver(Packet(500, 900, Piece::Middle, false));
    EXPECT_EQ(assembly->pendingPictures(), 32u);
    EXPECT_EQ(assembly->losses(), 1u);
    EXPECT_EQ(keyFrameRequests, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("detail=buffer-limit timestamp=100 "));
}

TEST_F(Assembly, SequenceWrapInsideOnePictureCompletes) {
    auto picture = Picture(700, 65534, 4);  // 65534, 65535, 0, 1
    std::reverse(picture.begin(), picture.end());
    const auto out = Deliver(picture);
    ASSERT_EQ(Frames(out), 1u);
    EXPECT_EQ(out[0]->size(), 4u + 1 + 4 * 4);
    EXPECT_EQ(Frames(Deliver(Picture(800, 2, 1))), 1u) << "expected sequence continues after the wrap";
}

TEST_F(Assembly, DropsForeignAndMalformedRtpAndKeepsRtcpInPlace) {
    TestSupport::RtpPacketBuilder b;
    b.marker = true;
    b.timestamp = 10;
    b.payload = Bytes({0x41, 1});
    b.payloadType = 97;
    auto pt97 = b.Message();
    b.payloadType = 96;
    b.padding = 2;
    auto padded = b.Message();
    b.padding = 0;
    auto tooShort = rtc::make_message(b.Bytes());
    tooShort->resize(11);
    b.extensionWords = 10;  // extension runs past the end
    auto badExtension = b.Message();
    badExtension->resize(20);
    auto good = Picture(20, 5, 1)[0];

    auto first = Rtcp(), second = Rtcp(), third = Rtcp();
    message_vector messages{first, pt97, padded, second, tooShort, badExtension, good, third};
    assembly->incoming(messages, nullptr);
    EXPECT_EQ(messages, (message_vector{first, second, good, third}));
    EXPECT_EQ(assembly->pendingPictures(), 0u);
}

TEST_F(Assembly, DiscardLinesAreRateLimited) {
    uint32_t timestamp = 1000;
    uint16_t sequence = 0;
    const auto step = Limits::kIdleLimit;
    auto discardOne = [&] {
        Deliver(Packet(timestamp += 3000, sequence += 10, Piece::Middle, false));
        now += step;
        Tick();
    };
    for (int i = 0; i < 5; ++i) discardOne();
    EXPECT_EQ(assembly->losses(), 5u);
    EXPECT_EQ(keyFrameRequests, 5);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], HasSubstr("losses=3\r\n"));
    const auto lastLogged = std::chrono::hours(1) + 3 * step;  // the third discard
    while (now + step < std::chrono::steady_clock::time_point(lastLogged + 2s)) discardOne();
    EXPECT_EQ(lines.size(), 3u);
    discardOne();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[3], HasSubstr("idleMs=" + std::to_string(step.count()) + " "));
}

TEST_F(Assembly, SlowRandomAccessPictureIsLoggedWhenItCompletes) {
    auto picture = Picture(1000, 1, 3, 5);
    Deliver(picture[0]);
    now += 100ms;
    Deliver(picture[1]);
    now += 100ms;
    EXPECT_EQ(Frames(Deliver(picture[2])), 1u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "[Pondrell Screen][RTP][Receive][UDP] large random-access picture completed timestamp=1000 packets=3 "
              "bytes=54 ageMs=200\r\n");
}

TEST_F(Assembly, H265PicturesUseTheirOwnNalHeaders) {
    auto h265 = std::make_shared<Share::VideoPacketAssembly>(
        true, [this] { ++keyFrameRequests; }, [this] { return now; },
        [this](const std::string& line) { lines.push_back(line); });
    auto chain265 = std::make_shared<rtc::H265RtpDepacketizer>();
    chain265->addToChain(h265);
    auto packet = [](uint16_t sequence, std::vector<std::byte> payload, bool marker) {
        TestSupport::RtpPacketBuilder b;
        b.timestamp = 50;
        b.sequence = sequence;
        b.marker = marker;
        b.payload = std::move(payload);
        return b.Message();
    };
    // FU of an IDR_W_RADL (type 19): end first, then start.
    message_vector out{packet(2, Bytes({0x62, 0x01, 0x53, 8}), true), packet(1, Bytes({0x62, 0x01, 0x93, 9}), false)};
    chain265->incomingChain(out, nullptr);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(static_cast<const rtc::binary&>(*out[0]), Bytes({0, 0, 0, 1, 0x26, 0x01, 9, 8}));

    // A continuation of type 19 marks its picture random-access: it waits the longer idle limit.
    message_vector middle{packet(4, Bytes({0x62, 0x01, 0x13, 7}), false)};
    middle[0]->at(4) = std::byte{1};  // a newer timestamp
    chain265->incomingChain(middle, nullptr);
    now += Limits::kLargeIdleLimit - 1ms;
    message_vector tick{Rtcp()};
    chain265->incomingChain(tick, nullptr);
    EXPECT_EQ(h265->losses(), 0u);
    now += 1ms;
    chain265->incomingChain(tick, nullptr);
    EXPECT_EQ(h265->losses(), 1u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("detail=no-progress-timeout"));
    EXPECT_THAT(lines[0], HasSubstr("randomAccessNalSeen=YES"));
}

struct AggregateCase {
    const char* name;
    bool h265;
    std::vector<std::byte> payload;  // the key frame's one packet
    bool resumes;
};

class AssemblyAggregates : public Assembly, public testing::WithParamInterface<AggregateCase> {};

// After a loss only a random-access picture passes; one sent as a single aggregation packet
// (H.264 STAP-A, H.265 AP), as other stacks send a small key frame, is one when a unit inside
// is, and only when the aggregate is whole: a unit size past the packet's end, an empty unit or
// a stray byte leave it a picture to skip.
TEST_P(AssemblyAggregates, AnAggregatedKeyFrameResumesTheStreamAfterALoss) {
    const auto& c = GetParam();
    auto h = std::make_shared<Share::VideoPacketAssembly>(
        c.h265, [this] { ++keyFrameRequests; }, [this] { return now; },
        [this](const std::string& line) { lines.push_back(line); });
    std::shared_ptr<rtc::MediaHandler> depacketizer;
    if (c.h265)
        depacketizer = std::make_shared<rtc::H265RtpDepacketizer>();
    else
        depacketizer = std::make_shared<rtc::H264RtpDepacketizer>();
    depacketizer->addToChain(h);
    auto feed = [&](uint32_t timestamp, uint16_t sequence, std::vector<std::byte> payload, bool marker) {
        TestSupport::RtpPacketBuilder b;
        b.timestamp = timestamp;
        b.sequence = sequence;
        b.marker = marker;
        b.payload = std::move(payload);
        message_vector messages{b.Message()};
        depacketizer->incomingChain(messages, nullptr);
        return messages;
    };
    // A picture whose first packet is an FU continuation is lost; a plain picture then waits.
    feed(1000, 10, c.h265 ? Bytes({0x62, 0x01, 0x01, 7}) : Bytes({0x7C, 0x01, 7}), false);
    now += Limits::kIdleLimit;
    message_vector tick{Rtcp()};
    depacketizer->incomingChain(tick, nullptr);
    ASSERT_EQ(h->losses(), 1u);
    EXPECT_EQ(Frames(feed(2000, 11, c.h265 ? Bytes({0x02, 0x01, 8}) : Bytes({0x41, 8}), true)), 0u);
    ASSERT_EQ(h->skippedPictures(), 1u);

    const auto out = feed(3000, 12, c.payload, true);
    if (!c.resumes) {
        EXPECT_EQ(Frames(out), 0u);
        EXPECT_EQ(h->skippedPictures(), 2u);
        EXPECT_EQ(keyFrameRequests, 3) << "the skipped picture asks for the key frame again";
        return;
    }
    ASSERT_EQ(Frames(out), 1u);
    EXPECT_EQ(h->skippedPictures(), 1u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("resumes the stream timestamp=3000 skippedPictures=1"));
    const auto& frame = static_cast<const rtc::binary&>(*out[0]);
    std::vector<uint8_t> normalized;
    bool randomAccess = false;
    ASSERT_TRUE(Share::InspectAccessUnit(std::span(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()),
                                         c.h265, normalized, randomAccess, false));
    EXPECT_TRUE(randomAccess);
    EXPECT_EQ(Frames(feed(4000, 13, c.h265 ? Bytes({0x02, 0x01, 9}) : Bytes({0x41, 9}), true)), 1u)
        << "pictures after the key frame pass again";
}

INSTANTIATE_TEST_SUITE_P(
    Table, AssemblyAggregates,
    testing::Values(
        // STAP-A: SPS, PPS, IDR.
        AggregateCase{"H264StapA", false,
                      Bytes({0x78, 0, 4, 0x67, 0x42, 0, 0x1F, 0, 2, 0x68, 0xCE, 0, 3, 0x65, 0x88, 0x84}), true},
        AggregateCase{"H264StapAIdrFirst", false, Bytes({0x18, 0, 2, 0x65, 0x88, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE}),
                      true},
        AggregateCase{"H264StapAWithoutIdr", false, Bytes({0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xCE, 0, 2, 0x41, 1}),
                      false},
        AggregateCase{"H264StapAIdrSizePastEnd", false, Bytes({0x78, 0, 2, 0x67, 0x42, 0, 4, 0x65, 0x88, 0x84}),
                      false},
        AggregateCase{"H264StapAEmptyUnitAfterIdr", false, Bytes({0x78, 0, 2, 0x65, 0x88, 0, 0}), false},
        AggregateCase{"H264StapAStrayByteAfterIdr", false, Bytes({0x78, 0, 2, 0x65, 0x88, 0}), false},
        AggregateCase{"H264StapAHeaderOnly", false, Bytes({0x78}), false},
        // AP: VPS, SPS, PPS, IDR_W_RADL.
        AggregateCase{"H265Ap", true,
                      Bytes({0x60, 0x01, 0, 3, 0x40, 0x01, 0x0C, 0, 3, 0x42, 0x01, 0x01, 0, 3, 0x44, 0x01, 0xC1, 0,
                             4, 0x26, 0x01, 0xAF, 0x11}),
                      true},
        AggregateCase{"H265ApCra", true, Bytes({0x60, 0x01, 0, 3, 0x2A, 0x01, 0xAF}), true},
        AggregateCase{"H265ApWithoutIrap", true, Bytes({0x60, 0x01, 0, 3, 0x40, 0x01, 0x0C, 0, 3, 0x02, 0x01, 5}),
                      false},
        AggregateCase{"H265ApIdrSizePastEnd", true, Bytes({0x60, 0x01, 0, 5, 0x26, 0x01, 0xAF}), false},
        AggregateCase{"H265ApIdrWithoutItsSecondHeaderByte", true, Bytes({0x60, 0x01, 0, 1, 0x26}), false}),
    [](const auto& param) { return std::string(param.param.name); });

// A long stream with random loss, packets shuffled within each picture and sequence
// numbers wrapping: exactly the pictures that lost nothing come out, in order, intact,
// except one that follows a picture lost without trace after a release (its sequence
// numbers leave a gap before it, so it is discarded and the stream restarts after it),
// and after every discard those before the next key frame.
TEST_F(Assembly, LossyReorderedWrappingStreamYieldsExactlyTheCompletePictures) {
    std::mt19937 random(1234);
    uint16_t sequence = 65000;
    std::vector<rtc::binary> expected;
    std::vector<rtc::binary> received;
    bool expectedSet = false;  // the model of the assembly's expected sequence number
    bool previousReleased = false;
    bool awaitRandomAccess = false;  // after a discard, only a key frame passes
    auto collect = [&](const message_vector& out) {
        for (const auto& m : out)
            if (m->type == rtc::Message::Binary) received.push_back(static_cast<const rtc::binary&>(*m));
    };
    for (uint32_t picture = 0; picture < 300; ++picture) {
        const std::size_t count = 1 + random() % 6;
        const uint8_t type = picture % 10 == 0 ? 5 : 1;
        message_vector packets;
        rtc::binary frame = Bytes({0, 0, 0, 1, 0x60u | type});
        for (std::size_t i = 0; i < count; ++i) {
            const Piece piece = count == 1 ? Piece::Single : i == 0 ? Piece::Start : i + 1 == count ? Piece::End : Piece::Middle;
            auto packet = Packet(90000 + picture * 1500, sequence, piece, i + 1 == count, type, 3 + random() % 40);
            frame.insert(frame.end(), packet->begin() + (count == 1 ? 13 : 14), packet->end());
            packets.push_back(packet);
            ++sequence;
        }
        bool complete = true;
        for (auto it = packets.begin(); it != packets.end();) {
            if (random() % 20 == 0) {
                it = packets.erase(it);
                complete = false;
            } else {
                ++it;
            }
        }
        std::shuffle(packets.begin(), packets.end(), random);
        if (packets.empty()) {
            previousReleased = false;
        } else if (complete && (!expectedSet || previousReleased)) {
            if (!awaitRandomAccess || type == 5) {
                expected.push_back(frame);
                awaitRandomAccess = false;
            }
            expectedSet = previousReleased = true;
        } else {
            expectedSet = previousReleased = false;
            awaitRandomAccess = true;
        }
        for (const auto& packet : packets) {
            now += 2ms;
            collect(Deliver(packet));
        }
        now += 14ms;
    }
    now += 3s;
    collect(Tick());
    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(received[i], expected[i]) << "picture " << i;
    EXPECT_EQ(assembly->pendingPictures(), 0u);
    EXPECT_EQ(static_cast<std::size_t>(keyFrameRequests), assembly->losses() + assembly->skippedPictures());
    EXPECT_GT(assembly->losses(), 0u);
    EXPECT_GT(assembly->skippedPictures(), 0u);
}

}  // namespace
