/*
 * Drives the receiver with a scripted decoder, a headless window, a manual clock and a recorder
 * for outgoing control packets. Tests call the engine's handlers directly with made pictures,
 * cursor messages and time-sync answers. Accepted pictures pass through a queue to a worker
 * thread, then to the decoder and the window, so tests wait on the window, the decoder or the log
 * before they count anything the worker does. Many decisions show only in the log, which is why
 * exact lines and their counts are checked. A second fixture adds a sending negotiator and carries
 * messages both ways, to test pictures decoded before a commit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Network/Packet/PacketHeader.h"
#include "Protocol/Wire/CursorMessages.h"
#include "Protocol/Negotiation/VideoNegotiationJson.h"
#include "ReceiverTestPictures.h"
#include "ShareScreenEngineFixture.h"
#include "ShareScreen/Render/TestPng.h"
#include "ShareScreen/Codec/CapabilityRecord.h"

namespace ShareScreen::EngineTest {
namespace {

using namespace ReceiverTest;
using std::chrono::milliseconds;
// The two paths a cursor message can take. The path matters to the result: the same number can be
// taken over one and refused over the other.
constexpr auto kConnection = ShareScreenManager::Impl::CursorPath::Connection;
constexpr auto kDatagram = ShareScreenManager::Impl::CursorPath::Datagram;

// SetUp leaves the receiver stopped, so a test can script the decoder, change the window or check
// idle behaviour before it calls Start.
class ReceiverEngineTest : public testing::Test {
protected:
    void SetUp() override { test.engine->SetControlSender(control.Sender()); }

    ShareScreenManager::Impl& Impl() { return test.Impl(); }
    TestSupport::ScriptedDecoderSession& Decoder() { return *test.components->decoder; }
    TestSupport::HeadlessRenderWindow& Window() { return *test.components->window; }

    // As Start Client does: the announced size and codec, then the receiver's start.
    bool Start(std::uint32_t width = 1920, std::uint32_t height = 1080) {
        Impl().receiverWidth = width;
        Impl().receiverHeight = height;
        // The H.264 pictures of these tests pass against this value, while one marked H265 is
        // refused as a different codec.
        Impl().receiverCodec = 1;
        std::lock_guard lock(Impl().lifecycleMutex);
        return Impl().StartReceiver(width, height);
    }

    // Parses the whole recording on each call, so the count covers everything sent since the test
    // began, not since the last call.
    std::size_t CommandsOf(ScreenCommandKind kind) {
        std::size_t count = 0;
        for (const ScreenCommand& command : CommandsIn(control.Packets())) count += command.kind == kind ? 1 : 0;
        return count;
    }

    // For a receiver made by hand, without window or worker: the monitor's next pass would
    // stop it as one whose window is gone.
    void EndMonitor() {
        // The flag has to be set before the join, or the join would wait on a loop that was never
        // told to end. The joinable check also allows a monitor that was not started or has
        // already been joined.
        Impl().monitorStop = true;
        if (Impl().monitorThread.joinable()) Impl().monitorThread.join();
    }

    // Keeps the order of sending, so the last entry is the request still waiting for its answer.
    std::vector<ScreenCommand> TimeSyncRequests() {
        std::vector<ScreenCommand> requests;
        for (const ScreenCommand& command : CommandsIn(control.Packets())) {
            if (command.kind == ScreenCommandKind::TimeSyncRequest) requests.push_back(command);
        }
        return requests;
    }

    // The worker's suppressed key-frame requests are its only trace of a silent drop.
    bool WaitSuppressedRequests(std::uint64_t count) {
        // Polls for at least 5000 * 2 ms = 10 seconds before giving up. The lock is released
        // before each sleep so that the worker can raise the count in between.
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard lock(Impl().keyFrameRequestMutex);
                if (Impl().suppressedKeyFrameRequests >= count) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Counts since the last start of the receiver: a restart sets the total back to 0.
    std::uint64_t DroppedTotal() {
        std::lock_guard lock(Impl().decodeQueueMutex);
        return Impl().decodeDroppedTotal;
    }

    std::vector<std::uint32_t> WindowCursorSequences() {
        std::lock_guard lock(Window().mutex);
        std::vector<std::uint32_t> sequences;
        for (const ShareScreenCursorState& state : Window().cursorStates) sequences.push_back(state.sequence);
        return sequences;
    }

    // The fixed position is what the log lines show as 0.2500,0.5000.
    static Bytes CursorState(std::uint32_t sequence, bool visible = true) {
        ShareScreenCursorState state;
        state.sequence = sequence;
        state.x = 0.25f;
        state.y = 0.5f;
        state.visible = visible;
        return SerializeCursorState(state);
    }

    TestSupport::LogCapture log;
    EngineUnderTest test;
    PacketRecorder control;
};

TEST_F(ReceiverEngineTest, StartAtZeroSizeOpensThePrimarySizeAndStartsOnce) {
    test.components->primarySize = {2560, 1440};
    ASSERT_TRUE(Start(0, 0));
    EXPECT_EQ(log.Count("StartReceiver opening render window resolution=2560x1440"), 1u);
    ASSERT_TRUE(Start(0, 0));  // running: no second window, worker or heartbeat
    // Leaves out the size, so a second window of any resolution would raise this count.
    EXPECT_EQ(log.Count("StartReceiver opening render window"), 1u);
    // The byte limit is 32 MiB: 32 * 1024 * 1024 = 33554432.
    EXPECT_EQ(log.Count("decode worker started policy=bounded-keyframe-aware capacity=4 keyFrameCapacity=32 "
                        "keyFrameGraceMs=500 maxQueuedBytes=33554432"),
              1u);
    EXPECT_EQ(log.Count("StartReceiver started decodeQueue=bounded-keyframe-aware capacity=4"), 1u);
    EXPECT_TRUE(test.components->keepAwake->Active());
    // Taken as the last step: the lock ends with the test body, before the fixture tears down the
    // engine that uses this window.
    std::lock_guard lock(Window().mutex);
    EXPECT_EQ(Window().statusTexts.back(), L"Waiting for video...");
}

TEST_F(ReceiverEngineTest, WindowThatDoesNotOpenFailsTheStart) {
    Window().startResult = false;
    EXPECT_FALSE(Start());
    EXPECT_EQ(log.Count("StartReceiver failed: render window did not open"), 1u);
    // A failed start must leave the receiver marked as stopped, or later pictures would be taken
    // for a window that is not there.
    EXPECT_FALSE(Impl().receiving.load());
}

TEST_F(ReceiverEngineTest, TcpKeyFrameTakesTheSizeOfItsParameterSets) {
    ASSERT_TRUE(Start());
    // H.264 codes whole macroblocks, so 1080 rows are coded as 68 * 16 = 1088. The header carries
    // the coded height, the parameter sets crop it to 1080, and the decoder must be given the
    // cropped one.
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 0, 1920, 1088, true));
    ASSERT_TRUE(Window().WaitPictures(1));
    EXPECT_EQ(log.Count("TCP I-frame SPS size overrides frame header header=1920x1088 sps=1920x1080"), 1u);
    const std::vector<TestSupport::DecodeCall> calls = Decoder().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].width, 1920u);
    EXPECT_EQ(calls[0].height, 1080u);
    // A picture over TCP leaves 2 here; the RTP test below finds 1.
    EXPECT_EQ(Impl().receiverMediaTransport.load(), 2u);
}

TEST_F(ReceiverEngineTest, TcpPictureOfANewSizeWaitsForAKeyFrameOfThatSize) {
    ASSERT_TRUE(Start());
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 0, 1920, 1080, true));
    ASSERT_TRUE(Window().WaitPictures(1));

    // Without parameter sets of the new size this picture cannot be decoded, so it is refused and
    // a key frame is requested. The expected size stays 1920x1080 until that key frame comes.
    Impl().HandleTcpVideoFrame(TcpPicture(H264NonKeyFrame(), 1, 1280, 720, false));
    EXPECT_EQ(log.Count("TCP media frame ignored: resolution=1280x720 expected=1920x1080 keyFrame=NO count=1"), 1u);
    EXPECT_EQ(log.Count("RequestKeyFrame dispatch reason=unexpected-frame-size suppressedSinceLast=0"), 1u);
    EXPECT_EQ(CommandsOf(ScreenCommandKind::RequestKeyFrame), 1u);

    // The first two numbers are macroblock counts less one: (79 + 1) * 16 = 1280 and (44 + 1) * 16
    // = 720.
    const SpsShape hd{79, 44, 0, 40};
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(hd), 2, 1280, 720, true));
    ASSERT_TRUE(Window().WaitPictures(2));
    EXPECT_EQ(log.Count("receiver TCP I-frame size applied previous=1920x1080 actual=1280x720 waitingForKeyFrame=YES"),
              1u);
    EXPECT_EQ(log.Count("reason=\"resolution changed from 1920x1080 to 1280x720\""), 1u);
    EXPECT_EQ(Impl().receiverWidth.load(), 1280u);
    const std::vector<TestSupport::DecodeCall> calls = Decoder().Calls();
    // Two calls for three pictures: the refused one never reached the decoder.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].width, 1280u);
    EXPECT_EQ(calls[1].height, 720u);
}

TEST_F(ReceiverEngineTest, TcpPicturesThatCannotBeTakenAreLogged) {
    ASSERT_TRUE(Start());
    Impl().HandleTcpVideoFrame({1, 2, 3});
    EXPECT_EQ(log.Count("TCP media frame ignored: malformed payload bytes=3"), 1u);
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 0, 1920, 1080, true, ShareScreenCodec::H265));
    EXPECT_EQ(log.Count("TCP video ignored: codec differs from StartClient"), 1u);
    Impl().receiverRtpRequired = true;
    // Both pictures are refused, but the line is expected only once.
    for (int i = 0; i < 2; ++i) Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 1, 1920, 1080, true));
    EXPECT_EQ(log.Count("TCP video ignored: negotiated transport is RTP V2"), 1u);
    EXPECT_TRUE(Decoder().Calls().empty());
}

// A filler unit pads a key frame to exactly `size` bytes.
Bytes KeyFrameOfSize(std::size_t size) {
    Bytes picture = H264KeyFrame();
    const std::size_t fillerRbsp = size - picture.size() - 5;
    Bytes rbsp(fillerRbsp - 1, 0xFF);
    rbsp.push_back(0x80);
    const Bytes filler = TestSupport::annexB({TestSupport::h264Nal(12, rbsp)});
    picture.insert(picture.end(), filler.begin(), filler.end());
    return picture;
}

TEST_F(ReceiverEngineTest, RtpAccessUnitsAboveSixteenMebibytesAreDroppedSilently) {
    ASSERT_TRUE(Start());
    // The limit is 16 * 1024 * 1024 = 16777216 bytes and is itself allowed; this unit is one byte
    // over.
    const Bytes tooLarge = KeyFrameOfSize(16'777'217);
    ASSERT_EQ(tooLarge.size(), 16'777'217u);
    Impl().OnRtpVideoFrame(ShareScreenCodec::H264, tooLarge);
    EXPECT_EQ(log.Count("RTP video classification"), 0u);
    // A dropped unit uses up no sequence number, so numbering starts with the first unit that is
    // taken.
    EXPECT_EQ(Impl().rtpAccessUnitSequence.load(), 0u);

    const Bytes largest = KeyFrameOfSize(16'777'216);
    Impl().OnRtpVideoFrame(ShareScreenCodec::H264, largest);
    ASSERT_TRUE(Window().WaitPictures(1));
    EXPECT_EQ(log.Count("[Receive][UDP] RTP video classification codec=H264 keyFrame=YES bytes=16777216"), 1u);
    const std::vector<TestSupport::DecodeCall> calls = Decoder().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].accessUnit.size(), 16'777'216u);
    EXPECT_EQ(Impl().receiverMediaTransport.load(), 1u);
    EXPECT_EQ(Impl().lastKeyFrameBytes.load(), 16'777'216u);
}

TEST_F(ReceiverEngineTest, RtpKeyFrameOfAnotherSizeReplacesTheAnnouncedSize) {
    ASSERT_TRUE(Start(1280, 720));
    // The made key frame is 1920x1080 by its parameter sets, which win over the 1280x720 set at
    // the start.
    Impl().OnRtpVideoFrame(ShareScreenCodec::H264, H264KeyFrame());
    ASSERT_TRUE(Window().WaitPictures(1));
    EXPECT_EQ(log.Count("receiver I-frame SPS size applied announced=1280x720 actual=1920x1080 waitingForKeyFrame=YES"),
              1u);
    EXPECT_EQ(Decoder().Calls()[0].height, 1080u);
}

TEST_F(ReceiverEngineTest, OverflowWhileTheDecoderIsBusyDropsUntilTheNextKeyFrame) {
    ASSERT_TRUE(Start());
    // With the decoder held, the worker is stuck on the key frame and takes nothing more from the
    // queue. WaitHeld makes sure the key frame has left the queue, so that only the pictures after
    // it count towards the capacity of 4.
    Decoder().Hold();
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 0, 1920, 1080, true));
    ASSERT_TRUE(Decoder().WaitHeld());
    // The worker's start line gives the grace as 500 ms, so 600 ms is enough to end it.
    test.clock->Advance(milliseconds(600));  // past the key frame's grace
    for (std::uint32_t sequence = 1; sequence <= 6; ++sequence) {
        Impl().HandleTcpVideoFrame(TcpPicture(H264NonKeyFrame(static_cast<std::uint8_t>(sequence)), sequence, 1920,
                                              1080, false));
    }
    // The fifth found four waiting: all five are gone, and the sixth too.
    EXPECT_EQ(DroppedTotal(), 6u);
    EXPECT_EQ(log.Count("RequestKeyFrame dispatch reason=decode-queue-wait-keyframe"), 1u);
    // Only a key frame ends the wait. It is queued before the release, so the decoder sees exactly
    // two pictures, numbers 0 and 7.
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 7, 1920, 1080, true));
    Decoder().Release();
    ASSERT_TRUE(Window().WaitPictures(2));
    ASSERT_TRUE(Decoder().WaitCalls(2));
    EXPECT_EQ(Decoder().Calls().size(), 2u);
    // Comparing the bytes shows that the second call was the key frame and not a leftover from
    // before the overflow.
    EXPECT_EQ(Decoder().Calls()[1].accessUnit, H264KeyFrame());
}

TEST_F(ReceiverEngineTest, RestartAfterStopHasANewWorkerAndAnEmptyQueue) {
    ASSERT_TRUE(Start());
    // A fresh receiver waits for a key frame, so this picture is dropped inside the call itself
    // and the total can be read without waiting.
    Impl().HandleTcpVideoFrame(TcpPicture(H264NonKeyFrame(), 0, 1920, 1080, false));
    EXPECT_EQ(DroppedTotal(), 1u);
    EXPECT_EQ(log.Count("decode queue dropped frame incomingSequence=0 droppedIncoming=YES droppedStaleFrames=0 "
                        "waitingForKeyFrame=YES queueDepth=0 totalDropped=1"),
              1u);
    Impl().StopReceiver(false);
    EXPECT_EQ(log.Count("decode worker stopped"), 1u);
    EXPECT_EQ(log.Count("decode worker thread stopped"), 1u);
    ASSERT_TRUE(Start());
    EXPECT_TRUE(log.WaitFor("decode worker thread started", 2));
    EXPECT_EQ(DroppedTotal(), 0u);
    {
        std::lock_guard lock(Impl().decodeQueueMutex);
        EXPECT_TRUE(Impl().decodeQueue.empty());
        // The new run waits for a key frame again: pictures that refer to ones from before the
        // stop could not be decoded.
        EXPECT_TRUE(Impl().admissionPolicy.waitingForKeyFrame);
    }
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 1, 1920, 1080, true));
    EXPECT_TRUE(Window().WaitPictures(1));
}

TEST_F(ReceiverEngineTest, IdleStopTouchesNoHeartbeatTransportOrServiceState) {
    int serviceCalls = 0;
    test.engine->SetServiceStateHandler([&](bool) { ++serviceCalls; });
    // Being armed lets the cursor state be cached without a running receiver, which gives the stop
    // below something to clear.
    Impl().incomingStreamArmed = true;
    Impl().HandleCursorPayload(CursorState(9), kConnection);
    Impl().StopReceiver(false);
    EXPECT_EQ(log.Count("StopReceiver enter receiving=NO"), 1u);
    EXPECT_EQ(log.Count("StopReceiver completed wasReceiving=NO"), 1u);
    EXPECT_EQ(serviceCalls, 0);
    EXPECT_TRUE(test.components->keepAwake->History().empty());
    EXPECT_EQ(test.sessions.Requests(), 0u);
    EXPECT_EQ(log.Count("decode worker stopped"), 0u);
    {
        std::lock_guard lock(Impl().heartbeatMutex);
        EXPECT_FALSE(Impl().heartbeat.active);
    }
    // The stop forgets the 9 as well as the cached state; a mark left behind would be held against
    // the next share's numbering.
    EXPECT_EQ(Impl().cursorSequenceMarks.Load().connection, 0u);
    std::lock_guard lock(Impl().cursorMutex);
    EXPECT_FALSE(Impl().hasCursorState);
}

TEST_F(ReceiverEngineTest, CursorStatesPassBySignedDifference) {
    ASSERT_TRUE(Start());
    // Differences are taken modulo 2^32 and read as signed: from 4294967280 to 2 is +18 and passes
    // across the wrap, 2 to 7 is +5, 7 to 5 is -2 and is refused, and the second 7 has a
    // difference of 0 and is refused too.
    for (std::uint32_t sequence : {4'294'967'280u, 2u, 7u, 5u, 7u}) {
        Impl().HandleCursorPayload(CursorState(sequence), kConnection);
    }
    EXPECT_EQ(WindowCursorSequences(), (std::vector<std::uint32_t>{4'294'967'280u, 2u, 7u}));
    EXPECT_EQ(log.Count("cursor state received sequence=4294967280 visible=YES position=0.2500,0.5000 cached=NO"), 1u);
    // Moves of a cursor whose visibility stays are not logged.
    EXPECT_EQ(log.Count("cursor state received"), 1u);
    Impl().HandleCursorPayload({1, 2, 3}, kConnection);
    EXPECT_EQ(log.Count("cursor payload ignored: invalid bytes=3"), 1u);
}

// A share's peer sends as many cursor messages and pictures as it likes: the lines each one can
// cause come to the first 20 of each kind, then one a minute.
TEST_F(ReceiverEngineTest, LinesThatEachPacketOfAShareCausesComeToTheFirstOfEachKind) {
    constexpr std::size_t kFlood = 100;
    constexpr std::size_t kFirstOfAKind = 20;
    ASSERT_TRUE(Start());
    for (std::uint32_t sequence = 1; sequence <= kFlood; ++sequence) {
        // Visibility flips with each number because a state whose visibility stays the same would
        // not be logged at all.
        Impl().HandleCursorPayload(CursorState(sequence, sequence % 2 == 0), kConnection);
        Impl().HandleCursorPayload({1, 2, 3}, kConnection);
        Impl().HandleTcpVideoFrame({1, 2, 3});
        // A wrong size and the right one in turn: each wrong one is the first of its run.
        Impl().HandleTcpVideoFrame(TcpPicture(H264NonKeyFrame(), sequence, 1280, 720, false));
        Impl().HandleTcpVideoFrame(TcpPicture(H264NonKeyFrame(), sequence, 1920, 1080, false));
    }
    // Each kind had 100 chances to log, five times what may come through.
    for (const char* kind : {"cursor state received", "cursor payload ignored: invalid",
                             "TCP media frame ignored: malformed payload", "TCP media frame ignored: resolution="}) {
        EXPECT_EQ(log.Count(kind), kFirstOfAKind) << kind;
    }
}

// A forged number far ahead, or a datagram starting the numbering over, moves no mark, and a
// datagram never moves the connection's: the sender's own next messages are still taken, over
// its connection and its datagrams, each message once.
TEST_F(ReceiverEngineTest, ACursorNumberMovesTheMarkOnlyWithinTheWindowAheadOfIt) {
    ASSERT_TRUE(Start());
    // The steps build on each other: each is judged by the marks the earlier ones left, so their
    // order cannot change. The window reaches 1000 past the mark: after 302, the number 1302 is
    // taken and 1303 is not.
    const struct {
        std::uint32_t sequence;
        ShareScreenManager::Impl::CursorPath path;
        // Whether the window is to show the state. A refused number may still move a mark.
        bool taken;
    } steps[] = {
        {300, kConnection, true},
        {300 + (1u << 30), kDatagram, false},
        {300 + (1u << 30), kConnection, false},
        {301, kDatagram, true},
        {302, kConnection, true},
        {301 - 2, kDatagram, false},        // behind
        {302 + 1001, kDatagram, false},     // just past the window
        {302 + 1000, kDatagram, true},      // its far end, after lost datagrams
        {1, kDatagram, false},              // a datagram never starts the numbering over
        {1303, kConnection, false},         // the datagram moved no connection mark: past its window
        {303, kConnection, false},          // a datagram brought a newer one
        {304, kConnection, true},
        {1, kConnection, true},             // the sender's capture started over
        {1, kDatagram, false},              // the same message over the second path
        {2, kDatagram, true},
        {2, kConnection, false},            // and the other way round
        {0xFFFF'FFFEu, kConnection, false},  // 4 behind, across the wrap
    };
    std::vector<std::uint32_t> expected;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.sequence);
        Impl().HandleCursorPayload(CursorState(step.sequence), step.path);
        if (step.taken) expected.push_back(step.sequence);
        // Compares the whole list after each step, so a number that was wrongly shown is reported
        // at the step that let it in.
        EXPECT_EQ(WindowCursorSequences(), expected);
    }
    // The 2 was shown when it came by datagram and refused over the connection, yet it still moved
    // the connection's mark from 1 to 2.
    EXPECT_EQ(Impl().cursorSequenceMarks.Load().connection, 2u);

    // Image revisions follow the same mark rules.
    for (std::uint32_t revision : {5u, 5u + (1u << 30), 6u}) {
        Impl().HandleCursorPayload(SerializeCursorImage(Testing::HalfTransparentCursor(revision, 8, 8.0f)),
                                   kConnection);
    }
    std::lock_guard lock(Window().mutex);
    ASSERT_EQ(Window().cursorImages.size(), 2u);
    EXPECT_EQ(Window().cursorImages[1].revision, 6u);
}

TEST_F(ReceiverEngineTest, CursorNumberingRestartsWithOneAndOneIsTakenOnce) {
    ASSERT_TRUE(Start());
    std::vector<std::uint32_t> expected;
    for (std::uint32_t sequence = 1; sequence <= 300; ++sequence) {
        Impl().HandleCursorPayload(CursorState(sequence), kConnection);
        expected.push_back(sequence);
    }
    // The sender's capture restarted: 1 (twice, over two paths), 2, 3.
    for (std::uint32_t sequence : {1u, 1u, 2u, 3u}) {
        Impl().HandleCursorPayload(CursorState(sequence), kConnection);
    }
    expected.insert(expected.end(), {1u, 2u, 3u});
    EXPECT_EQ(WindowCursorSequences(), expected);

    // The same with images: 4 is shown, the first 1 restarts the numbering, its repeat is refused
    // and 2 follows, which makes three images.
    for (std::uint32_t revision : {4u, 1u, 1u, 2u}) {
        Impl().HandleCursorPayload(SerializeCursorImage(Testing::HalfTransparentCursor(revision, 8, 8.0f)),
                                   kConnection);
    }
    std::lock_guard lock(Window().mutex);
    ASSERT_EQ(Window().cursorImages.size(), 3u);
    EXPECT_EQ(Window().cursorImages[1].revision, 1u);
    EXPECT_EQ(Window().cursorImages[2].revision, 2u);
}

TEST_F(ReceiverEngineTest, CursorCachedWhileArmedIsShownAtStart) {
    Impl().HandleCursorPayload(CursorState(1), kConnection);  // neither armed nor receiving: dropped
    EXPECT_EQ(log.Count("cursor state received"), 0u);
    test.engine->ArmReceiver();
    Impl().HandleCursorPayload(SerializeCursorImage(Testing::HalfTransparentCursor(1, 16, 16.0f)),
                               kConnection);
    Impl().HandleCursorPayload(CursorState(2, false), kConnection);
    // The text stops before the byte count, so the size of the encoded PNG is not fixed by this
    // test.
    EXPECT_EQ(log.Count("cursor image received revision=1 points=16.0x16.0 pixels=16x16 pngBytes="), 1u);
    EXPECT_EQ(log.Count("cursor state received sequence=2 visible=NO position=0.2500,0.5000 cached=YES"), 1u);
    {
        std::lock_guard lock(Window().mutex);
        EXPECT_TRUE(Window().cursorImages.empty());
        EXPECT_TRUE(Window().cursorStates.empty());
    }
    ASSERT_TRUE(Start());
    // Start uses up the armed flag and hands the cached image and state to the window before it
    // returns, so no wait is needed here.
    EXPECT_FALSE(Impl().incomingStreamArmed.load());
    std::lock_guard lock(Window().mutex);
    ASSERT_EQ(Window().cursorImages.size(), 1u);
    EXPECT_EQ(Window().cursorImages[0].revision, 1u);
    ASSERT_EQ(Window().cursorStates.size(), 1u);
    EXPECT_FALSE(Window().cursorStates[0].visible);
}

TEST_F(ReceiverEngineTest, DecodeErrorDropsNonKeyPicturesUntilARecoveryKeyFrame) {
    ASSERT_TRUE(Start());
    // One entry for each decoder call: the first gives a picture and the second fails. The
    // recovery key frame is the third call, past the end of the script, and gives a picture again.
    Decoder().ScriptResults({{}, {DecodeOutcome::Failed, "H264 decoder error 0x8000FFFF"}});
    const auto feed = [&](std::uint32_t sequence, bool key) {
        Impl().HandleTcpVideoFrame(TcpPicture(key ? H264KeyFrame() : H264NonKeyFrame(static_cast<std::uint8_t>(sequence)),
                                              sequence, 1920, 1080, key));
    };
    // Each step waits for the worker: a key frame empties the queue of what waits before it.
    feed(0, true);
    ASSERT_TRUE(Window().WaitPictures(1));
    feed(1, false);
    ASSERT_TRUE(log.WaitFor("H264 decoder recovery pending after decode error"));
    feed(2, false);
    ASSERT_TRUE(log.WaitFor("frame dropped: waiting for decoder recovery keyframe sequence=2 droppedSinceError=1"));
    feed(3, false);
    // The drop of picture 3 writes no line, so the test watches the request count instead:
    // pictures 2 and 3 each asked for a key frame within a second of the request made for the
    // error.
    ASSERT_TRUE(WaitSuppressedRequests(2));
    // Moves a full second on, so that the request made for picture 4 goes out and reports the two
    // that were held back.
    test.clock->Advance(milliseconds(1000));
    feed(4, false);
    ASSERT_TRUE(log.WaitFor("RequestKeyFrame dispatch reason=waiting-for-recovery-keyframe suppressedSinceLast=2"));
    feed(5, true);
    ASSERT_TRUE(Window().WaitPictures(2));
    ASSERT_TRUE(Decoder().WaitCalls(3));
    EXPECT_EQ(Decoder().Calls().size(), 3u);  // key, the failed one, the recovery key frame
    EXPECT_EQ(log.Count("frame decode failed count=1 codec=H264 sequence=1 keyFrame=NO"), 1u);
    EXPECT_EQ(log.Count("H264 decoder recovery pending after decode error sequence=1 keyFrame=NO "
                        "nextReset=next-keyframe error=\"H264 decoder error 0x8000FFFF\""),
              1u);
    EXPECT_EQ(log.Count("frame dropped: waiting for decoder recovery keyframe sequence=2 droppedSinceError=1"), 1u);
    EXPECT_EQ(log.Count("frame dropped: waiting for decoder recovery keyframe"), 1u);
    // One request a second: the first drops' requests fall within the error's second.
    EXPECT_EQ(log.Count("RequestKeyFrame dispatch reason=decoder-recovery suppressedSinceLast=0"), 1u);
    // Two requests in all: one at the error itself and one for picture 4.
    EXPECT_EQ(log.Count("RequestKeyFrame dispatch reason="), 2u);
    EXPECT_EQ(log.Count("H264 decoder reset before decode sequence=5 keyFrame=YES reason=\"decode error recovery\""),
              1u);
    EXPECT_FALSE(Impl().h264Recovery.recoveryPending);
    // The count of failures goes back to 0 once the recovery key frame is decoded.
    EXPECT_EQ(Impl().decodeFailureCount.load(), 0u);
    std::lock_guard lock(Window().mutex);
    EXPECT_EQ(Window().statusTexts.back(), L"Waiting for compatible H.264 video...");
}

TEST_F(ReceiverEngineTest, WaitingTextCountsAFailureWithoutRecovery) {
    ASSERT_TRUE(Start());
    // Needing more input is counted and logged as a failed decode, but the decoder's state is
    // still good: there is no reset, no key frame request, and the next non-key picture is decoded
    // as usual.
    Decoder().ScriptResults({{DecodeOutcome::NoOutputYet, "H264 decoder needs more input"}});
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 0, 1920, 1080, true));
    Impl().HandleTcpVideoFrame(TcpPicture(H264NonKeyFrame(), 1, 1920, 1080, false));
    ASSERT_TRUE(Window().WaitPictures(1));
    EXPECT_EQ(log.Count("frame decode failed count=1 codec=H264 sequence=0 keyFrame=YES"), 1u);
    EXPECT_EQ(log.Count("recovery pending"), 0u);
    EXPECT_EQ(log.Count("RequestKeyFrame dispatch reason="), 0u);
    // Both pictures reached the decoder although the window got only one.
    EXPECT_EQ(Decoder().Calls().size(), 2u);
}

TEST_F(ReceiverEngineTest, OneChangedParameterSetByteResetsTheDecoder) {
    ASSERT_TRUE(Start());
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 0, 1920, 1080, true));
    ASSERT_TRUE(Window().WaitPictures(1));
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 1, 1920, 1080, true));
    ASSERT_TRUE(Window().WaitPictures(2));
    EXPECT_EQ(log.Count("H264 decoder reset before decode"), 0u);
    EXPECT_EQ(log.Count("H264 decoder SPS/PPS tracked bytes="), 1u);
    // Taken as a baseline, because the check below is on how many stops the changed parameter sets
    // add, not on the total.
    const int stops = Decoder().stops;
    // Keeps the size and changes only the level, so the reset cannot come from a change of
    // resolution.
    SpsShape level41;
    level41.levelIdc = 41;
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(level41), 2, 1920, 1080, true));
    ASSERT_TRUE(Window().WaitPictures(3));
    EXPECT_EQ(log.Count("H264 decoder reset before decode sequence=2 keyFrame=YES reason=\"SPS/PPS changed\""), 1u);
    std::lock_guard lock(Decoder().mutex);
    EXPECT_EQ(Decoder().stops, stops + 1);
}

TEST_F(ReceiverEngineTest, FormatMismatchQueuesAGracefulStop) {
    ASSERT_TRUE(Start());
    Decoder().ScriptResults({{DecodeOutcome::FormatChanged, "Bitstream differs from negotiated format"}});
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 0, 1920, 1080, true));
    // The worker only queues the stop with its reason. This outcome is kept apart from decode
    // errors, so no failure is logged and no recovery begins.
    ASSERT_TRUE(log.WaitFor("receiver stop queued reason=\"video format changed within negotiated epoch\""));
    std::lock_guard lock(Impl().receiverStopMutex);
    EXPECT_EQ(Impl().queuedReceiverStopReason, "video format changed within negotiated epoch");
    EXPECT_EQ(log.Count("frame decode failed"), 0u);
}

TEST_F(ReceiverEngineTest, PictureDecodedAfterTheWindowClosedStopsTheReceiver) {
    ASSERT_TRUE(Start());
    // The window closes while the receiver still runs, so the picture is decoded and only then
    // finds no window to go to.
    Window().CloseByUser();
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 3, 1920, 1080, true));
    ASSERT_TRUE(log.WaitFor("decoded frame dropped: render window is closed sequence=3; stopping receiver"));
    EXPECT_TRUE(Impl().receiverWindowClosed.load());

    // Stopped otherwise first (a heartbeat failure stops the window, then the receiver), the
    // mark goes with the receiver: the next share's negotiation runs on at the next pass.
    EndMonitor();
    Impl().StopReceiver(false);
    Impl().negotiator->ArmAsReceiver(ShareScreenConfig{}, 5);
    // Had the mark of the closed window outlived StopReceiver, this pass would stop the receiver
    // and end the negotiation just armed.
    Impl().MonitorPass();
    EXPECT_EQ(log.Count("receiver graceful stop"), 0u);
    EXPECT_TRUE(Impl().negotiator->IsActive());
}

TEST_F(ReceiverEngineTest, PresentedPictureCarriesItsVideoInformation) {
    // The flag tells which transport the adapter belongs to: the name set with true shows on the
    // TCP picture, the one set with false on the RTP picture.
    test.engine->SetNetworkAdapterKind(L"Ethernet", false);
    test.engine->SetNetworkAdapterKind(L"Wi-Fi", true);
    ASSERT_TRUE(Start());
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 0, 1920, 1080, true));
    ASSERT_TRUE(Window().WaitPictures(1));
    // Follows the TCP key frame in the same decoder, so the transport can change from picture to
    // picture without a new key frame.
    Impl().OnRtpVideoFrame(ShareScreenCodec::H264, H264NonKeyFrame());
    ASSERT_TRUE(Window().WaitPictures(2));
    std::lock_guard lock(Window().mutex);
    ASSERT_EQ(Window().videoInfos.size(), 2u);
    const TestSupport::VideoInfoCall& tcp = Window().videoInfos[0];
    EXPECT_EQ(tcp.codec, 1);
    EXPECT_EQ(tcp.chroma, "420");
    EXPECT_EQ(tcp.protocol, L"TCP");
    EXPECT_EQ(tcp.network, L"Wi-Fi");
    EXPECT_EQ(tcp.keyFrameBytes, H264KeyFrame().size());
    EXPECT_EQ(Window().videoInfos[1].protocol, L"RTP (SRTP)");
    EXPECT_EQ(Window().videoInfos[1].network, L"Ethernet");
    EXPECT_FALSE(Window().pictures[0].gpu);
    // In 4:2:0 the two chroma planes together add half the luma size: 1920 * 1080 * 3 / 2 =
    // 3110400 bytes.
    EXPECT_EQ(Window().pictures[0].bytes.size(), 1920u * 1080u * 3u / 2u);
}

TEST_F(ReceiverEngineTest, TimeSyncKeepsTheSmallestRoundTripAfterFiveRequests) {
    EndMonitor();
    Impl().receiving = true;  // the sync needs no window or worker
    Impl().StartTimeSync();
    const std::vector<std::uint64_t> roundTripsMs = {8, 3, 5, 4, 9};
    for (std::size_t i = 0; i < roundTripsMs.size(); ++i) {
        // Each accepted answer sends the next request before the handler returns, so round i finds
        // i + 1 requests without waiting.
        const std::vector<ScreenCommand> requests = TimeSyncRequests();
        ASSERT_EQ(requests.size(), i + 1);
        const ScreenCommand& request = requests.back();
        const std::uint64_t rttUs = roundTripsMs[i] * 1000;
        test.clock->Advance(milliseconds(roundTripsMs[i]));
        // The sender's clock runs ahead by 1,000,000 us plus an amount that names the sample.
        const std::uint64_t senderTime = request.originTimeUs + 1'000'000 + 100 * i + rttUs / 2;
        Impl().HandleTimeSyncResponse(MakeTimeSyncCommand(ScreenCommandKind::TimeSyncResponse, request.requestId,
                                                          request.originTimeUs, senderTime, senderTime));
    }
    // The fifth answer completes the sync and sends no sixth request.
    EXPECT_EQ(TimeSyncRequests().size(), 5u);
    EXPECT_TRUE(Impl().clockOffsetValid.load());
    // The 3 ms sample is at index 1. The sender's time is the origin + 1000000 + 100 + 1500, and
    // the midpoint of the round trip is the origin + 1500, which leaves 1000100. A later or
    // averaged sample would give another value.
    EXPECT_EQ(Impl().senderMinusReceiverUs.load(), 1'000'100);
    EXPECT_EQ(log.Count("time synchronization completed bestRttUs=3000 senderMinusReceiverUs=1000100"), 1u);
}

TEST_F(ReceiverEngineTest, TimeSyncIgnoresMismatchesAndStallsOnASlowAnswer) {
    EndMonitor();
    Impl().receiving = true;
    // The largest value, so that the next request has to wrap. Its id is 1 and not 0, as the check
    // below shows.
    Impl().timeSyncSequence = 0xFFFFFFFFu;
    Impl().StartTimeSync();
    std::vector<ScreenCommand> requests = TimeSyncRequests();
    ASSERT_EQ(requests.size(), 1u);
    const ScreenCommand request = requests[0];
    EXPECT_EQ(request.requestId, 1u);
    const std::uint64_t t = request.originTimeUs + 10;
    // Right id, other origin: ignored.
    Impl().HandleTimeSyncResponse(
        MakeTimeSyncCommand(ScreenCommandKind::TimeSyncResponse, request.requestId, request.originTimeUs + 1, t, t));
    // An accepted answer would have sent a second request at once, so an unchanged count shows
    // that this one was ignored.
    EXPECT_EQ(TimeSyncRequests().size(), 1u);
    // 5,001 ms on the wire of which the sender held 999 us: a round trip of 5,000,001 us.
    test.clock->Advance(milliseconds(5001));
    // Only the 999 us between the sender's two times enters the round trip: 5001000 - 999 =
    // 5000001, one over the limit. The 2000000 shifts both times alike and does not count.
    const std::uint64_t received = request.originTimeUs + 2'000'000;
    Impl().HandleTimeSyncResponse(MakeTimeSyncCommand(ScreenCommandKind::TimeSyncResponse, request.requestId,
                                                      request.originTimeUs, received, received + 999));
    EXPECT_EQ(TimeSyncRequests().size(), 1u);
    // The slow answer gives no offset and triggers no further request, so this sync stands still
    // until StartTimeSync is called again.
    EXPECT_FALSE(Impl().clockOffsetValid.load());

    // A new sync takes 5,000,000 us, and the next request follows at once.
    Impl().StartTimeSync();
    requests = TimeSyncRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].requestId, 2u);
    // With no holding time at the sender the round trip is exactly 5000000 us, the largest that is
    // accepted.
    test.clock->Advance(milliseconds(5000));
    Impl().HandleTimeSyncResponse(MakeTimeSyncCommand(ScreenCommandKind::TimeSyncResponse, 2,
                                                      requests[1].originTimeUs, received, received));
    EXPECT_EQ(TimeSyncRequests().size(), 3u);
}

TEST_F(ReceiverEngineTest, KeyFrameRequestsAreThrottledToOneASecond) {
    EXPECT_TRUE(Impl().RequestKeyFrame("first"));
    test.clock->Advance(milliseconds(200));
    EXPECT_FALSE(Impl().RequestKeyFrame("second"));
    test.clock->Advance(milliseconds(200));
    EXPECT_FALSE(Impl().RequestKeyFrame("third"));
    test.clock->Advance(milliseconds(600));
    // Now 200 + 200 + 600 = 1000 ms after the first request. The second is measured from the last
    // request sent; if the refused ones restarted it, only 600 ms would have passed and this one
    // would fail too.
    EXPECT_TRUE(Impl().RequestKeyFrame("fourth"));
    EXPECT_EQ(log.Count("RequestKeyFrame dispatch reason=first suppressedSinceLast=0"), 1u);
    EXPECT_EQ(log.Count("RequestKeyFrame dispatch reason=fourth suppressedSinceLast=2"), 1u);
    EXPECT_EQ(log.Count("RequestKeyFrame dispatched controlTcp=YES rtcp=NO"), 2u);
    EXPECT_EQ(CommandsOf(ScreenCommandKind::RequestKeyFrame), 2u);
}

}  // namespace
}  // namespace ShareScreen::EngineTest

namespace ShareScreen::EngineTest {
namespace {

// Used in both directions: to hand the sender's messages to the engine and to pick the engine's
// own out of the control recording.
constexpr auto kNegotiationPacket = static_cast<std::uint32_t>(Network::PacketType::VideoNegotiation);

// A sending peer's negotiator, its messages carried to and from the engine by Pump.
class TrialPictureTest : public ReceiverEngineTest {
protected:
    TrialPictureTest() {
        VideoNegotiatorCallbacks callbacks;
        // Messages are queued here rather than delivered, so the engine is never called from
        // inside the negotiator's callback. Pump delivers them later.
        callbacks.sendMessage = [this](const VideoNegotiationMessage& message) {
            outbox.push_back(SerializeVideoNegotiationMessage(message));
            return true;
        };
        callbacks.localCapabilities = [](VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                         std::uint32_t requestId, const ShareScreenConfig& config) {
            VideoCapabilities caps = MakeCapabilityRecord(direction, operation, config.width, config.height, 0, 0,
                                                          1.0f, requestId, true);
            // Offers H.264 with 4:2:0 as the only format, the one the made pictures use.
            caps.formats = {TestSupport::FakeEngineComponents::Format(ShareScreenCodec::H264, "420", true)};
            return caps;
        };
        callbacks.startSender = [](const ShareScreenConfig&, std::uint32_t) { return true; };
        callbacks.stopped = [](bool) {};
        callbacks.requestKeyFrame = [] {};
        callbacks.log = [](const std::string&) {};
        callbacks.failed = [] {};
        sender = std::make_unique<VideoNegotiator>(std::move(callbacks));
    }

    // The engine's answers land in the control recording and the sender's in the outbox, so each
    // half can create work for the other. The loop ends after a pass in which neither had anything
    // to deliver.
    void Pump() {
        for (bool moved = true; moved;) {
            moved = false;
            while (!outbox.empty()) {
                const Bytes bytes = std::move(outbox.front());
                outbox.erase(outbox.begin());
                test.engine->HandlePacket(kNegotiationPacket, bytes);
                moved = true;
            }
            // A copy of the recording: what the engine sends while this loop runs is picked up by
            // the next pass.
            const std::vector<SentPacket> packets = control.Packets();
            for (; delivered < packets.size(); ++delivered) {
                // Other control packets are skipped but still counted as delivered, so they are
                // not looked at again.
                if (packets[delivered].type != kNegotiationPacket) continue;
                VideoNegotiationMessage message;
                if (ParseVideoNegotiationMessage(packets[delivered].payload, message, nullptr)) {
                    sender->HandleMessage(message);
                    moved = true;
                }
            }
        }
    }

    // Looks through the recording without moving the delivery position, so a test can see a
    // message before Pump takes it to the sender.
    bool EngineSent(VideoNegotiationMessageType type) {
        for (const SentPacket& packet : control.Packets()) {
            VideoNegotiationMessage message;
            if (packet.type == kNegotiationPacket && ParseVideoNegotiationMessage(packet.payload, message, nullptr) &&
                message.type == type) {
                return true;
            }
        }
        return false;
    }

    std::vector<Bytes> outbox;
    // Kept between calls of Pump, so a recorded packet reaches the sender at most once.
    std::size_t delivered = 0;
    // Declared after the outbox its callback writes to, and so destroyed before it.
    std::unique_ptr<VideoNegotiator> sender;
};

TEST_F(TrialPictureTest, PicturesDecodedWhileProbingAreHeldAndTheLastIsShownOnceOnCommit) {
    ShareScreenConfig config;
    config.width = 1920;
    config.height = 1080;
    ASSERT_TRUE(sender->BeginAsSender(config, 7, VideoNegotiationOperation::Mirror, 0));
    // Carries the opening exchange across, so that the engine's negotiator is probing by the time
    // the pictures come.
    Pump();
    ASSERT_TRUE(Start());
    Impl().negotiator->SendProbeReady();
    Pump();
    Impl().HandleTcpVideoFrame(TcpPicture(H264KeyFrame(), 0, 1920, 1080, true));
    for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) {
        Impl().HandleTcpVideoFrame(TcpPicture(H264NonKeyFrame(static_cast<std::uint8_t>(sequence)), sequence, 1920,
                                              1080, false));
    }
    ASSERT_TRUE(Decoder().WaitCalls(4));
    // Waits up to about ten seconds. Nothing is pumped meanwhile, so VideoReady stays undelivered
    // and the commit cannot happen yet.
    for (int i = 0; i < 5000 && !EngineSent(VideoNegotiationMessageType::VideoReady); ++i) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_TRUE(EngineSent(VideoNegotiationMessageType::VideoReady));
    // VideoReady goes out before the fourth picture is handed over; once the decoder holds a
    // fifth, the fourth is in the trial cache.
    Decoder().Hold();
    Impl().HandleTcpVideoFrame(TcpPicture(H264NonKeyFrame(4), 4, 1920, 1080, false));
    ASSERT_TRUE(Decoder().WaitHeld());
    {
        std::lock_guard lock(Window().mutex);
        // Four pictures are decoded by now, but none may show before the commit.
        EXPECT_TRUE(Window().pictures.empty());
    }
    // Takes VideoReady to the sender and its answer back, which commits the negotiation.
    Pump();
    ASSERT_TRUE(Impl().negotiator->IsCommitted());
    Impl().PresentTrialPicture();
    // The first call empties the trial cache, so this one finds nothing to show; the line and the
    // picture must each appear once.
    Impl().PresentTrialPicture();
    EXPECT_EQ(log.Count("first committed receiver picture presented from decoded trial cache; no cursor activity "
                        "required"),
              1u);
    {
        std::lock_guard lock(Window().mutex);
        // Checked while the decoder still holds the fifth picture, which would otherwise reach the
        // window as a second one.
        EXPECT_EQ(Window().pictures.size(), 1u);
    }
    // Lets the worker out of the decoder before the fixture shuts the engine down.
    Decoder().Release();
}

}  // namespace
}  // namespace ShareScreen::EngineTest
