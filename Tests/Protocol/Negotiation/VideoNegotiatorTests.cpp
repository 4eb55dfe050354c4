// Two negotiators linked in memory, through every state and failure.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Protocol/Negotiation/VideoNegotiationJson.h"
#include "Protocol/Negotiation/VideoNegotiator.h"
#include "VideoNegotiationFixtures.h"

namespace ShareScreen {
namespace {

using Testing::MakeCapabilities;
using Testing::MakeFormat;
using Type = VideoNegotiationMessageType;
using Clock = VideoNegotiator::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Has to stay equal to the request id in Testing::MakeConfiguration, which one test below sends to
// a receiver under this id.
constexpr std::uint32_t kRequestId = 7;

// One side of the link: records every callback and keeps what it sent as wire bytes.
struct Side {
    // The callbacks capture this object and the clock by address, so a Side must stay where it was
    // built and the clock must outlive it.
    explicit Side(Clock::time_point& clock) {
        VideoNegotiatorCallbacks callbacks;
        callbacks.sendMessage = [this](const VideoNegotiationMessage& message) {
            // Each message goes through the real writer and reader, so a negotiator that builds a
            // message its peer could not read fails right here.
            std::vector<std::uint8_t> bytes = SerializeVideoNegotiationMessage(message);
            // A refused send leaves no trace in sent or outbox, so tests can use the size of sent
            // to tell whether something went out.
            if (bytes.empty() || !sendResult) return false;
            VideoNegotiationMessage read;
            std::string reason;
            EXPECT_TRUE(ParseVideoNegotiationMessage(bytes, read, &reason)) << reason;
            // Stores the message as read back from the bytes, so tests look at what the peer would
            // see and not at the struct handed in.
            sent.push_back(read);
            outbox.push_back(std::move(bytes));
            return true;
        };
        callbacks.localCapabilities = [this](VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                             std::uint32_t requestId, const ShareScreenConfig&) {
            // Runs while the negotiator is waiting for this callback to return, which lets a test
            // reset or replace the negotiation in the middle of an operation.
            if (onLocalCapabilities) onLocalCapabilities();
            VideoCapabilities caps = MakeCapabilities(direction, formats, requestId, operation);
            // The sender's offers in these tests run over "webrtc-rtp-v2", so both sides have to
            // advertise it.
            caps.webrtcRtpV2 = true;
            return caps;
        };
        callbacks.startSender = [this](const ShareScreenConfig& config, std::uint32_t startRequestId) {
            // Recorded before the result is known, so starts counts attempts, including those that
            // startResult turns into failures.
            starts.emplace_back(config, startRequestId);
            if (onStartSender) onStartSender();
            return startResult;
        };
        // The flag tells which role ended: true for a sender, false for a receiver.
        callbacks.stopped = [this](bool isSender) { stopped.push_back(isSender); };
        callbacks.requestKeyFrame = [this] { ++keyFrames; };
        callbacks.log = [this](const std::string& line) { logs.push_back(line); };
        callbacks.failed = [this] { ++failed; };
        negotiator = std::make_unique<VideoNegotiator>(std::move(callbacks), [&clock] { return clock; });
    }

    std::vector<Type> SentTypes() const {
        std::vector<Type> types;
        for (const auto& message : sent) types.push_back(message.type);
        return types;
    }

    std::vector<VideoFormatCapability> formats = {MakeFormat(ShareScreenCodec::H265, "444"),
                                                  MakeFormat(ShareScreenCodec::H264, "420")};
    bool sendResult = true;
    bool startResult = true;
    std::function<void()> onLocalCapabilities;
    std::function<void()> onStartSender;

    std::vector<VideoNegotiationMessage> sent;
    std::deque<std::vector<std::uint8_t>> outbox;
    std::vector<std::pair<ShareScreenConfig, std::uint32_t>> starts;
    std::vector<bool> stopped;
    int keyFrames = 0;
    int failed = 0;
    std::vector<std::string> logs;
    // Declared last so that it is destroyed first, while the vectors, counters and hooks its
    // callbacks use still exist.
    std::unique_ptr<VideoNegotiator> negotiator;
};

// Joins two sides by hand: what one sends waits in its outbox until Pump or Deliver passes it on.
// Tests can therefore stop between any two messages, leave a peer silent or change a message on
// its way.
class VideoNegotiatorTest : public testing::Test {
protected:
    // Delivers queued messages both ways until both queues are empty. `tamper` may edit a
    // message after it was read from the wire and before the peer handles it.
    void Pump() {
        // Handling a message may queue an answer in the opposite direction, so both queues are
        // checked again after each exchange. Each turn moves at most one message per direction,
        // which keeps the order of sending.
        while (!sender.outbox.empty() || !receiver.outbox.empty()) {
            Deliver(sender, receiver);
            Deliver(receiver, sender);
        }
    }

    void Deliver(Side& from, Side& to) {
        if (from.outbox.empty()) return;
        std::vector<std::uint8_t> bytes = std::move(from.outbox.front());
        // Taken off the queue before parsing, because the ASSERT below leaves only this function.
        // A message that cannot be read is thus dropped, and Pump still comes to an end.
        from.outbox.pop_front();
        VideoNegotiationMessage message;
        ASSERT_TRUE(ParseVideoNegotiationMessage(bytes, message, nullptr));
        if (tamper) tamper(message);
        to.negotiator->HandleMessage(message);
    }

    // Extend and placement are not negotiated; they are set so that a test can check that they
    // reach the sender's start unchanged. Frame rate and bitrate are left alone because the
    // negotiation supplies them.
    ShareScreenConfig ShareConfig() const {
        ShareScreenConfig config;
        config.width = 2560;
        config.height = 1440;
        config.isExtend = true;
        config.placement = 2;
        return config;
    }

    // Runs the road up to the sender's accepted offer: the sender is Probing, the receiver
    // OfferAccepted.
    void RunToAccepted(VideoNegotiationOperation operation = VideoNegotiationOperation::Extend) {
        ASSERT_TRUE(sender.negotiator->BeginAsSender(ShareConfig(), kRequestId, operation, 0));
        Pump();
        // The sender starts only after it has received the accept, so one recorded start shows
        // that the whole exchange went through.
        ASSERT_EQ(sender.starts.size(), 1u);
    }

    // ... and on to Ready on both sides (four matching frames decoded, commit not yet taken).
    void DecodeProbeFrames() {
        // Reads the size from the accepted offer so that the frames count whichever candidate was
        // chosen. SendProbeReady has to come first, as it moves the receiver to Probing. The
        // VideoReady sent after the fourth frame stays in the outbox until the test pumps again.
        const VideoStreamConfiguration selected = receiver.negotiator->SelectedConfiguration();
        receiver.negotiator->SendProbeReady();
        Pump();
        for (int i = 0; i < 4; ++i) receiver.negotiator->OnFrameDecoded(selected.width, selected.height, false);
    }

    // Stands still for the whole test. Deadlines are counted from it, and tests pass later times
    // to Poll instead of moving it. It must be declared before the two sides, which take a
    // reference to it.
    Clock::time_point clock{seconds(5000)};
    Side sender{clock};
    Side receiver{clock};
    std::function<void(VideoNegotiationMessage&)> tamper;
};

// Follows the full path: capabilities both ways, offer, accept, sender start, probe ready, four
// decoded frames, ready, commit and acknowledgement. The other tests each leave this path at one
// point.
TEST_F(VideoNegotiatorTest, BothSidesReachCommitted) {
    RunToAccepted();
    EXPECT_EQ(sender.SentTypes(), (std::vector<Type>{Type::VideoCapabilities, Type::VideoOffer}));
    EXPECT_EQ(receiver.SentTypes(), (std::vector<Type>{Type::VideoCapabilities, Type::VideoAccept}));
    EXPECT_EQ(sender.sent[0].capabilities.direction, VideoCapabilityDirection::Encode);
    EXPECT_EQ(receiver.sent[0].capabilities.direction, VideoCapabilityDirection::Decode);
    // The receiver was not armed beforehand, so it took the request id from the sender's
    // capabilities.
    EXPECT_EQ(receiver.sent[0].requestId, kRequestId);

    // The first candidate: H.265 4:4:4 at 2560 x 1440, 60 fps, over RTP V2.
    const auto& [config, startRequestId] = sender.starts[0];
    // The negotiated start is passed request id 0, although the negotiation itself runs under 7.
    EXPECT_EQ(startRequestId, 0u);
    EXPECT_EQ(config.width, 2560u);
    EXPECT_EQ(config.height, 1440u);
    EXPECT_EQ(config.fps, 60u);
    EXPECT_EQ(config.bitrate, 80000000u);
    EXPECT_EQ(config.bitrateCap, 400000000u);
    EXPECT_EQ(config.profile, "main");
    EXPECT_EQ(config.chroma, "444");
    EXPECT_EQ(config.transport, "webrtc-rtp-v2");
    EXPECT_FALSE(config.h264);
    EXPECT_TRUE(config.negotiated);
    EXPECT_TRUE(config.isExtend);  // fields the negotiation does not own are kept
    EXPECT_EQ(config.placement, 2u);

    // True only on the receiver, only between its accept and the start of the probe, and only for
    // the offered size. A true third argument does not match this H.265 offer.
    EXPECT_TRUE(receiver.negotiator->MatchesAcceptedOffer(2560, 1440, false));
    EXPECT_FALSE(receiver.negotiator->MatchesAcceptedOffer(2560, 1440, true));
    EXPECT_FALSE(receiver.negotiator->MatchesAcceptedOffer(1920, 1080, false));
    EXPECT_FALSE(sender.negotiator->MatchesAcceptedOffer(2560, 1440, false));

    receiver.negotiator->SendProbeReady();
    Pump();
    // The key frame is requested when the probe begins, so that the decoder has a frame it can
    // start from. The path to the commit adds a second request, which is checked below.
    EXPECT_EQ(sender.keyFrames, 1);
    EXPECT_FALSE(receiver.negotiator->MatchesAcceptedOffer(2560, 1440, false));  // now Probing

    // Three frames are one short, so the last message is still VideoProbeReady. The fourth counts
    // although its third argument is true: that argument plays no part in the frame count here.
    for (int i = 0; i < 3; ++i) receiver.negotiator->OnFrameDecoded(2560, 1440, false);
    EXPECT_EQ(receiver.sent.back().type, Type::VideoProbeReady);
    receiver.negotiator->OnFrameDecoded(2560, 1440, true);
    ASSERT_EQ(receiver.sent.back().type, Type::VideoReady);
    EXPECT_EQ(receiver.sent.back().decodedFrames, 4u);
    Pump();

    EXPECT_EQ(sender.SentTypes().back(), Type::VideoCommit);
    EXPECT_EQ(receiver.SentTypes().back(), Type::VideoCommitAck);
    EXPECT_TRUE(sender.negotiator->IsCommitted());
    EXPECT_TRUE(receiver.negotiator->IsCommitted());
    EXPECT_TRUE(sender.negotiator->IsSenderActive());
    EXPECT_FALSE(receiver.negotiator->IsSenderActive());
    EXPECT_EQ(sender.keyFrames, 2);
    EXPECT_EQ(sender.logs.back(), "video negotiation committed requestId=7 epoch=1");
    EXPECT_EQ(sender.negotiator->SelectedConfiguration(), receiver.negotiator->SelectedConfiguration());

    // Committed never times out.
    const std::size_t sent = sender.sent.size() + receiver.sent.size();
    sender.negotiator->Poll(clock + std::chrono::hours(24));
    receiver.negotiator->Poll(clock + std::chrono::hours(24));
    EXPECT_TRUE(sender.negotiator->IsCommitted());
    EXPECT_TRUE(receiver.negotiator->IsCommitted());
    EXPECT_EQ(sender.sent.size() + receiver.sent.size(), sent);
    EXPECT_TRUE(sender.stopped.empty() && receiver.stopped.empty());
    EXPECT_EQ(sender.failed + receiver.failed, 0);
}

TEST_F(VideoNegotiatorTest, SilentExtendPeerGetsTheLegacyStart) {
    ShareScreenConfig config = ShareConfig();
    // Both flags are set to the opposite of what the legacy start needs, so the checks further
    // down prove that the fallback overwrites them and does not merely pass the configuration
    // through.
    config.h264 = false;
    config.negotiated = true;
    ASSERT_TRUE(sender.negotiator->BeginAsSender(config, kRequestId, VideoNegotiationOperation::Extend, 9));
    // The limit is 12 s and inclusive: at 11.999 s the sender still waits, at exactly 12 s it
    // acts.
    sender.negotiator->Poll(clock + seconds(12) - milliseconds(1));
    EXPECT_TRUE(sender.negotiator->IsActive());
    EXPECT_TRUE(sender.starts.empty());

    sender.negotiator->Poll(clock + seconds(12));
    EXPECT_FALSE(sender.negotiator->IsActive());
    ASSERT_EQ(sender.starts.size(), 1u);
    EXPECT_FALSE(sender.starts[0].first.negotiated);
    EXPECT_TRUE(sender.starts[0].first.h264);
    EXPECT_EQ(sender.starts[0].first.width, 2560u);
    // The 9 passed to BeginAsSender does not turn up here; the legacy start gets 0 as well.
    EXPECT_EQ(sender.starts[0].second, 0u);
    EXPECT_EQ(sender.logs.back(), "peer did not answer SCVN; using legacy H264 negotiation");
    EXPECT_EQ(sender.failed, 0);
    // Falling back is not treated as the end of the share, so neither stopped nor failed is
    // called.
    EXPECT_TRUE(sender.stopped.empty());
    EXPECT_EQ(sender.sent.size(), 1u);

    // The same, with a sender that cannot start.
    sender.startResult = false;
    ASSERT_TRUE(sender.negotiator->BeginAsSender(config, kRequestId, VideoNegotiationOperation::Extend, 9));
    sender.negotiator->Poll(clock + seconds(12));
    EXPECT_EQ(sender.failed, 1);
}

// The fallback to a legacy start exists only for extend. A mirror negotiation with a silent peer
// ends at the same 12 s, reports the stop of the sender role and counts one failure.
TEST_F(VideoNegotiatorTest, SilentMirrorPeerTimesOut) {
    ASSERT_TRUE(sender.negotiator->BeginAsSender(ShareConfig(), kRequestId, VideoNegotiationOperation::Mirror, 0));
    sender.negotiator->Poll(clock + seconds(12));
    EXPECT_FALSE(sender.negotiator->IsActive());
    EXPECT_EQ(sender.SentTypes(), std::vector<Type>{Type::VideoCapabilities});  // no VideoAbort
    EXPECT_EQ(sender.logs.back(), "video negotiation aborted reason=negotiation_timeout requestId=7");
    EXPECT_EQ(sender.stopped, std::vector<bool>{true});
    EXPECT_EQ(sender.failed, 1);
    EXPECT_TRUE(sender.starts.empty());
}

TEST_F(VideoNegotiatorTest, BeginFailsWithoutFormatsOrWhenTheSendFails) {
    sender.formats.clear();
    EXPECT_FALSE(sender.negotiator->BeginAsSender(ShareConfig(), kRequestId, VideoNegotiationOperation::Extend, 0));
    EXPECT_FALSE(sender.negotiator->IsActive());
    EXPECT_TRUE(sender.sent.empty());

    // Formats are put back so that the second refusal can come only from the failed send. In both
    // cases the negotiator must be idle again, or a later Poll would act on a negotiation that did
    // not begin.
    sender.formats = {MakeFormat(ShareScreenCodec::H264, "420")};
    sender.sendResult = false;
    EXPECT_FALSE(sender.negotiator->BeginAsSender(ShareConfig(), kRequestId, VideoNegotiationOperation::Extend, 0));
    EXPECT_FALSE(sender.negotiator->IsActive());
}

TEST_F(VideoNegotiatorTest, NoCommonFormatAbortsAtOnce) {
    VideoFormatCapability main10 = MakeFormat(ShareScreenCodec::H265, "444");
    // Codec, chroma and size still agree with the sender's first format; the profile alone
    // differs, and that is enough to leave nothing in common.
    main10.profile = "main10";
    receiver.formats = {main10};
    ASSERT_TRUE(sender.negotiator->BeginAsSender(ShareConfig(), kRequestId, VideoNegotiationOperation::Extend, 0));
    Pump();
    EXPECT_FALSE(sender.negotiator->IsActive());
    // No abort goes out because no offer had been made, so there is no epoch or negotiation id to
    // name in one.
    EXPECT_EQ(sender.SentTypes(), std::vector<Type>{Type::VideoCapabilities});
    EXPECT_EQ(sender.logs.back(), "video negotiation aborted reason=no_common_format requestId=7");
    EXPECT_EQ(sender.stopped, std::vector<bool>{true});
    EXPECT_EQ(sender.failed, 1);

    // The receiver is not told and ends by its own deadline, 15 s after its answer.
    EXPECT_TRUE(receiver.negotiator->IsActive());
    receiver.negotiator->Poll(clock + seconds(15));
    EXPECT_FALSE(receiver.negotiator->IsActive());
    EXPECT_EQ(receiver.stopped, std::vector<bool>{false});
    EXPECT_EQ(receiver.failed, 1);
    EXPECT_EQ(receiver.SentTypes(), std::vector<Type>{Type::VideoCapabilities});
}

TEST_F(VideoNegotiatorTest, ThreeRejectionsAbortWithTheReceiversReason) {
    // Offers are spoiled in transit, so the receiver rejects each of them.
    tamper = [](VideoNegotiationMessage& message) {
        // Changes only the copy that is delivered. The sender still holds its own valid offer and
        // learns of the problem solely through the rejection.
        if (message.type == Type::VideoOffer) message.configuration.profile = "main10";
    };
    ASSERT_TRUE(sender.negotiator->BeginAsSender(ShareConfig(), kRequestId, VideoNegotiationOperation::Extend, 0));
    Pump();

    std::vector<std::uint32_t> offeredEpochs;
    for (const auto& message : sender.sent) {
        if (message.type == Type::VideoOffer) offeredEpochs.push_back(message.streamEpoch);
    }
    // Each new offer takes the next epoch, starting at 1, and the third rejection ends the
    // attempts. The abort then carries the epoch of the last offer.
    EXPECT_EQ(offeredEpochs, (std::vector<std::uint32_t>{1, 2, 3}));
    ASSERT_EQ(sender.sent.back().type, Type::VideoAbort);
    EXPECT_EQ(sender.sent.back().streamEpoch, 3u);
    // The text comes from the receiver's VideoReject and is passed on in the abort, so the cause
    // is not replaced by a general one.
    EXPECT_EQ(sender.sent.back().reason, "unsupported_profile");
    for (const auto& message : receiver.sent) {
        if (message.type == Type::VideoReject) {
            EXPECT_EQ(message.reason, "unsupported_profile");
        }
    }
    EXPECT_EQ(sender.stopped, std::vector<bool>{true});
    EXPECT_EQ(sender.failed, 1);
    EXPECT_TRUE(sender.starts.empty());
    // The receiver kept its earlier session, so the abort for epoch 3 does not match it.
    EXPECT_TRUE(receiver.negotiator->IsActive());
    EXPECT_TRUE(receiver.stopped.empty());
}

// Here the receiver accepts each offer and the sender's own start fails. The negotiator then
// offers the next candidate under a higher epoch, which the receiver takes in place of the one it
// had accepted. After three failed starts it aborts.
TEST_F(VideoNegotiatorTest, FailedSenderStartOffersTheNextCandidate) {
    sender.startResult = false;
    ASSERT_TRUE(sender.negotiator->BeginAsSender(ShareConfig(), kRequestId, VideoNegotiationOperation::Extend, 0));
    Pump();
    EXPECT_EQ(sender.starts.size(), 3u);
    ASSERT_EQ(sender.sent.back().type, Type::VideoAbort);
    EXPECT_EQ(sender.sent.back().reason, "encoder_or_capture_start_failed");
    EXPECT_EQ(sender.sent.back().streamEpoch, 3u);
    // The abort matches the receiver's accepted offer.
    EXPECT_FALSE(receiver.negotiator->IsActive());
    EXPECT_EQ(receiver.stopped, std::vector<bool>{false});
    // An abort that comes from the peer stops the receiver but is not counted as its own failure.
    EXPECT_EQ(receiver.failed, 0);
}

TEST_F(VideoNegotiatorTest, VideoReadyNeedsFourFrames) {
    RunToAccepted();
    const VideoStreamConfiguration selected = sender.negotiator->SelectedConfiguration();
    VideoNegotiationMessage ready;
    ready.type = Type::VideoReady;
    ready.requestId = kRequestId;
    ready.streamEpoch = selected.streamEpoch;
    ready.negotiationId = selected.negotiationId;
    ready.decodedFrames = 3;
    const std::size_t sent = sender.sent.size();
    // The return value is true even for a message that has no effect, so the number of messages
    // sent is what shows whether the sender reacted.
    EXPECT_TRUE(sender.negotiator->HandleMessage(ready));
    EXPECT_EQ(sender.sent.size(), sent);

    ready.negotiationId = "windows-0-0";  // foreign id
    ready.decodedFrames = 4;
    EXPECT_TRUE(sender.negotiator->HandleMessage(ready));
    EXPECT_EQ(sender.sent.size(), sent);

    ready.negotiationId = selected.negotiationId;
    EXPECT_TRUE(sender.negotiator->HandleMessage(ready));
    EXPECT_EQ(sender.sent.back().type, Type::VideoCommit);
    // The commit repeats the accepted configuration in full, since the receiver compares it with
    // the offer before it acknowledges.
    EXPECT_EQ(sender.sent.back().configuration, selected);
}

TEST_F(VideoNegotiatorTest, CommitThatDiffersFromTheOfferIsIgnored) {
    tamper = [](VideoNegotiationMessage& message) {
        // A change of one bit per second, from 80000000 to 80000001, is enough: the commit has to
        // equal the accepted offer in this field too and is not judged by size and codec alone.
        if (message.type == Type::VideoCommit) message.configuration.bitrateInitial += 1;
    };
    RunToAccepted();
    DecodeProbeFrames();
    const auto readyAt = clock;
    Pump();
    EXPECT_EQ(sender.SentTypes().back(), Type::VideoCommit);
    EXPECT_NE(receiver.SentTypes().back(), Type::VideoCommitAck);
    EXPECT_FALSE(receiver.negotiator->IsCommitted());

    // From Ready the receiver waits 5 s for a valid commit. The altered one must neither complete
    // the negotiation nor extend this limit.
    receiver.negotiator->Poll(readyAt + seconds(5) - milliseconds(1));
    EXPECT_TRUE(receiver.negotiator->IsActive());
    receiver.negotiator->Poll(readyAt + seconds(5));
    EXPECT_FALSE(receiver.negotiator->IsActive());
    ASSERT_EQ(receiver.sent.back().type, Type::VideoAbort);
    EXPECT_EQ(receiver.sent.back().reason, "negotiation_timeout");
    EXPECT_EQ(receiver.stopped, std::vector<bool>{false});
    EXPECT_EQ(receiver.failed, 1);

    // The sender takes the receiver's abort: it stops without counting a failure.
    Pump();
    EXPECT_FALSE(sender.negotiator->IsActive());
    EXPECT_EQ(sender.stopped, std::vector<bool>{true});
    EXPECT_EQ(sender.failed, 0);
}

TEST_F(VideoNegotiatorTest, OnlyFramesAtTheSelectedSizeCount) {
    RunToAccepted();
    receiver.negotiator->SendProbeReady();
    Pump();
    // Frames of another size are ignored: they neither add to the count nor reset it. The ready
    // message below thus reports 4 frames, although 8 were decoded.
    for (int i = 0; i < 4; ++i) receiver.negotiator->OnFrameDecoded(1920, 1080, false);
    for (int i = 0; i < 3; ++i) receiver.negotiator->OnFrameDecoded(2560, 1440, false);
    EXPECT_EQ(receiver.SentTypes().back(), Type::VideoProbeReady);
    receiver.negotiator->OnFrameDecoded(2560, 1440, false);
    EXPECT_EQ(receiver.SentTypes().back(), Type::VideoReady);
    EXPECT_EQ(receiver.sent.back().decodedFrames, 4u);
}

TEST_F(VideoNegotiatorTest, ReceiverTakesOnlyNewerOfferEpochs) {
    // A sender's advertisement reaches an idle receiver.
    VideoNegotiationMessage caps;
    caps.type = Type::VideoCapabilities;
    caps.requestId = kRequestId;
    caps.capabilities = MakeCapabilities(VideoCapabilityDirection::Encode, sender.formats, kRequestId);
    caps.capabilities.webrtcRtpV2 = true;
    ASSERT_TRUE(receiver.negotiator->HandleMessage(caps));
    ASSERT_EQ(receiver.SentTypes(), std::vector<Type>{Type::VideoCapabilities});

    VideoNegotiationMessage offer;
    offer.type = Type::VideoOffer;
    offer.requestId = kRequestId;
    offer.configuration = Testing::MakeConfiguration();
    // These messages go straight to the negotiator without passing through JSON. The reader would
    // copy epoch and id into the configuration, so the helper has to set them in both places
    // itself.
    const auto offerAt = [&](std::uint32_t epoch, const std::string& id) {
        offer.streamEpoch = epoch;
        offer.negotiationId = id;
        offer.configuration.streamEpoch = epoch;
        offer.configuration.negotiationId = id;
        receiver.negotiator->HandleMessage(offer);
    };
    // Begins at epoch 2 so that a lower one can follow. It also shows that a receiver accepts a
    // first offer that does not start at 1.
    offerAt(2, "windows-1-2");
    EXPECT_EQ(receiver.SentTypes().back(), Type::VideoAccept);
    const std::size_t sent = receiver.sent.size();
    offerAt(2, "windows-1-3");  // repeated epoch
    offerAt(1, "windows-1-4");  // older epoch
    // Offers that are not newer are dropped without a VideoReject, so a late or repeated message
    // does not disturb the accepted one.
    EXPECT_EQ(receiver.sent.size(), sent);
    EXPECT_EQ(receiver.negotiator->SelectedConfiguration().negotiationId, "windows-1-2");
    offerAt(3, "windows-1-5");
    EXPECT_EQ(receiver.sent.back().type, Type::VideoAccept);
    EXPECT_EQ(receiver.sent.back().streamEpoch, 3u);

    // A decode advertisement never starts a receiver.
    receiver.negotiator->Reset();
    caps.capabilities.direction = VideoCapabilityDirection::Decode;
    // The message is still reported as handled; only the session is not created.
    EXPECT_TRUE(receiver.negotiator->HandleMessage(caps));
    EXPECT_FALSE(receiver.negotiator->IsActive());
}

// Without formats the receiver cannot answer, so it sends nothing and the sender is left to its
// own deadline. It counts a failure but does not call stopped.
TEST_F(VideoNegotiatorTest, ReceiverWithoutDecoderFails) {
    receiver.formats.clear();
    ASSERT_TRUE(sender.negotiator->BeginAsSender(ShareConfig(), kRequestId, VideoNegotiationOperation::Extend, 0));
    Pump();
    EXPECT_FALSE(receiver.negotiator->IsActive());
    EXPECT_TRUE(receiver.sent.empty());
    EXPECT_EQ(receiver.logs.back(), "video negotiation has no verified hardware decoder");
    EXPECT_EQ(receiver.failed, 1);
    EXPECT_TRUE(receiver.stopped.empty());
}

TEST_F(VideoNegotiatorTest, DeadlinesOfTheArmedReceiverAndTheProbe) {
    // Arming sends nothing and waits for the sender to speak first. It has the longest limit here,
    // 45 s, against 15 s once the receiver has answered.
    receiver.negotiator->ArmAsReceiver(ShareConfig(), 31);
    EXPECT_TRUE(receiver.negotiator->IsActive());
    EXPECT_TRUE(receiver.sent.empty());
    receiver.negotiator->Poll(clock + seconds(45) - milliseconds(1));
    EXPECT_TRUE(receiver.negotiator->IsActive());
    receiver.negotiator->Poll(clock + seconds(45));
    EXPECT_FALSE(receiver.negotiator->IsActive());
    EXPECT_EQ(receiver.logs.back(), "video negotiation aborted reason=negotiation_timeout requestId=31");

    // The sender waits 20 s for the probe after it takes the accept; the abort names the offer.
    RunToAccepted();
    sender.negotiator->Poll(clock + seconds(20) - milliseconds(1));
    EXPECT_TRUE(sender.negotiator->IsActive());
    sender.negotiator->Poll(clock + seconds(20));
    EXPECT_FALSE(sender.negotiator->IsActive());
    EXPECT_EQ(sender.sent.back().type, Type::VideoAbort);
    EXPECT_EQ(sender.sent.back().streamEpoch, 1u);
}

// The old negotiation ends without an abort, a stop or a failure, so the one new message is the
// capabilities for request 8. The session changes hands inside the negotiator, and its owner is
// not told to stop a share that is about to start again.
TEST_F(VideoNegotiatorTest, NewBeginReplacesARunningNegotiationSilently) {
    RunToAccepted();
    const std::size_t sent = sender.sent.size();
    ASSERT_TRUE(sender.negotiator->BeginAsSender(ShareConfig(), 8, VideoNegotiationOperation::Mirror, 0));
    EXPECT_EQ(sender.sent.size(), sent + 1);
    EXPECT_EQ(sender.sent.back().type, Type::VideoCapabilities);
    EXPECT_EQ(sender.sent.back().requestId, 8u);
    EXPECT_TRUE(sender.stopped.empty());
    EXPECT_EQ(sender.failed, 0);
}

TEST_F(VideoNegotiatorTest, StoppedMayReenterTheNegotiator) {
    // The engine's sender stop resets the negotiator from inside `stopped`.
    VideoNegotiatorCallbacks callbacks;
    int failed = 0;
    // Set once the negotiator exists, because the callback has to be built before the object it
    // refers to. Construction does not call stopped, so the pointer is not used while null.
    VideoNegotiator* self = nullptr;
    callbacks.sendMessage = [](const VideoNegotiationMessage&) { return true; };
    callbacks.localCapabilities = [](VideoCapabilityDirection direction, VideoNegotiationOperation operation,
                                     std::uint32_t requestId, const ShareScreenConfig&) {
        return MakeCapabilities(direction, {MakeFormat(ShareScreenCodec::H264, "420")}, requestId, operation);
    };
    callbacks.startSender = [](const ShareScreenConfig&, std::uint32_t) { return true; };
    // Enters the negotiator again while Poll is still on the stack. Poll must have finished with
    // its session before it calls out, and must still report the failure exactly once afterwards.
    callbacks.stopped = [&](bool) { self->Reset(); };
    callbacks.requestKeyFrame = [] {};
    callbacks.log = [](const std::string&) {};
    callbacks.failed = [&] { ++failed; };
    VideoNegotiator negotiator(std::move(callbacks), [this] { return clock; });
    self = &negotiator;
    ASSERT_TRUE(negotiator.BeginAsSender(ShareConfig(), kRequestId, VideoNegotiationOperation::Mirror, 0));
    negotiator.Poll(clock + seconds(12));
    EXPECT_FALSE(negotiator.IsActive());
    EXPECT_EQ(failed, 1);

    VideoNegotiatorCallbacks incomplete;
    // Empty callbacks are refused at construction, so a negotiator that exists can call each of
    // them without testing it first. The clock argument is optional.
    EXPECT_THROW(VideoNegotiator(std::move(incomplete)), std::invalid_argument);
}

// A reset or a new negotiation that lands while an operation works on its copy of the
// session wins: the stale copy is neither stored nor acted on.
TEST_F(VideoNegotiatorTest, StaleCopyNeverRevivesAnEndedNegotiation) {
    // The reset lands after the receiver has begun to handle the sender's capabilities and before
    // it has stored or sent its answer.
    receiver.onLocalCapabilities = [this] { receiver.negotiator->Reset(); };
    ASSERT_TRUE(sender.negotiator->BeginAsSender(ShareConfig(), kRequestId, VideoNegotiationOperation::Extend, 0));
    Pump();
    EXPECT_FALSE(receiver.negotiator->IsActive());
    EXPECT_TRUE(receiver.sent.empty());
    // An hour lies beyond each deadline used here, so a session brought back by mistake would time
    // out and show up in stopped or failed.
    receiver.negotiator->Poll(clock + std::chrono::hours(1));
    EXPECT_TRUE(receiver.stopped.empty());
    EXPECT_EQ(receiver.failed, 0);

    // A new armed negotiation replaces the one being answered; it keeps its own 45 s deadline.
    receiver.onLocalCapabilities = [this] {
        receiver.onLocalCapabilities = nullptr;
        receiver.negotiator->ArmAsReceiver(ShareConfig(), 55);
    };
    ASSERT_TRUE(sender.negotiator->BeginAsSender(ShareConfig(), 9, VideoNegotiationOperation::Extend, 0));
    Pump();
    EXPECT_TRUE(receiver.sent.empty());
    // The answer that was under way would have had a limit of 15 s. Still being active at that
    // moment shows that the armed session with its 45 s is the one that was kept.
    receiver.negotiator->Poll(clock + seconds(15));
    EXPECT_TRUE(receiver.negotiator->IsActive());
    EXPECT_TRUE(receiver.stopped.empty());
    receiver.negotiator->Poll(clock + seconds(45));
    EXPECT_FALSE(receiver.negotiator->IsActive());
    EXPECT_EQ(receiver.stopped, std::vector<bool>{false});
    EXPECT_EQ(receiver.failed, 1);
    EXPECT_EQ(receiver.logs.back(), "video negotiation aborted reason=negotiation_timeout requestId=55");

    // A sender start that begins a new negotiation and then fails: the old one's next offer
    // (or its abort) must not act on the new negotiation.
    sender.startResult = false;
    sender.onStartSender = [this] {
        sender.onStartSender = nullptr;
        ASSERT_TRUE(sender.negotiator->BeginAsSender(ShareConfig(), 10, VideoNegotiationOperation::Mirror, 0));
    };
    // Clears the receiver so that request 11 meets an idle peer and gets as far as the accepted
    // offer, which is what leads to the sender's start.
    receiver.negotiator->Reset();
    ASSERT_TRUE(sender.negotiator->BeginAsSender(ShareConfig(), 11, VideoNegotiationOperation::Extend, 0));
    Pump();
    // One attempt only: request 11 does not go on to its second candidate after the failed start,
    // because request 10 has taken its place. A second entry would mean that the old negotiation
    // was still running.
    ASSERT_EQ(sender.starts.size(), 1u);
    EXPECT_TRUE(sender.negotiator->IsSenderActive());
    // The last message is the opening one of request 10, so neither an offer nor an abort of
    // request 11 was sent after it.
    EXPECT_EQ(sender.sent.back().type, Type::VideoCapabilities);
    EXPECT_EQ(sender.sent.back().requestId, 10u);
    EXPECT_TRUE(sender.stopped.empty());
    EXPECT_EQ(sender.failed, 0);
}

}  // namespace
}  // namespace ShareScreen
