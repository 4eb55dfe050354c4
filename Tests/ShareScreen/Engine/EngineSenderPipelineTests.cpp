/*
 * Follows a sender's pictures from capture through the encode queue, the encoder and the send
 * queue to the chosen transport. Some tests run the real pipeline threads and wait for recorded
 * packets; others open the queues without threads and push work in by hand, so drops and counts
 * come out exact. Media stays gated until a transport is stored and the pipeline started. Results
 * are read from the recording connections, the fake RTP session, the captured log and the engine's
 * own queues and counters.
 */
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/CursorMessages.h"
#include "Protocol/Timing/FrameMarker.h"
#include "Protocol/Wire/MediaFrameHeader.h"
#include "ShareScreenEngineFixture.h"
#include "Support/Engine/SenderRtpPeer.h"

namespace ShareScreen::EngineTest {
namespace {

constexpr auto kImageFramePacket = static_cast<std::uint32_t>(Network::PacketType::ImageFrame);
constexpr auto kMouseCursorPacket = static_cast<std::uint32_t>(Network::PacketType::MouseCursor);
constexpr auto kRtpSignalPacket = static_cast<std::uint32_t>(Network::PacketType::RtpV2Signaling);
// Values stored in senderMediaTransport, which stays 0 while no transport has been chosen.
constexpr std::uint32_t kTcp = 2;
constexpr std::uint32_t kRtp = 1;
constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 36;

struct SentFrame {
    MediaFrameHeader header;
    std::vector<std::uint8_t> accessUnit;
};

// Packets of another type and image packets that do not parse are left out, so a test that checks
// the number of frames also notices a malformed one. The bytes are copied, so a SentFrame does not
// depend on the packet list.
std::vector<SentFrame> FramesIn(const std::vector<SentPacket>& packets) {
    std::vector<SentFrame> frames;
    for (const SentPacket& packet : packets) {
        SentFrame frame;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        if (packet.type == kImageFramePacket && ParseMediaFrame(packet.payload, frame.header, data, size)) {
            frame.accessUnit.assign(data, data + size);
            frames.push_back(std::move(frame));
        }
    }
    return frames;
}

QueuedNv12Frame GreyPicture() {
    QueuedNv12Frame entry;
    entry.frame.width = kWidth;
    entry.frame.height = kHeight;
    entry.frame.stride = kWidth;
    // NV12 has one luma byte per pixel and half as many chroma bytes: 64 * 36 * 3 / 2 = 3456. 0x80
    // is neutral chroma, so the picture has no colour.
    entry.frame.bytes.assign(kWidth * kHeight * 3 / 2, 0x80);
    return entry;
}

// The condition is tried before the deadline is looked at, so one that becomes true during the
// last sleep still counts. It has to take whatever locks its data needs.
bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A running Mirror sender of small pictures with recording connections; the test picks
// the transport, as the monitor would.
class SenderPipelineTest : public ::testing::Test {
protected:
    SenderPipelineTest() {
        test.engine->SetControlSender(control.Sender());
        test.engine->SetMediaSender(media.Sender());
        test.engine->SetCursorSender(cursor.Sender());
    }

    ShareScreenManager::Impl& Impl() { return test.Impl(); }
    TestSupport::FakeCapture& Capture() { return *test.components->capture; }
    TestSupport::ScriptedEncoderSession& Encoder() { return *test.components->encoder; }

    // A failed ASSERT in a helper leaves the helper, not the test that called it.
    void StartSender(bool showVideoInfo = false) {
        ShareScreenConfig config;
        config.width = kWidth;
        config.height = kHeight;
        config.showVideoInfo = showVideoInfo;
        ASSERT_TRUE(test.engine->StartMirrorSender(config, nullptr));
    }
    // The choice is stored first, so the pipeline finds its transport already set.
    void ChooseTransport(std::uint32_t transport) {
        Impl().senderMediaTransport.store(transport);
        Impl().StartSenderPipeline();
    }
    // Queue work without the pipeline's threads, so the test sees the queues as they are.
    void OpenQueuesWithoutThreads() {
        Impl().senderMediaTransport.store(kTcp);
        {
            std::lock_guard lock(Impl().sendQueueMutex);
            // The queue now refuses packets until a key frame arrives, which is why the arrivals
            // "P" below leave it empty.
            Impl().sendWaitingForKeyFrame = true;
        }
        Impl().pipelineStop.store(false);
    }
    // Read under the encoder's mutex because pipeline threads may raise the count meanwhile. It is
    // a running total, so tests compare it with a value taken earlier.
    int KeyFrameRequests() {
        std::lock_guard lock(Encoder().mutex);
        return Encoder().keyFrameRequests;
    }
    // Delivers one picture and waits until it was sent.
    void DeliverAndWaitSent(std::size_t sentBefore) {
        // sentBefore counts the pictures already recorded, including those of an earlier start.
        // Waiting for one more before the next delivery keeps the encode queue from filling up and
        // dropping a picture.
        ASSERT_TRUE(Capture().DeliverFrame());
        ASSERT_TRUE(media.WaitFor(kImageFramePacket, sentBefore + 1));
    }

    // Members are destroyed in reverse order, so the engine in test goes before the recorders its
    // senders came from.
    TestSupport::LogCapture log;
    PacketRecorder control;
    PacketRecorder media;
    PacketRecorder cursor;
    EngineUnderTest test;
};

// A P frame depends on earlier frames, so packets may be dropped only where the next one sent
// still decodes. In "KPPPPPK" packet 4 finds four waiting: the queue is emptied and one key frame
// requested, packet 5 is refused, and packet 6, a key frame, starts the queue again.
TEST_F(SenderPipelineTest, SendQueueKeepsTheStreamDecodable) {
    // K key frame, P other frame, S the send thread takes the oldest packet.
    struct Case {
        const char* arrivals;
        std::vector<std::uint32_t> queued;
        // Packets discarded because a newer key frame replaced them. Those lost to a full queue or
        // to the key-frame wait do not count, so "KPPPP" expects 0.
        std::uint64_t clearedTotal;
        int keyFrameRequests;
        std::size_t clearedLines;
    };
    // "KPPPK" also brings a fifth packet to four waiting ones, but as a key frame it replaces
    // them: 4 cleared and no request.
    const Case cases[] = {
        {"P", {}, 0, 0, 0},
        {"PPK", {2}, 0, 0, 0},
        {"KPP", {0, 1, 2}, 0, 0, 0},
        {"KSPPK", {1, 2, 3}, 0, 0, 0},  // K behind only P stays
        {"KPK", {2}, 2, 0, 1},          // K behind K clears
        {"KPPPK", {4}, 4, 0, 1},
        {"KPPPP", {}, 0, 1, 0},  // a fifth packet with 4 waiting
        {"KPPPPPK", {6}, 0, 1, 0},
    };
    StartSender();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arrivals);
        log.Clear();
        {
            // The cases share one engine, so the queue and the total start afresh each time. The
            // block gives the mutex back before OpenQueuesWithoutThreads locks it.
            std::lock_guard lock(Impl().sendQueueMutex);
            Impl().sendQueue.clear();
            Impl().sendClearedTotal = 0;
        }
        OpenQueuesWithoutThreads();
        const int requestsBefore = KeyFrameRequests();
        std::uint32_t sequence = 0;
        for (const char arrival : std::string(c.arrivals)) {
            if (arrival == 'S') {
                // Taking a packet uses up no sequence number, so "KSPPK" leaves 1, 2 and 3.
                std::lock_guard lock(Impl().sendQueueMutex);
                Impl().sendQueue.pop_front();
                continue;
            }
            const bool key = arrival == 'K';
            EncodedFramePacket packet;
            // An Annex B start code, then a NAL header whose low five bits give the type: 0x65 is
            // 5, an IDR slice, and 0x41 is 1, a non-IDR slice.
            packet.data = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41), 0};
            packet.sequence = sequence++;
            packet.encodedBytes = packet.data.size();
            packet.keyFrame = packet.iFrame = key;
            Impl().EnqueueSend(std::move(packet));
        }
        std::vector<std::uint32_t> queued;
        {
            std::lock_guard lock(Impl().sendQueueMutex);
            for (const EncodedFramePacket& packet : Impl().sendQueue) queued.push_back(packet.sequence);
            EXPECT_EQ(Impl().sendClearedTotal, c.clearedTotal);
        }
        EXPECT_EQ(queued, c.queued);
        EXPECT_EQ(KeyFrameRequests() - requestsBefore, c.keyFrameRequests);
        EXPECT_EQ(log.Count("send queue cleared before I-frame"), c.clearedLines);
    }
}

// The key frame with sequence 4 displaces packets 0 to 3: one of 10 bytes and three of 6 make 28.
// encodedBytes is not set here, so the logged sum has to come from the data itself.
TEST_F(SenderPipelineTest, ClearedLineCountsFramesAndBytes) {
    StartSender();
    OpenQueuesWithoutThreads();
    for (std::uint32_t sequence = 0; sequence < 5; ++sequence) {
        const bool key = sequence == 0 || sequence == 4;
        EncodedFramePacket packet;
        packet.data.assign(key ? 10 : 6, 1);
        packet.sequence = sequence;
        packet.keyFrame = packet.iFrame = key;
        Impl().EnqueueSend(std::move(packet));
    }
    EXPECT_EQ(log.Count("send queue cleared before I-frame clearedFrames=4 clearedBytes=28 incomingSequence=4 "
                        "queueDepth=1 totalCleared=4"),
              1u);
}

// With no encode thread to empty the queue, the fourth and fifth pictures each push out an older
// one. Delivery still reports success, since a full queue costs the stale picture and not the new
// one.
TEST_F(SenderPipelineTest, EncodeQueueKeepsTheNewestThree) {
    StartSender();
    OpenQueuesWithoutThreads();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Capture().DeliverFrame());
    {
        std::lock_guard lock(Impl().encodeQueueMutex);
        EXPECT_EQ(Impl().encodeQueue.size(), 3u);
        EXPECT_EQ(Impl().encodeDroppedTotal, 2u);
    }
    const std::string bytes = std::to_string(kWidth * kHeight * 3 / 2);
    // Each drop writes its own line, so count stays 1 while totalDropped goes from 1 to 2.
    for (const char* total : {"1", "2"}) {
        EXPECT_EQ(log.Count("encode queue stale frame dropped count=1 droppedBytes=" + bytes +
                            " firstDroppedResolution=64x36 queueDepth=3 queueCapacity=3 totalDropped=" + total),
                  1u);
    }
    EXPECT_EQ(log.Count("encode queue stale frame dropped"), 2u);
}

TEST_F(SenderPipelineTest, EncodeFailuresAreLoggedFirstAndEverySixtieth) {
    StartSender();
    Encoder().failEncodes = true;
    // Called on the test's own thread, so the number of failures is exact. Failures 1, 60 and 120
    // write a line, which keeps a permanently failing encoder from flooding the log.
    for (int i = 0; i < 120; ++i) Impl().EncodeFrame(GreyPicture());
    EXPECT_EQ(log.Count("frame encode failed count="), 3u);
    for (const char* count : {"1", "60", "120"}) {
        EXPECT_EQ(log.Count(std::string("frame encode failed count=") + count + " error=\"scripted encode failure\""), 1u);
    }
    Encoder().failEncodes = false;
    OpenQueuesWithoutThreads();
    Impl().EncodeFrame(GreyPicture());
    // One success sets the failure count back to 0. The next sequence number is 1 and not 121,
    // because a picture that failed to encode uses no number.
    EXPECT_EQ(Impl().encodeFailureCount.load(), 0u);
    EXPECT_EQ(Impl().nextFrameSequence.load(), 1u);
}

TEST_F(SenderPipelineTest, PicturesAndCursorFlowOverTcpOnlyOnceTheTransportIsChosen) {
    StartSender(true);
    // Media gated: nothing is taken before the transport is chosen.
    EXPECT_TRUE(Capture().DeliverFrame());
    // A gated picture still reports a successful delivery, so the encode count below is what shows
    // that it went nowhere. The cursor calls report the refusal themselves.
    EXPECT_FALSE(Capture().DeliverCursorState(0.25f, 0.5f, true));
    EXPECT_FALSE(Capture().DeliverCursorImage());
    EXPECT_EQ(Encoder().encodes, 0);

    ChooseTransport(kTcp);
    EXPECT_EQ(log.Count("sender pipeline started capture=thread encode=thread send=thread encodeQueueCapacity=3 "
                        "sendIframeFlush=YES"),
              1u);
    for (std::size_t i = 0; i < 3; ++i) DeliverAndWaitSent(i);
    EXPECT_TRUE(Capture().DeliverCursorState(0.25f, 0.5f, true));
    EXPECT_TRUE(Capture().DeliverCursorImage());

    const std::vector<SentFrame> frames = FramesIn(media.Packets());
    ASSERT_EQ(frames.size(), 3u);
    // The test clock stands still here, so the three pictures carry the same time.
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].header.sequence, i);
        EXPECT_EQ(frames[i].header.keyFrame, i == 0 ? 1u : 0u);
        EXPECT_EQ(frames[i].header.width, kWidth);
        EXPECT_EQ(frames[i].header.height, kHeight);
        // The capture time rides in the picture for the receiver's latency display.
        EXPECT_EQ(ReadFrameMarker(ShareScreenCodec::H264, frames[i].accessUnit.data(), frames[i].accessUnit.size()),
                  MicrosecondsSinceEpoch(test.clock->Now()));
    }
    EXPECT_EQ(log.Count("frame sent result=YES sequence=0 codec=H264 keyFrame=YES iFrame=YES resolution=64x36 "
                        "h264Bytes=" + std::to_string(frames[0].accessUnit.size())),
              1u);
    // Three pictures were sent but one line is expected: successful sends are not logged one by
    // one.
    EXPECT_EQ(log.Count("frame sent "), 1u);

    // Over TCP the cursor state leaves on the cursor connection, while the image, under the same
    // packet type, leaves on the media connection.
    const std::vector<SentPacket> states = cursor.Packets(kMouseCursorPacket);
    ASSERT_EQ(states.size(), 1u);
    ShareScreenCursorState state;
    ASSERT_TRUE(ParseCursorState(states[0].payload, state));
    EXPECT_FLOAT_EQ(state.x, 0.25f);
    EXPECT_TRUE(state.visible);
    EXPECT_EQ(media.Packets(kMouseCursorPacket).size(), 1u);

    // Stopping leaves no pipeline thread; the next start counts from 0 again.
    test.engine->StopSender();
    EXPECT_EQ(log.Count("sender pipeline stopped encodeThread=YES sendThread=YES"), 1u);
    EXPECT_FALSE(Impl().encodeThread.joinable());
    EXPECT_FALSE(Impl().sendThread.joinable());
    EXPECT_TRUE(Impl().pipelineStop.load());

    // Started without the overlay this time, so the marker read at the end is 0.
    StartSender();
    ChooseTransport(kTcp);
    // The recorder still holds the three pictures of the first run, so the new one is found at
    // index 3.
    DeliverAndWaitSent(3);
    const std::vector<SentFrame> after = FramesIn(media.Packets());
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].header.sequence, 0u);
    EXPECT_EQ(after[3].header.keyFrame, 1u);
    EXPECT_EQ(ReadFrameMarker(ShareScreenCodec::H264, after[3].accessUnit.data(), after[3].accessUnit.size()), 0u);
}

TEST_F(SenderPipelineTest, ReconfigurationGoesOnCountingFromAKeyFrame) {
    StartSender();
    ChooseTransport(kTcp);
    DeliverAndWaitSent(0);
    DeliverAndWaitSent(1);
    const int requestsBefore = KeyFrameRequests();
    // Mirror fits the 1920x1080 primary display into the receiver's window.
    ASSERT_TRUE(Impl().HandleFrameSize(48, 28, Impl().activeRequestId.load(), 0));
    EXPECT_EQ(KeyFrameRequests(), requestsBefore + 1);
    // The 48x28 window limits the width first: 48 * 1080 / 1920 = 27, rounded down to an even
    // height of 26.
    EXPECT_EQ(Capture().starts.back().width, 48);
    EXPECT_EQ(Capture().starts.back().height, 26);
    DeliverAndWaitSent(2);
    const std::vector<SentFrame> frames = FramesIn(media.Packets());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].header.sequence, 2u);
    EXPECT_EQ(frames[2].header.keyFrame, 1u);
    EXPECT_EQ(frames[2].header.width, 48u);
    EXPECT_EQ(frames[2].header.height, 26u);
}

TEST_F(SenderPipelineTest, TcpWithoutMediaSenderFailsLogsAndAsksForKeyFrames) {
    test.engine->SetMediaSender(nullptr);
    StartSender();
    ChooseTransport(kTcp);
    const int requestsBefore = KeyFrameRequests();
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(Capture().DeliverFrame());
        ASSERT_TRUE(log.WaitFor("frame sent result=NO", static_cast<std::size_t>(i)));
        // The next picture must not be encoded before this request has reached the encoder, or it
        // would not be a key frame.
        ASSERT_TRUE(WaitUntil([&] { return KeyFrameRequests() == requestsBefore + i; }));
    }
    // Each failure's key-frame request makes the next picture a key frame.
    EXPECT_EQ(log.Count("frame sent result=NO sequence=1 codec=H264 keyFrame=YES iFrame=YES resolution=64x36 "
                        "h264Bytes=6 packetBytes=6 transport=TCP fallback"),
              1u);
}

TEST_F(SenderPipelineTest, RtpV2CarriesPicturesAndBothCursorMessages) {
    // RTP V2 cannot start without the addresses, so they are set before the sender starts.
    test.engine->SetRtcAddresses("2001:db8::1", "2001:db8::2");
    StartSender();
    ShareScreenManager::Impl& impl = Impl();
    ASSERT_EQ(impl.rtpTransport.State(), RtpV2TransportState::Connecting);
    // The sender's signals go out on the Control connection. The callback collects them anew at
    // each call, so signals sent while the handshake runs are included.
    ASSERT_TRUE(TestSupport::ConnectSenderRtp(impl.rtpTransport, [&] {
        std::vector<std::vector<std::uint8_t>> signals;
        for (const SentPacket& packet : control.Packets(kRtpSignalPacket)) signals.push_back(packet.payload);
        return signals;
    }));

    ChooseTransport(kRtp);
    std::shared_ptr<RtpTest::FakeRtpV2Session> session = test.sessions.Session(test.sessions.Count() - 1);
    ASSERT_TRUE(Capture().DeliverFrame());
    ASSERT_TRUE(WaitUntil([&] { return session->SentVideo().size() == 1; }));
    ASSERT_TRUE(log.WaitFor("frame sent result=YES sequence=0 codec=H264 keyFrame=YES iFrame=YES resolution=64x36 "
                            "h264Bytes=6 packetBytes=6 transport=RTP/SRTP V2"));
    EXPECT_TRUE(Capture().DeliverCursorState(0.5f, 0.5f, true));
    EXPECT_TRUE(Capture().DeliverCursorImage());
    const std::vector<RtpTest::SentWireMessage> wire = session->SentWireMessages();
    // Both cursor messages share the session here, in the order of delivery: the state, then the
    // image.
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_TRUE(wire[0].droppable);   // a state: the next one replaces it
    EXPECT_FALSE(wire[1].droppable);  // an image
    EXPECT_TRUE(media.Packets().empty());
    EXPECT_TRUE(cursor.Packets().empty());
}

}  // namespace
}  // namespace ShareScreen::EngineTest
