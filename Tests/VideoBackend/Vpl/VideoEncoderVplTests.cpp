/*
 * Checks how VideoEncoder chooses between oneVPL and Media Foundation transforms, and what it
 * reports about the choice. For HEVC on hardware it first runs a trial oneVPL encoder; if that
 * passes, a fresh one is kept, and if not, the transform registry is tried next. The fixture
 * supplies both sides, a fake dispatcher and a registry with CPU encoders, and collects the log
 * lines. Tests script a failure in the control block before building the encoder, then compare
 * log, error text and session counters.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeDispatcher.h"
#include "Platform/Media/Transforms/SystemTransforms.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Color/ChromaFormat.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/VideoEncoder.h"

using namespace VideoBackend;
using namespace VideoBackend::windows::video;
using namespace VplTest;
using Platform::Media::MFT_ENUM_FLAG_HARDWARE;
using Platform::Media::ScopedTransformRegistry;
using Platform::Media::TransformRegistry;

namespace {

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;
const VideoFormat kHevc420{"h265", "main", ChromaFormat::Chroma420};
const VideoFormat kH264{"h264", "main", ChromaFormat::Chroma420};
// The fake's recorded frame type is compared with this whole value, so a picture lacking one of
// the three flags does not count as an IDR.
constexpr mfxU16 kIdrFrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
constexpr const char* kVplName = "Intel oneVPL D3D11 hardware";
constexpr const char* kWarmupFailure = "oneVPL low-delay warmup did not produce IDR and three pictures";

// The fake dispatcher with one Intel implementation, beside a transform registry that
// holds the CPU encoders as hardware (or nothing, for a Media Foundation failure).
class VideoEncoderFront : public ::testing::Test {
protected:
    // The entries are added after scope_ has been given the registry. Both share one object, and
    // the lookup comes later, when a test builds its encoder.
    VideoEncoderFront() : fake_("front") {
        fake_.add(intelHardware("Intel GPU"));
        registry_->Register(Platform::Media::Libx264EncoderEntry(MFT_ENUM_FLAG_HARDWARE));
        registry_->Register(Platform::Media::Libx265EncoderEntry(MFT_ENUM_FLAG_HARDWARE));
    }

    FakeVplControl& control() { return fake_.control(); }
    void removeTransforms() {
        // The old scope must end before the new one begins. Assigning straight to scope_ would
        // build the new scope first and destroy the old one after it.
        scope_.reset();
        registry_ = std::make_shared<TransformRegistry>();
        scope_ = std::make_unique<ScopedTransformRegistry>(registry_);
    }

    // The log callback captures the fixture, so an encoder must not outlive the test that made it.
    std::unique_ptr<VideoEncoder> make(const VideoFormat& format = kHevc420,
                                       AccelerationMode mode = AccelerationMode::HardwareOnly) {
        return std::make_unique<VideoEncoder>(
            packNativeSize(kWidth, kHeight), mode, [this](const std::string& line) { lines_.push_back(line); }, 30,
            true, format, 6'000'000);
    }

    static AccessUnit encode(VideoEncoder& encoder, std::uint64_t timestampNs, bool forceIdr = false) {
        return encoder.encode(makeSolidPicture(kWidth, kHeight, ChromaFormat::Chroma420, 60), timestampNs, {},
                              forceIdr);
    }

    bool hasLine(const std::string& start) const {
        for (const std::string& line : lines_) {
            // Searching backwards from position 0 can match at the very start alone, so this is a
            // prefix test.
            if (line.rfind(start, 0) == 0) return true;
        }
        return false;
    }

    FakeDispatcher fake_;
    std::shared_ptr<TransformRegistry> registry_ = std::make_shared<TransformRegistry>();
    std::unique_ptr<ScopedTransformRegistry> scope_ = std::make_unique<ScopedTransformRegistry>(registry_);
    std::vector<std::string> lines_;
};

TEST_F(VideoEncoderFront, H264GoesStraightToMediaFoundation) {
    auto encoder = make(kH264);
    // Zero loads shows that the dispatcher library is not even opened for H.264, which is stronger
    // than finding no session.
    EXPECT_EQ(control().loads, 0);
    EXPECT_EQ(control().sessionsCreated, 0);
    EXPECT_EQ(encoder->negotiatedFormat().encoderName, "libx264 H.264 encoder");
    EXPECT_TRUE(encode(*encoder, 0).keyFrame);
    for (const std::string& line : lines_) EXPECT_EQ(line.find("oneVPL"), std::string::npos) << line;
}

TEST_F(VideoEncoderFront, SoftwareOnlyHevcFailsInMediaFoundationUnwrapped) {
    // The message stands bare, without the "oneVPL:" and "hardware MFT:" parts that appear when
    // both back ends were tried.
    EXPECT_EQ(errorOf([&] { make(kHevc420, AccelerationMode::SoftwareOnly); }), "HEVC requires hardware");
    EXPECT_EQ(control().loads, 0);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(VideoEncoderFront, PassingWarmupKeepsAFreshOneVplEncoder) {
    auto encoder = make();
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back(), "HEVC encoder selected oneVPL hardware chroma=420");
    EXPECT_FALSE(hasLine("HEVC oneVPL encoder rejected"));
    // The warm-up session and the one in use; the warm-up encoder is gone.
    EXPECT_EQ(control().sessionsCreated, 2);
    EXPECT_EQ(control().sessionsClosed, 1);
    EXPECT_EQ(control().encodeInits, 2);
    EXPECT_EQ(control().encodeCloses, 1);
    // All four calls belong to the warm-up, as the kept encoder has not been handed a picture.
    EXPECT_EQ(control().encodeCalls, 4);

    // The encoder in use has encoded nothing yet, so its first picture is an IDR.
    EXPECT_EQ(control().outputs, 0);
    const AccessUnit first = encode(*encoder, 0);
    EXPECT_TRUE(first.keyFrame);
    EXPECT_EQ(control().frameTypes[0], kIdrFrameType);
    const AccessUnit second = encode(*encoder, 33'333'333);
    EXPECT_FALSE(second.keyFrame);
    // Both units go through an independent decoder together, so the second, which is no key frame,
    // can refer to the first.
    const auto decoded = TestSupport::decodeStream("h265", {first.data, second.data});
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[1].width, static_cast<int>(kWidth));
    EXPECT_EQ(decoded[1].height, static_cast<int>(kHeight));

    EXPECT_EQ(encoder->negotiatedFormat().encoderName, kVplName);
    EXPECT_TRUE(encoder->setBitrate(8'000'000));
    // The library takes its rate in kilobits, so 8,000,000 bit/s arrives as 8000.
    EXPECT_EQ(control().resetTargetKbps, 8000);
    EXPECT_EQ(encoder->negotiatedFormat().bitrate, 8'000'000u);
    // Started at 6 Mbit/s the fixed rate multiplier stops short of 200 Mbit/s.
    EXPECT_FALSE(encoder->setBitrate(200'000'000));
    // A refused rate leaves the last accepted one in force.
    EXPECT_EQ(encoder->negotiatedFormat().bitrate, 8'000'000u);

    encoder.reset();
    // The second close belongs to the encoder just destroyed; the first was the warm-up's.
    EXPECT_EQ(control().sessionsClosed, 2);
    EXPECT_EQ(control().encodeCloses, 2);
}

// Each failure of the oneVPL attempt is logged with its reason and Media Foundation is
// tried; when that fails as well, both reasons make up the error.
TEST_F(VideoEncoderFront, FailedOneVplAttemptFallsBackToMediaFoundation) {
    // The script is a plain function pointer, so its lambdas cannot capture and get the control
    // block as an argument.
    struct Case {
        const char* name;
        void (*script)(FakeVplControl&);
        std::string reason;
    };
    const Case cases[] = {
        {"second picture is an IDR", [](FakeVplControl& c) { c.keyOnSecondPicture = 1; }, kWarmupFailure},
        {"encoder refuses the input",
         [](FakeVplControl& c) {
             // Scripts a single status for the first encode call; its numeric value is the -10 in
             // the expected reason.
             c.encodeStatuses[0] = MFX_ERR_MORE_DATA;
             c.encodeStatusCount = 1;
         },
         "oneVPL encode input status=-10"},
        {"no implementation", [](FakeVplControl& c) { c.implementationCount = 0; },
         "No usable Intel D3D11 oneVPL hardware HEVC encoder implementation; last session status=-9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole control block is copied and put back after the case, so neither the scripted
        // failure nor the counters carry over into the next one.
        const FakeVplControl saved = control();
        c.script(control());
        lines_.clear();
        auto encoder = make();
        EXPECT_TRUE(hasLine("HEVC oneVPL encoder rejected: " + c.reason + "; trying hardware MFT"));
        EXPECT_FALSE(hasLine("HEVC encoder selected oneVPL"));
        EXPECT_EQ(encoder->negotiatedFormat().encoderName, "libx265 HEVC encoder");
        // Comparing the two counters, not fixed numbers, also fits the case without an
        // implementation, where there may be no session at all.
        EXPECT_EQ(control().sessionsCreated, control().sessionsClosed);
        EXPECT_EQ(control().encodeInits, control().encodeCloses);
        EXPECT_TRUE(encode(*encoder, 0).keyFrame);
        // The encoder is still alive here and is destroyed after the restore. Its oneVPL sessions
        // are closed by then, as checked above, so the restored counters stay as they were.
        control() = saved;
    }
}

TEST_F(VideoEncoderFront, BothBackEndsFailingGiveBothReasons) {
    control().keyOnSecondPicture = 1;
    // With an empty registry the fallback finds no transform, so the second half of the error
    // comes from the lookup.
    removeTransforms();
    EXPECT_EQ(errorOf([&] { make(); }), std::string("oneVPL: ") + kWarmupFailure +
                                            "; hardware MFT: No HEVC encoder passed 320x240: No matching hardware "
                                            "MFT for h265 420");
    // The constructor threw, so no encoder is left to clean up later; the sessions must have been
    // closed on the way out.
    EXPECT_EQ(control().sessionsCreated, control().sessionsClosed);
}

}  // namespace
