// The order in which a media-handler chain runs its handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Rtc/Sdp/Description.h"
#include "Rtc/Media/MediaHandler.h"

namespace {

using rtc::message_callback;
using rtc::message_vector;

// Records the order in which the chain calls it; one handler ("B") empties the list on
// the way in, which must not stop the handlers after it.
class Recorder : public rtc::MediaHandler {
public:
    // The log is held by reference and shared by the recorders of a test, so it must outlive them.
    Recorder(std::string name, std::vector<std::string>& log, bool swallow = false)
        : mName(std::move(name)), mLog(log), mSwallow(swallow) {}
    void media(const rtc::Description::Media&) override { mLog.push_back("media " + mName); }
    void incoming(message_vector& messages, const message_callback&) override {
        // The size is logged before the list is emptied, so the entry shows what the previous
        // handler left.
        mLog.push_back("in " + mName + " " + std::to_string(messages.size()));
        if (mSwallow) messages.clear();
    }
    void outgoing(message_vector&, const message_callback&) override { mLog.push_back("out " + mName); }
    bool requestKeyframe(const message_callback& send) override {
        mLog.push_back("key " + mName);
        // "C" takes the request and ends the walk; the others fall back to the base class, which
        // asks the next handler.
        return mName == "C" || MediaHandler::requestKeyframe(send);
    }

private:
    std::string mName;
    std::vector<std::string>& mLog;
    bool mSwallow;
};

TEST(MediaHandlerChain, OutgoingRunsFirstToLastAndIncomingLastToFirst) {
    std::vector<std::string> log;
    auto a = std::make_shared<Recorder>("A", log);
    auto b = std::make_shared<Recorder>("B", log, true);
    auto c = std::make_shared<Recorder>("C", log);
    a->addToChain(b);
    // Both calls go to a, yet c ends up behind b: a new handler joins at the end of the chain, not
    // directly after the one it is called on.
    a->addToChain(c);
    EXPECT_EQ(a->next(), b);
    EXPECT_EQ(a->last(), c);

    message_vector messages{rtc::make_message(4)};
    a->outgoingChain(messages, nullptr);
    a->incomingChain(messages, nullptr);
    a->mediaChain(rtc::Description::Media("video", "video", rtc::Description::Direction::RecvOnly));
    EXPECT_TRUE(a->requestKeyframe(nullptr));

    // The numbers trace the list on its way in: C and B each see the one message, B clears it, and
    // A is still called with 0.
    const std::vector<std::string> expected{"out A", "out B", "out C",   "in C 1",  "in B 1", "in A 0",
                                            "media A", "media B", "media C", "key A", "key B",  "key C"};
    EXPECT_EQ(log, expected);
}

TEST(MediaHandlerChain, KeyframeRequestNobodyTakesIsFalse) {
    auto base = std::make_shared<rtc::MediaHandler>();
    // Two plain base handlers: the request runs off the end of the chain, and that gives false.
    base->addToChain(std::make_shared<rtc::MediaHandler>());
    EXPECT_FALSE(base->requestKeyframe(nullptr));
    EXPECT_FALSE(base->requestBitrate(1000, nullptr));
}

TEST(DescriptionMedia, RecordsPayloadTypesAndSsrcs) {
    rtc::Description::Media media("video", "video", rtc::Description::Direction::SendOnly);
    media.addRtpMap({96, "H264", 90000, {"packetization-mode=1"}, {"nack pli"}});
    media.addRtpMap({97, "H265", 90000, {}, {}});
    media.addRtpMap({96, "H264", 90000, {"profile-level-id=4d0034"}, {}});  // replaces 96
    media.addSSRC(7, "cname");
    media.addSSRC(9);
    media.addSSRC(7);  // keeps the known CNAME

    EXPECT_TRUE(media.hasPayloadType(97));
    EXPECT_FALSE(media.hasPayloadType(98));
    // An unknown payload type gives a null pointer, not an empty map.
    EXPECT_EQ(media.rtpMap(98), nullptr);
    ASSERT_NE(media.rtpMap(96), nullptr);
    // The second map for 96 takes the place of the first as a whole; the format parameters are not
    // merged, so packetization-mode is gone.
    EXPECT_EQ(media.rtpMap(96)->fmtps, std::vector<std::string>{"profile-level-id=4d0034"});
    EXPECT_EQ(media.payloadTypes(), (std::vector<int>{96, 97}));
    // Adding 7 again neither lists it twice nor, with no name given, wipes the name it had.
    EXPECT_EQ(media.ssrcs(), (std::vector<uint32_t>{7, 9}));
    EXPECT_EQ(media.getCNameForSsrc(7), "cname");
    EXPECT_EQ(media.getCNameForSsrc(9), std::nullopt);
    EXPECT_EQ(media.mid(), "video");
    EXPECT_EQ(media.direction(), rtc::Description::Direction::SendOnly);
}

}  // namespace
