/*
 * Feeds hand-built H.264 and H.265 bytes to the picture inspections and checks their answers on
 * IDR slices, size, parameter sets and key frames. The second half replays timed offers against an
 * admission policy, which answers whether to take a picture, empty the queue or ask for a key
 * frame. That policy carries its state from one offer to the next, so the order of rows within a
 * history matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ShareScreen/Codec/Parsing/PictureInspection.h"
#include "ShareScreen/Engine/Policy/ReceiveAdmissionPolicy.h"
#include "ReceiverTestPictures.h"
#include "Support/Video/BitstreamBuilder.h"

namespace ShareScreen {
namespace {

using Bytes = std::vector<std::uint8_t>;
using TestSupport::annexB;
using TestSupport::h264Nal;

struct IdrCase {
    const char* name;
    Bytes data;
    bool idr;
};

// The low five bits of an H.264 header byte give the unit type: 0x65 and 0x25 are both type 5
// (IDR), 0x41 is type 1 and 0x67 type 7. 0x65 & 0x1E is 0x64, type 4, so that row differs from an
// IDR by one bit.
TEST(PictureInspection, ContainsH264IdrSliceTable) {
    const std::vector<IdrCase> cases = {
        {"empty", {}, false},
        {"four bytes with a type-5 header", {0x00, 0x00, 0x01, 0x65}, false},
        {"three-byte start code", {0x00, 0x00, 0x01, 0x65, 0x88}, true},
        {"four-byte start code", {0x00, 0x00, 0x00, 0x01, 0x65}, true},
        {"four-byte start code, non-IDR", {0x00, 0x00, 0x00, 0x01, 0x41, 0x9A}, false},
        {"type 5 after a non-IDR slice", {0x00, 0x00, 0x01, 0x41, 0x9A, 0x00, 0x00, 0x01, 0x25, 0x88}, true},
        {"IDR behind a four-byte start code after an SPS", {0x00, 0x00, 0x01, 0x67, 0x00, 0x00, 0x00, 0x01, 0x65}, true},
        // Start codes were found, so the bytes are never read as length-prefixed units.
        {"start codes without IDR", {0x00, 0x00, 0x00, 0x01, 0x67, 0x00, 0x00, 0x01, 0x65 & 0x1E}, false},
        {"length prefixed IDR", {0x00, 0x00, 0x00, 0x02, 0x65, 0x88}, true},
        {"length prefixed, IDR second", {0x00, 0x00, 0x00, 0x01, 0x41, 0x00, 0x00, 0x00, 0x01, 0x65}, true},
        {"length prefix overruns", {0x00, 0x00, 0x00, 0x09, 0x65, 0x88}, false},
        {"length of zero stops", {0x00, 0x00, 0x00, 0x00, 0x65, 0x88}, false},
    };
    for (const IdrCase& c : cases) {
        EXPECT_EQ(ContainsH264IdrSlice(c.data.data(), c.data.size()), c.idr) << c.name;
    }
    // An absent buffer of size zero must give a plain "no".
    EXPECT_FALSE(ContainsH264IdrSlice(nullptr, 0));
}

TEST(PictureInspection, StartCodeAtTheEndNeedsItsHeaderByte) {
    // 00 00 00 01 with one byte after it: at offset 1 a three-byte start code leads to 0x65.
    const Bytes data = {0x09, 0x00, 0x00, 0x00, 0x01, 0x65};
    // The leading 0x09 keeps the start code away from offset 0, so the scan has to move forward,
    // and 0x65 is the very last byte it may read.
    EXPECT_TRUE(ContainsH264IdrSlice(data.data(), data.size()));
    // Nothing can be read past the end: a start code in the last three bytes is not one.
    const Bytes tail = {0x41, 0x41, 0x41, 0x00, 0x00, 0x01};
    EXPECT_FALSE(ContainsH264IdrSlice(tail.data(), tail.size()));
}

// The default shape gives (119 + 1) * 16 = 1920 columns and (67 + 1) * 16 = 1088 lines, less 8
// cropped lines = 1080. A result of 1088 would mean that the cropping was ignored.
TEST(PictureInspection, ReadsTheSizeAndParameterSetsOfAnH264KeyFrame) {
    const Bytes key = ReceiverTest::H264KeyFrame();
    std::uint32_t width = 0, height = 0;
    ASSERT_TRUE(ReadPictureSize(ShareScreenCodec::H264, key.data(), key.size(), width, height));
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(height, 1080u);
    EXPECT_FALSE(ExtractParameterSets(ShareScreenCodec::H264, key.data(), key.size()).empty());
    EXPECT_TRUE(IsRandomAccessPicture(ShareScreenCodec::H264, key.data(), key.size()));

    MediaFrameHeader header;
    EXPECT_TRUE(IsKeyFramePicture(header, key.data(), key.size()));
    // A lone type-1 slice without parameter sets: there is no SPS to take a size from.
    const Bytes nonKey = annexB({h264Nal(1, {0x9A, 0x20, 0x40})});
    EXPECT_FALSE(IsKeyFramePicture(header, nonKey.data(), nonKey.size()));
    // For H.264 the header flag alone is enough: the same bytes were refused just above, before
    // the flag was set.
    header.keyFrame = 1;
    EXPECT_TRUE(IsKeyFramePicture(header, nonKey.data(), nonKey.size()));
    EXPECT_FALSE(ReadPictureSize(ShareScreenCodec::H264, nonKey.data(), nonKey.size(), width, height));
    EXPECT_TRUE(ExtractParameterSets(ShareScreenCodec::H264, nonKey.data(), nonKey.size()).empty());
}

TEST(PictureInspection, HevcInspectionsUseTheAccessUnitParser) {
    TestSupport::HevcSpsFields sps;
    sps.width = 1280;
    sps.height = 720;
    // Types 32, 33 and 34 are the VPS, SPS and PPS, and 19 is an IDR slice. The parameter sets
    // come first because the slice refers to them.
    const Bytes key = annexB({TestSupport::hevcNal(32, TestSupport::hevcVpsRbsp()),
                              TestSupport::hevcNal(33, TestSupport::hevcSpsRbsp(sps)),
                              TestSupport::hevcNal(34, TestSupport::hevcPpsRbsp(0)),
                              TestSupport::hevcNal(19, TestSupport::hevcSliceRbsp(19, true, 0, 2))});
    MediaFrameHeader header;
    header.codec = static_cast<std::uint32_t>(ShareScreenCodec::H265);
    EXPECT_TRUE(IsKeyFramePicture(header, key.data(), key.size()));
    std::uint32_t width = 0, height = 0;
    ASSERT_TRUE(ReadPictureSize(ShareScreenCodec::H265, key.data(), key.size(), width, height));
    EXPECT_EQ(width, 1280u);
    EXPECT_EQ(height, 720u);

    // The key flag of the header does not count for H.265, and garbage answers "no".
    header.keyFrame = 1;
    // A start code followed by 0xFF: the forbidden top bit is set and the type bits read 63, so
    // this is no usable unit.
    const Bytes garbage = {0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(IsKeyFramePicture(header, garbage.data(), garbage.size()));
    EXPECT_FALSE(ReadPictureSize(ShareScreenCodec::H265, garbage.data(), garbage.size(), width, height));
    // Width still held 1280 from the read above, so zero proves that a failed read clears its
    // output.
    EXPECT_EQ(width, 0u);
    EXPECT_TRUE(ExtractParameterSets(ShareScreenCodec::H265, garbage.data(), garbage.size()).empty());
}

using std::chrono::milliseconds;
using TimePoint = ReceiveAdmissionPolicy::TimePoint;

// One picture offered to the policy, with the answer it must give. The expected decision lists
// accept, dropQueued, requestKeyFrame and queueLimit in that order.
struct Offer {
    bool keyFrame;
    std::uint64_t bytes;
    // The queue as it stands before this picture; the picture's own frame and bytes come on top
    // when the limits are checked.
    std::uint64_t queuedFrames;
    std::uint64_t queuedBytes;
    // Counted from the start of the history, not from the previous row.
    int atMs;
    AdmissionDecision expected;
    bool waitingAfter;
};

// One table per policy history; each row runs on the policy the rows before it left.
void RunOffers(const char* name, const std::vector<Offer>& offers) {
    ReceiveAdmissionPolicy policy;
    policy.Reset();
    // An hour past the clock's zero, so a row at 0 ms is never equal to a default-constructed time
    // point.
    const TimePoint origin = TimePoint{} + std::chrono::hours(1);
    int row = 0;
    for (const Offer& offer : offers) {
        const AdmissionDecision d = policy.Decide(offer.keyFrame, offer.bytes, offer.queuedFrames,
                                                  offer.queuedBytes, origin + milliseconds(offer.atMs));
        // Rows count from 0 in failure messages. The checks below do not stop the loop, so one
        // wrong row can make later rows fail as well; look at the first one reported.
        const std::string where = std::string(name) + " row " + std::to_string(row++);
        EXPECT_EQ(d.accept, offer.expected.accept) << where;
        EXPECT_EQ(d.dropQueued, offer.expected.dropQueued) << where;
        EXPECT_EQ(d.requestKeyFrame, offer.expected.requestKeyFrame) << where;
        EXPECT_EQ(d.queueLimit, offer.expected.queueLimit) << where;
        EXPECT_EQ(policy.waitingForKeyFrame, offer.waitingAfter) << where;
    }
}

TEST(ReceiveAdmissionPolicy, DecideTable) {
    // 32 * 1024 * 1024 bytes, the limit for a single picture and for the queue together with the
    // new picture.
    constexpr std::uint64_t kMax = 33'554'432;
    RunOffers("a reset policy waits for a key frame",
              {{false, 100, 0, 0, 0, {false, false, true, 4}, true},
               {true, 100, 0, 0, 0, {true, true, false, 32}, false}});
    // Being a key frame does not excuse kMax + 1 bytes. The refusal puts the policy back to
    // waiting, so the small picture at 20 ms is refused too, though the queue is empty by then.
    RunOffers("an oversized key frame is dropped and the queue emptied",
              {{true, 100, 0, 0, 0, {true, true, false, 32}, false},
               {true, kMax + 1, 3, 300, 10, {false, true, true, 4}, true},
               {false, 100, 0, 0, 20, {false, false, true, 4}, true}});
    // The grace starts with the key frame accepted at 0 ms: at 499 ms 31 + 1 = 32 still fits,
    // while at 500 ms the limit is already 4. There 3 + 1 = 4 fits and 4 + 1 = 5 overflows, which
    // empties the queue and starts a new wait.
    RunOffers("32 may wait within the grace, 4 after it",
              {{true, 100, 3, 300, 0, {true, true, false, 32}, false},
               {false, 100, 31, 3100, 499, {true, false, false, 32}, false},
               {false, 100, 3, 300, 500, {true, false, false, 4}, false},
               {false, 100, 4, 400, 600, {false, true, true, 4}, true},
               {false, 100, 0, 0, 700, {false, false, true, 4}, true}});
    // 32 + 1 = 33 is over the limit even at 100 ms; the decision still reports 32 because the
    // grace has not run out.
    RunOffers("the frame limit within the grace overflows too",
              {{true, 100, 0, 0, 0, {true, true, false, 32}, false},
               {false, 100, 32, 3200, 100, {false, true, true, 32}, true}});
    // Only 2 + 1 = 3 frames against a limit of 4, but kMax - 999 + 1000 = kMax + 1 bytes, so the
    // byte limit alone causes the drop.
    RunOffers("bytes above 32 MiB within the frame limit overflow",
              {{true, 100, 0, 0, 0, {true, true, false, 32}, false},
               {false, 1000, 2, kMax - 999, 1000, {false, true, true, 4}, true}});
    // Both sides of the byte limit are inclusive: a single picture of kMax passes, and so does
    // kMax - 1000 queued plus 1000 new.
    RunOffers("exactly 32 MiB fits",
              {{true, kMax, 0, 0, 0, {true, true, false, 32}, false},
               {false, 1000, 1, kMax - 1000, 1000, {true, false, false, 4}, false}});
}

}  // namespace
}  // namespace ShareScreen
