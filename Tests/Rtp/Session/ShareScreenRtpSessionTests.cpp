// Two sessions on [::1]: signalling, pictures and cursor messages, holding back until
// peer-ready, picture-loss limits, back-pressure and loss of the peer.
#include <gtest/gtest.h>

#include <latch>

#include "Protocol/Wire/CursorMessages.h"
#include "Protocol/Wire/WireMessage.h"
#include "SessionPair.h"
#include "Support/LogCapture.h"
#include "Support/Net/NetNamespace.h"

namespace Share::test {
namespace {

using Kind = Recorder::Event::Kind;

// Only sequence and x vary, so states that must be told apart need a different value in one of
// them.
Bytes CursorState(uint32_t sequence, float x) {
    ShareScreen::ShareScreenCursorState state;
    state.sequence = sequence;
    state.x = x;
    state.y = 0.25f;
    state.visible = true;
    return ShareScreen::SerializeCursorState(state);
}

// The revision goes into its own field and into the last PNG byte, so images 1 and 2 differ in
// both places. The check reports a failed serialization here and not as a puzzling mismatch later.
Bytes CursorImage(uint32_t revision) {
    ShareScreen::ShareScreenCursorImage image;
    image.revision = revision;
    image.pixelWidth = image.pixelHeight = 32;
    image.logicalWidth = image.logicalHeight = 32.0f;
    // Signature, then the start of an IHDR chunk naming the 32 x 32 size.
    image.png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                 0,    0,    0,    32,   0,    0,    0,    32,   8, 6, 0, 0,  0,   static_cast<uint8_t>(revision)};
    Bytes message = ShareScreen::SerializeCursorImage(image);
    EXPECT_FALSE(message.empty());
    return message;
}

// The search resumes behind the inserted text, so a replacement containing the search string is
// not matched again: "a" to "aa" turns "ba" into "baa" and stops. The search string must not be
// empty, as it would match everywhere and the loop would never end. Text without a match comes
// back unchanged.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class SessionCodecTest : public ::testing::TestWithParam<Codec> {};

TEST_P(SessionCodecTest, PicturesAndCursorMessagesCrossInOrder) {
    const Codec codec = GetParam();
    SessionPair pair(codec);
    ASSERT_TRUE(pair.sender.session->IsInitialized());
    ASSERT_TRUE(pair.receiver.session->IsInitialized());
    ASSERT_TRUE(pair.Connect());
    pair.MarkPeerReady();

    // Bodies run from 10 to 40000 bytes, which covers units far smaller and far larger than an
    // ordinary Ethernet packet. The second key picture shows that a random-access picture in
    // mid-stream is flagged as well.
    const std::vector<std::pair<Bytes, bool>> pictures = {
        {KeyPicture(codec, 5000, 1), true},   {DeltaPicture(codec, 1099, 2), false},
        {DeltaPicture(codec, 40000, 3), false}, {KeyPicture(codec, 200, 4), true},
        {DeltaPicture(codec, 10, 5), false}};
    uint32_t sequence = 1;
    for (const auto& [picture, key] : pictures) {
        EXPECT_TRUE(pair.sender.session->SendVideo(Framed(codec, picture, key, sequence++)));
    }
    ASSERT_TRUE(pair.receiver.log.WaitCount(Kind::Picture, pictures.size()));
    const auto received = pair.receiver.log.Events(Kind::Picture);
    // WaitCount is content with five or more, so this rejects surplus pictures and lets the loop
    // index both lists.
    ASSERT_EQ(received.size(), pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(received[i].bytes, pictures[i].first) << "picture " << i;
        EXPECT_EQ(received[i].randomAccess, pictures[i].second) << "picture " << i;
    }

    const Bytes state = CursorState(7, 0.5f);
    const Bytes image = CursorImage(3);
    // The last argument marks a message as droppable. This test has put nothing on the channel
    // yet, so the state must arrive just like the image sent without the mark.
    EXPECT_TRUE(pair.sender.session->SendWireMessage(kWireMessageMouseCursor, state, true));
    EXPECT_TRUE(pair.sender.session->SendWireMessage(kWireMessageMouseCursor, image, false));
    EXPECT_TRUE(pair.receiver.session->SendWireMessage(kWireMessageMouseCursor, state, false));
    ASSERT_TRUE(pair.receiver.log.WaitCount(Kind::Wire, 2));
    ASSERT_TRUE(pair.sender.log.WaitCount(Kind::Wire, 1));
    const auto atReceiver = pair.receiver.log.Events(Kind::Wire);
    EXPECT_EQ(atReceiver[0].type, kWireMessageMouseCursor);
    EXPECT_EQ(atReceiver[0].bytes, state);
    EXPECT_EQ(atReceiver[1].bytes, image);
    EXPECT_EQ(pair.sender.log.Events(Kind::Wire).at(0).bytes, state);

    // Wrong codec in the frame header, and a receiver that tries to send video.
    EXPECT_FALSE(pair.sender.session->SendVideo(
        Framed(codec == Codec::H264 ? Codec::H265 : Codec::H264, KeyPicture(codec, 10, 1), true)));
    EXPECT_FALSE(pair.receiver.session->SendVideo(Framed(codec, KeyPicture(codec, 10, 1), true)));
    // Forty zero bytes are no valid framed picture, so the send must report failure.
    EXPECT_FALSE(pair.sender.session->SendVideo(Bytes(40, 0)));
}

// The generator ends each test name in H264 or H265, so a failure shows its codec and one codec
// can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(BothCodecs, SessionCodecTest, ::testing::Values(Codec::H264, Codec::H265),
                         [](const auto& param) { return param.param == Codec::H264 ? "H264" : "H265"; });

// Link-local addresses mean something only together with their interface, so the test makes its
// own dummy interface in a namespace. One end uses the address reported for d0, the other the
// fe80::2 added here.
TEST(ShareScreenRtpSession, LinkLocalPairInNamespace) {
    PONDRELL_REQUIRE_NETNS();
    TestSupport::NetNamespace ns;
    ns.AddDummy("d0");
    ns.AddAddress("d0", "fe80::2/64");
    const uint32_t scope = ns.IndexOf("d0");
    // The zone is the numeric interface index: with index 2 the addresses end in "%2", as in
    // "fe80::2%2".
    const std::string zone = "%" + std::to_string(scope);
    const std::string first = ns.LinkLocalAddress("d0") + zone;
    // An IPv6 address is tentative until duplicate address detection ends and cannot normally be
    // bound before that, so the sessions are built only after this wait.
    ASSERT_TRUE(ns.WaitNoTentative());
    ns.Run([&] {
        constexpr Codec codec = Codec::H264;
        SessionPair pair(codec, first, "fe80::2" + zone, scope);
        const std::string offer = pair.sender.session->CreateOffer();
        ASSERT_FALSE(offer.empty());
        // Without the scope the peer's link-local candidate cannot be used.
        Side unscoped(Role::Receiver, codec, {}, "fe80::2" + zone, first, 0);
        EXPECT_EQ(unscoped.session->CreateAnswer(offer), "");

        // The same offer is answered a second time, now by the side that knows the scope. Connect
        // is not used because the unscoped side had to see this offer first.
        const std::string answer = pair.receiver.session->CreateAnswer(offer);
        ASSERT_FALSE(answer.empty());
        ASSERT_TRUE(pair.sender.session->ApplyAnswer(answer));
        bool receiverConnected = false;
        std::thread waiter([&] { receiverConnected = pair.receiver.session->WaitConnected(); });
        // EXPECT and not ASSERT: returning here would destroy a thread that is not yet joined,
        // which terminates the process.
        EXPECT_TRUE(pair.sender.session->WaitConnected());
        waiter.join();
        ASSERT_TRUE(receiverConnected);
        pair.MarkPeerReady();
        const Bytes key = KeyPicture(codec, 3000, 1);
        ASSERT_TRUE(pair.sender.session->SendVideo(Framed(codec, key, true)));
        ASSERT_TRUE(pair.receiver.log.WaitCount(Kind::Picture, 1));
        EXPECT_EQ(pair.receiver.log.Events(Kind::Picture).at(0).bytes, key);
    });
}

TEST(ShareScreenRtpSession, NothingFlowsBeforePeerReady) {
    SessionPair pair(Codec::H264);
    ASSERT_TRUE(pair.Connect());
    // The transport is up and only MarkPeerReady is left out, so a false result here comes from
    // the missing peer-ready mark and not from a missing connection.
    EXPECT_FALSE(pair.sender.session->SendVideo(Framed(Codec::H264, KeyPicture(Codec::H264, 10, 1), true)));
    EXPECT_FALSE(pair.sender.session->SendWireMessage(kWireMessageMouseCursor, CursorState(1, 0.5f), false));
}

TEST(ShareScreenRtpSession, ReceiverHoldsLatestKeyFrameRunAndNewestCursorUntilPeerReady) {
    constexpr Codec codec = Codec::H265;
    SessionPair pair(codec);
    ASSERT_TRUE(pair.Connect());
    // Only the sender is marked ready: it may send, while the receiver still has to hold back what
    // arrives.
    pair.sender.session->MarkPeerReady();

    const Bytes image1 = CursorImage(1), image2 = CursorImage(2);
    const Bytes state1 = CursorState(1, 0.1f), state2 = CursorState(2, 0.2f);
    // The receiver keeps one image and one state, each replaced by a newer one of its kind, so
    // image2 and state2 are what must remain.
    for (const Bytes* message : {&image1, &state1, &image2, &state2}) {
        ASSERT_TRUE(pair.sender.session->SendWireMessage(kWireMessageMouseCursor, *message, false));
    }
    // Neither a state nor an image: never held.
    ASSERT_TRUE(pair.sender.session->SendWireMessage(kWireMessageMouseCursor, Bytes{1, 2, 3}, false));
    const std::vector<std::pair<Bytes, bool>> sent = {
        {KeyPicture(codec, 3000, 1), true},  {DeltaPicture(codec, 100, 2), false},
        {KeyPicture(codec, 4000, 3), true},  {DeltaPicture(codec, 200, 4), false},
        {DeltaPicture(codec, 300, 5), false}};
    for (const auto& [picture, key] : sent) ASSERT_TRUE(pair.sender.session->SendVideo(Framed(codec, picture, key)));

    auto& receiver = *pair.receiver.session;
    // Five pictures were sent but three stay held: the second key picture, at index 2, discards
    // the run before it and leaves indices 2, 3 and 4. Pictures and cursor messages travel
    // separately, so each gets its own wait.
    ASSERT_TRUE(Eventually([&] { return ShareScreenRtpSessionTestAccess::HeldPictures(receiver) == 3; }));
    ASSERT_TRUE(Eventually([&] {
        return ShareScreenRtpSessionTestAccess::PendingCursor(receiver) == std::make_pair(image2, state2);
    }));
    // The pictures and the cursor are known to have arrived by now, so an empty log shows that
    // they were held back and not merely late.
    EXPECT_TRUE(pair.receiver.log.Events().empty());

    TestSupport::LogCapture capture;
    receiver.MarkPeerReady();
    EXPECT_EQ(capture.Count("[Pondrell Screen][RTP][Receive][UDP] startup pictures released peerReady=YES count=3 "
                            "firstKeyFrame=YES"),
              1u);
    // Sent after the release, to show that a live picture lines up behind the held ones.
    const Bytes later = DeltaPicture(codec, 50, 6);
    ASSERT_TRUE(pair.sender.session->SendVideo(Framed(codec, later, false)));
    ASSERT_TRUE(pair.receiver.log.WaitCount(Kind::Picture, 4));

    const auto events = pair.receiver.log.Events();
    // Three held pictures, the image, the state and the live picture make six, in that order. The
    // exact count also shows that the three stray bytes were never delivered.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].bytes, sent[2].first);
    EXPECT_TRUE(events[0].randomAccess);
    EXPECT_EQ(events[1].bytes, sent[3].first);
    EXPECT_EQ(events[2].bytes, sent[4].first);
    EXPECT_EQ(events[3].kind, Kind::Wire);
    EXPECT_EQ(events[3].bytes, image2);
    EXPECT_EQ(events[4].kind, Kind::Wire);
    EXPECT_EQ(events[4].bytes, state2);
    EXPECT_EQ(events[5].bytes, later);
}

TEST(ShareScreenRtpSession, SenderSkipsUntilKeyFrameWithCompleteParameterSets) {
    constexpr Codec codec = Codec::H264;
    SessionPair pair(codec);
    ASSERT_TRUE(pair.Connect());
    pair.MarkPeerReady();
    TestSupport::LogCapture capture;

    // Both incomplete pictures are sent below with the key flag set, so the sender has to look at
    // the units themselves: one lacks the PPS, the other has parameter sets but no slice.
    Bytes withoutPps;
    AppendUnit(withoutPps, {0x67}, 12, 1);
    AppendUnit(withoutPps, {0x65}, 300, 1);
    Bytes onlyParameterSets;
    AppendUnit(onlyParameterSets, {0x67}, 12, 1);
    AppendUnit(onlyParameterSets, {0x68}, 4, 1);
    const Bytes key = KeyPicture(codec, 500, 2);
    const Bytes delta = DeltaPicture(codec, 60, 3);

    // A skipped picture still returns true, so the result does not tell whether anything was sent.
    // Sequences 1 to 3 are skipped, and 4 is the first with SPS, PPS and an IDR slice.
    EXPECT_TRUE(pair.sender.session->SendVideo(Framed(codec, DeltaPicture(codec, 80, 1), false, 1)));
    EXPECT_TRUE(pair.sender.session->SendVideo(Framed(codec, withoutPps, true, 2)));
    EXPECT_TRUE(pair.sender.session->SendVideo(Framed(codec, onlyParameterSets, true, 3)));
    EXPECT_TRUE(pair.sender.session->SendVideo(Framed(codec, key, true, 4)));
    EXPECT_TRUE(pair.sender.session->SendVideo(Framed(codec, delta, false, 5)));

    ASSERT_TRUE(pair.receiver.log.WaitCount(Kind::Picture, 2));
    const auto received = pair.receiver.log.Events(Kind::Picture);
    EXPECT_EQ(received.at(0).bytes, key);
    EXPECT_EQ(received.at(1).bytes, delta);
    // Three pictures are skipped but the line is logged once; the number skipped appears in the
    // line for the first video sent.
    EXPECT_EQ(capture.Count("[Pondrell Screen][RTP][Send][UDP] startup picture skipped; waiting for random-access "
                            "picture with complete parameter sets"),
              1u);
    // The logged size leaves out the media header: key is 531 bytes, its 500-byte slice body plus
    // 31 bytes of start codes, headers and parameter sets.
    EXPECT_EQ(capture.Count("[Pondrell Screen][RTP][Send][UDP] first video sent keyFrame=YES sequence=4 bytes=" +
                            std::to_string(key.size()) + " skippedStartupPictures=3"),
              1u);
}

TEST(ShareScreenRtpSession, KeyFrameRequestsLeaveAtMostOncePer500Ms) {
    ManualClock clock;
    // Only the receiver gets the manual clock, since it is the side that sends requests and limits
    // them.
    SessionPair pair(Codec::H264, {}, clock.Function());
    ASSERT_TRUE(pair.Connect());
    pair.MarkPeerReady();
    auto& receiver = *pair.receiver.session;

    // The four requests fall at 0, 100, 499 and 500 ms, and the first and last must leave. A
    // refused request must not restart the interval: otherwise the one at 500 ms would come only 1
    // ms after the last and be refused too.
    receiver.RequestKeyFrame();
    clock.Advance(std::chrono::milliseconds(100));
    receiver.RequestKeyFrame();
    clock.Advance(std::chrono::milliseconds(399));
    receiver.RequestKeyFrame();
    clock.Advance(std::chrono::milliseconds(1));
    receiver.RequestKeyFrame();  // 500 ms after the first
    // PLIs travel in order, so the second one seen is the one sent at 500 ms.
    ASSERT_TRUE(pair.sender.log.WaitCount(Kind::KeyFrameRequest, 2));
    // A picture's trip to the receiver gives a surplus request time to show up before the count is
    // taken.
    const Bytes key = KeyPicture(Codec::H264, 10, 1);
    ASSERT_TRUE(pair.sender.session->SendVideo(Framed(Codec::H264, key, true)));
    ASSERT_TRUE(pair.receiver.log.WaitCount(Kind::Picture, 1));
    EXPECT_EQ(pair.sender.log.Count(Kind::KeyFrameRequest), 2u);
    // A sender never sends one.
    pair.sender.session->RequestKeyFrame();
}

TEST(ShareScreenRtpSession, DroppableMessageIsSkippedWhileTheChannelIsBackedUp) {
    constexpr Codec codec = Codec::H264;
    SessionPair pair(codec);
    ASSERT_TRUE(pair.Connect());
    pair.MarkPeerReady();

    // The receiver's connection thread stops in the frame callback, so nothing it is sent
    // is taken in and the sender's channel backs up.
    std::latch stopped(1);
    std::latch resume(1);
    std::atomic<bool> first{true};
    pair.receiver.onPicture = [&] {
        // exchange returns the old value, so only the first picture stops the thread and later
        // ones pass straight through.
        if (first.exchange(false)) {
            stopped.count_down();
            resume.wait();
        }
    };
    struct Resume {
        std::latch& latch;
        ~Resume() { latch.count_down(); }
    } resumeOnExit{resume};
    ASSERT_TRUE(pair.sender.session->SendVideo(Framed(codec, KeyPicture(codec, 10, 1), true)));
    // Filling may start only once the thread is known to stand in the callback; before that it
    // could still take messages in and keep the channel empty.
    stopped.wait();

    Bytes big(kWireMessageMaxPayloadSize, 0x5A);
    // Messages of the largest size, not droppable, are sent until one is refused, and accepted
    // counts those the receiver must get in the end. The limit of 64 keeps the loop finite if no
    // refusal comes.
    int accepted = 0;
    while (accepted < 64 && pair.sender.session->SendWireMessage(kWireMessageMouseCursor, big, false)) ++accepted;
    ASSERT_LT(accepted, 64) << "the channel never backed up";
    auto channel = ShareScreenRtpSessionTestAccess::Channel(*pair.sender.session);
    ASSERT_GE(channel->bufferedAmount(), 4096u);

    const Bytes dropped = CursorState(99, 0.9f);
    // A skipped droppable message still returns true, unlike the refused one that ended the loop,
    // so only the receiver's log can show that it was left out.
    EXPECT_TRUE(pair.sender.session->SendWireMessage(kWireMessageMouseCursor, dropped, true));
    resume.count_down();

    ASSERT_TRUE(pair.receiver.log.WaitCount(Kind::Wire, static_cast<std::size_t>(accepted)));
    // The buffer has to drain first, because the marker is droppable too and would be skipped in
    // the same way.
    ASSERT_TRUE(Eventually([&] { return channel->bufferedAmount() == 0; }));
    const Bytes marker = CursorState(100, 0.1f);
    ASSERT_TRUE(pair.sender.session->SendWireMessage(kWireMessageMouseCursor, marker, true));
    ASSERT_TRUE(pair.receiver.log.WaitCount(Kind::Wire, static_cast<std::size_t>(accepted) + 1));
    const auto messages = pair.receiver.log.Events(Kind::Wire);
    // The marker was sent last, so a state that had gone out after all would already be in the
    // log. One message more than accepted leaves no room for it.
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(accepted) + 1);
    EXPECT_EQ(messages.back().bytes, marker);
    for (const auto& message : messages) EXPECT_NE(message.bytes, dropped);
}

struct TrackEdit {
    const char* name;
    // Returns the offer with one property altered. A value that stands in several places is
    // changed in each: the payload type edit covers the attribute lines (":96 ") and the end of
    // the media line (" 96\r\n").
    std::function<std::string(const std::string&)> edit;
    // The mid expected in the log line, which is "other" only for the edit that renames it.
    const char* mid;
};

TEST(ShareScreenRtpSession, UnexpectedRemoteTrackIsClosedAndLogged) {
    const std::vector<TrackEdit> edits = {
        {"mid",
         [](const std::string& sdp) {
             // The mid stands in the media section and in the BUNDLE group. Both change together,
             // so the offer stays consistent and only the name is unexpected.
             return Replace(Replace(sdp, "a=mid:video", "a=mid:other"), "BUNDLE video", "BUNDLE other");
         },
         "other"},
        {"payload type", [](const std::string& sdp) { return Replace(Replace(sdp, ":96 ", ":97 "), " 96\r\n", " 97\r\n"); },
         "video"},
        {"clock rate", [](const std::string& sdp) { return Replace(sdp, "H264/90000", "H264/45000"); }, "video"},
        {"codec name", [](const std::string& sdp) { return Replace(sdp, "H264/90000", "H265/90000"); }, "video"},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        // The capture and both sides are made anew for each edit, so the one expected log line
        // belongs to this edit alone.
        TestSupport::LogCapture capture;
        Side sender(Role::Sender, Codec::H264);
        Side receiver(Role::Receiver, Codec::H264);
        const std::string offer = sender.session->CreateOffer();
        ASSERT_FALSE(offer.empty());
        const std::string edited = edit.edit(offer);
        // Replace returns its text unchanged when nothing matches, so this catches an edit that
        // missed its target and would test nothing.
        ASSERT_NE(edited, offer);
        // The answer is not looked at: the log line and the missing track are what show the
        // rejection.
        receiver.session->CreateAnswer(edited);
        EXPECT_EQ(capture.Count(std::string("[Pondrell Screen][RTP] rejected unexpected track mid=") + edit.mid), 1u);
        EXPECT_FALSE(ShareScreenRtpSessionTestAccess::HasVideoTrack(*receiver.session));
    }
}

TEST(ShareScreenRtpSession, OfferWithCandidateOnAnotherAddressIsRejected) {
    TestSupport::LogCapture capture;
    Side sender(Role::Sender, Codec::H264);
    Side receiver(Role::Receiver, Codec::H264);
    const std::string offer = sender.session->CreateOffer();
    // Makes sure the offer has the address in the spaced form searched for below; otherwise the
    // replacement would change nothing.
    ASSERT_NE(offer.find(" ::1 "), std::string::npos);
    // The receiver was built with ::1 as its remote address, so a candidate on ::2 is not on the
    // selected path.
    EXPECT_EQ(receiver.session->CreateAnswer(Replace(offer, " ::1 ", " ::2 ")), "");
    EXPECT_EQ(capture.Count("[Pondrell Screen][RTP] rejected SDP without candidate on selected network path"), 1u);
    EXPECT_FALSE(sender.session->ApplyAnswer("v=0\r\n"));
}

// Neither clock moves, so the six pictures share one clock reading. RTP packets with the same
// timestamp belong to the same picture, so the sender must still step the timestamp, as in 500,
// 501, 502, or the receiver could not tell the pictures apart.
TEST(ShareScreenRtpSession, HeldClockStillGivesSeparatePictures) {
    ManualClock senderClock;
    ManualClock receiverClock;
    constexpr Codec codec = Codec::H264;
    SessionPair pair(codec, senderClock.Function(), receiverClock.Function());
    ASSERT_TRUE(pair.Connect());
    pair.MarkPeerReady();
    std::vector<Bytes> sent = {KeyPicture(codec, 700, 1)};
    for (int i = 2; i <= 6; ++i) sent.push_back(DeltaPicture(codec, 30 + i, i));
    for (const auto& picture : sent) {
        // The loop variable refers to the vector's own element, so comparing addresses marks just
        // the first picture as the key frame.
        ASSERT_TRUE(pair.sender.session->SendVideo(Framed(codec, picture, &picture == &sent.front())));
    }
    ASSERT_TRUE(pair.receiver.log.WaitCount(Kind::Picture, sent.size()));
    const auto received = pair.receiver.log.Events(Kind::Picture);
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(received[i].bytes, sent[i]) << "picture " << i;
}

TEST(ShareScreenRtpSession, ClosingOneSideAfterPeerReadyTellsTheOther) {
    SessionPair pair(Codec::H264);
    ASSERT_TRUE(pair.Connect());
    pair.MarkPeerReady();
    pair.sender.session->Close();
    // The callback reports that the peer has gone, so it fires on the receiver and not on the side
    // that called Close itself.
    EXPECT_TRUE(pair.receiver.log.WaitCount(Kind::Closed, 1));
    EXPECT_EQ(pair.sender.log.Count(Kind::Closed), 0u);
    EXPECT_FALSE(pair.sender.session->SendVideo(Framed(Codec::H264, KeyPicture(Codec::H264, 10, 1), true)));
    pair.sender.session->Close();  // once only
}

TEST(ShareScreenRtpSession, DestroyingOneSideWhileMediaFlowsEndsCleanly) {
    constexpr Codec codec = Codec::H264;
    SessionPair pair(codec);
    ASSERT_TRUE(pair.Connect());
    pair.MarkPeerReady();
    // A key picture has to go first, as the sender skips the deltas below until one has been sent.
    ASSERT_TRUE(pair.sender.session->SendVideo(Framed(codec, KeyPicture(codec, 2000, 1), true)));
    std::atomic<bool> stop{false};
    std::thread sending([&] {
        const Bytes delta = Framed(codec, DeltaPicture(codec, 3000, 2), false);
        const Bytes state = CursorState(5, 0.5f);
        while (!stop) {
            pair.sender.session->SendVideo(delta);
            pair.sender.session->SendWireMessage(kWireMessageMouseCursor, state, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // EXPECT and not ASSERT, since leaving before the sending thread is stopped and joined would
    // terminate the process. Twenty pictures make sure that media is flowing when the receiver
    // goes.
    EXPECT_TRUE(pair.receiver.log.WaitCount(Kind::Picture, 20));
    // From the owner's thread while the receiver's threads deliver pictures, cursor
    // messages and picture-loss requests.
    pair.receiver.session->RequestKeyFrame();
    // Destroys only the session; the Side keeps its log and callbacks' targets until the pair
    // itself ends.
    pair.receiver.session.reset();
    EXPECT_TRUE(pair.sender.log.WaitCount(Kind::Closed, 1));
    // Set only after the wait for Closed, so the sender goes on sending into a peer that is
    // already gone.
    stop = true;
    sending.join();
}

TEST(ShareScreenRtpSession, FailedSetUpLeavesAnInertSession) {
    TestSupport::LogCapture capture;
    // A bad address does not make the constructor throw: the session exists but is not
    // initialized, and each call below must return its failure value. For WaitConnected that means
    // coming back although no connection can ever be made.
    ShareScreenRtpSession session(ShareScreenRtpSession::Role::Sender, Codec::H264, "not-an-address", "::1", 0, "main",
                                  "420", 8);
    EXPECT_FALSE(session.IsInitialized());
    EXPECT_EQ(capture.Matching("[Pondrell Screen][RTP] setup failed error=").size(), 1u);
    EXPECT_EQ(session.CreateOffer(), "");
    EXPECT_EQ(session.CreateAnswer("v=0\r\n"), "");
    EXPECT_FALSE(session.ApplyAnswer("v=0\r\n"));
    EXPECT_FALSE(session.WaitConnected());
    EXPECT_FALSE(session.SendVideo(Framed(Codec::H264, KeyPicture(Codec::H264, 10, 1), true)));
    EXPECT_FALSE(session.SendWireMessage(kWireMessageMouseCursor, CursorState(1, 0.5f), false));
    // These three return nothing; the check is that they come back without harm on a session that
    // was never set up.
    session.MarkPeerReady();
    session.RequestKeyFrame();
    session.Close();
}

}  // namespace
}  // namespace Share::test
