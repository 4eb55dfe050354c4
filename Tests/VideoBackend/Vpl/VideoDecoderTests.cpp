/*
 * Checks how one VideoDecoder front switches between H.264, decoded by a registered transform, and
 * HEVC, decoded through oneVPL. Most tests configure the front with parameter sets, feed it access
 * units and then compare what came out with the counters kept by the fake dispatcher. The order of
 * closing and creating matters throughout: which decoder survives a failed switch, when the old
 * one goes, and which thread closes the library. The last test runs against the system's own
 * dispatcher instead of the fake.
 */
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Media/Transforms/TransformRegistry.h"
#include "Support/Media/ScriptedDecoder.h"
#include "VideoBackend/Bitstream/H264AccessUnit.h"
#include "VideoBackend/VideoDecoder.h"
#include "VplDecoderTestSupport.h"

using namespace VideoBackend::windows::video;
using namespace VplTest;
using TestSupport::Bytes;

namespace {

using Clock = std::chrono::steady_clock;

// The three 128x96 pictures are encoded once, on first use, and shared by the tests that follow.
// Callers get a const reference, so no test can alter the stream for another.
const std::vector<Bytes>& h264Stream() {
    static const std::vector<Bytes> units = [] {
        TestSupport::StreamOptions options;
        options.codec = "h264";
        options.width = 128;
        options.height = 96;
        options.frames = 3;
        options.preset = "superfast";
        options.profile = "main";
        return TestSupport::encodeStream(options);
    }();
    return units;
}

Bytes h264Sets() { return normalizeH264AccessUnit(h264Stream()[0]).parameterSets; }

// The H.264 decoder transform, watched: the fake's close count when each transform was
// made, and the transforms made so far.
struct WatchedH264 {
    // The wrapped factory captures this object and the control block by address, so both must
    // outlive the registration. Member initializers run before this body, which is why seen and
    // registry can already be used here.
    explicit WatchedH264(FakeVplControl& control) {
        Platform::Media::TransformEntry entry = TestSupport::ScriptedH264DecoderEntry({}, seen);
        auto create = entry.create;
        entry.create = [this, create, &control] {
            // The count is taken before create() runs, so it tells whether the HEVC decoder was
            // already closed when the new transform came into being.
            hevcClosesAtCreation.push_back(control.decodeCloses);
            auto transform = create();
            // A weak pointer is kept, because a shared one would hold the transform alive and
            // latestAlive() could never see it go.
            made.push_back(transform);
            return transform;
        };
        registry->Register(entry);
        scope = std::make_unique<Platform::Media::ScopedTransformRegistry>(registry);
    }

    // Looks at the newest transform alone; with none made yet the answer is false.
    bool latestAlive() const { return !made.empty() && !made.back().expired(); }

    std::shared_ptr<TestSupport::DecoderObservations> seen = std::make_shared<TestSupport::DecoderObservations>();
    std::shared_ptr<Platform::Media::TransformRegistry> registry = std::make_shared<Platform::Media::TransformRegistry>();
    std::unique_ptr<Platform::Media::ScopedTransformRegistry> scope;
    std::vector<int> hevcClosesAtCreation;
    std::vector<std::weak_ptr<Platform::Media::Transform>> made;
};

std::unique_ptr<VideoDecoder> makeFront(AccelerationMode mode, DecoderOutput output = DecoderOutput::SystemMemory,
                                        std::shared_ptr<Platform::Gpu::Device> device = nullptr) {
    return std::make_unique<VideoDecoder>(nullptr, mode, nullptr, output, std::move(device));
}

TEST(VideoDecoder, DecodeAndDrainBeforeConfigure) {
    auto front = makeFront(AccelerationMode::HardwareOnly);
    // With nothing configured the front answers as an H.264 decoder, for decode as well as for
    // drain.
    EXPECT_EQ(errorOf([&] { front->decode(h264Stream()[0], 0); }), "H264 decoder requires configuration");
    EXPECT_EQ(errorOf([&] { front->drain(std::stop_token{}, Clock::now() + std::chrono::seconds(2)); }),
              "H264 drain requires a configured decoder and IDR input");
    EXPECT_TRUE(front->awaitingKeyFrame());
}

TEST(VideoDecoder, HevcInSoftwareOnlyModeIsRefusedAndH264Stays) {
    DecoderBench bench("front-software");
    const std::vector<Bytes>& hevc = hevcStream(ChromaFormat::Chroma420);
    auto front = makeFront(AccelerationMode::SoftwareOnly);
    EXPECT_EQ(errorOf([&] { front->configure(parameterSetsOf(hevc[0])); }), "HEVC requires hardware");
    // The refusal comes before a oneVPL session is opened, so the mode is checked ahead of the
    // hardware.
    EXPECT_EQ(bench.control().sessionsCreated, 0);
    // The refused configuration leaves no trace: even an HEVC unit now meets the H.264 error for a
    // missing configuration.
    EXPECT_EQ(errorOf([&] { front->decode(hevc[0], 0); }), "H264 decoder requires configuration");

    // The real H.264 decoder transform runs in software.
    front->configure(h264Sets());
    for (std::size_t i = 0; i < h264Stream().size(); ++i) {
        // Each unit must give its own picture at once, with the timestamp it was sent with; a
        // decoder that held pictures back would fail on the first unit.
        const auto picture = front->decode(h264Stream()[i], i * kFrameNs);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(picture->codec, "h264");
        EXPECT_EQ(picture->timestampNs, i * kFrameNs);
        EXPECT_EQ(picture->hardware, std::optional<bool>(false));
    }
}

TEST(VideoDecoder, H264AfterHevcClosesHevcBeforeTheTransformIsMade) {
    DecoderBench bench("front-h264-after-hevc");
    WatchedH264 h264(bench.control());
    const std::vector<Bytes>& hevc = hevcStream(ChromaFormat::Chroma420);
    auto front = makeFront(AccelerationMode::HardwareOnly);
    front->configure(parameterSetsOf(hevc[0]));
    const auto hevcPicture = front->decode(hevc[0], 0);
    ASSERT_TRUE(hevcPicture.has_value());
    EXPECT_EQ(hevcPicture->codec, "h265");
    // No transform exists so far, so entry 0 of the creation record below belongs to the switch to
    // H.264.
    EXPECT_TRUE(h264.made.empty());

    front->configure(h264Sets());
    ASSERT_EQ(h264.hevcClosesAtCreation.size(), 1u);
    // A count of 1 means the HEVC decoder had been closed before the transform was made; 0 would
    // mean that both existed for a moment.
    EXPECT_EQ(h264.hevcClosesAtCreation[0], 1);
    EXPECT_EQ(bench.control().sessionsClosed, bench.control().sessionsCreated);
    const auto picture = front->decode(h264Stream()[0], kFrameNs);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->codec, "h264");
    // Just the H.264 unit reached the transform; the HEVC unit sent earlier did not.
    EXPECT_EQ(h264.seen->inputs, 1u);
}

// The H.264 transform goes only once the HEVC decoder stands: a failed HEVC
// configuration leaves H.264 decoding as it was, and a failed second HEVC configuration
// leaves the first HEVC decoder.
TEST(VideoDecoder, FailedHevcConfigurationKeepsTheEarlierDecoder) {
    DecoderBench bench("front-keep");
    WatchedH264 h264(bench.control());
    const std::vector<Bytes>& hevc = hevcStream(ChromaFormat::Chroma420);
    auto front = makeFront(AccelerationMode::HardwareOnly);
    front->configure(h264Sets());
    ASSERT_TRUE(front->decode(h264Stream()[0], 0).has_value());
    ASSERT_TRUE(h264.latestAlive());

    // Makes session creation fail while the implementation stays listed; the status returns as the
    // -3 at the end of the error text.
    bench.control().implementations[0].createSessionStatus = MFX_ERR_UNSUPPORTED;
    EXPECT_EQ(errorOf([&] { front->configure(parameterSetsOf(hevc[0])); }),
              "No usable Intel D3D11 oneVPL hardware HEVC decoder implementation; last session status=-3");
    EXPECT_TRUE(h264.latestAlive());
    // The H.264 stream goes on with its second unit and no new configure call, so the decoder kept
    // its state and not merely its object.
    EXPECT_TRUE(front->decode(h264Stream()[1], kFrameNs).has_value());

    bench.control().implementations[0].createSessionStatus = MFX_ERR_NONE;
    front->configure(parameterSetsOf(hevc[0]));
    // Now that the HEVC configuration has succeeded, the front has let go of its H.264 transform,
    // and the weak pointer has expired.
    EXPECT_FALSE(h264.latestAlive());
    ASSERT_TRUE(front->decode(hevc[0], 2 * kFrameNs).has_value());

    bench.control().implementations[0].createSessionStatus = MFX_ERR_UNSUPPORTED;
    EXPECT_NE(errorOf([&] { front->configure(parameterSetsOf(hevc[0])); }), "");
    // The second HEVC unit follows the first, which was decoded before the failed call, so this
    // shows that the earlier decoder is still in use.
    const auto next = front->decode(hevc[1], 3 * kFrameNs);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->codec, "h265");
    // The one initialization is that of the successful configuration; both failed attempts stopped
    // at session creation, before a decoder was initialized.
    EXPECT_EQ(bench.control().decodeInits, 1);
}

TEST(VideoDecoder, HevcKeyFrameStateAndDrainThroughTheFront) {
    DecoderBench bench("front-drain");
    const std::vector<Bytes>& hevc = hevcStream(ChromaFormat::Chroma422);
    auto front = makeFront(AccelerationMode::HardwareThenSoftware);
    front->configure(parameterSetsOf(hevc[0]));
    EXPECT_TRUE(front->awaitingKeyFrame());
    // A unit that arrives ahead of the key frame is skipped without a picture and without an
    // error, and the front goes on waiting.
    EXPECT_FALSE(front->decode(hevc[1], 0).has_value());
    const auto picture = front->decode(hevc[0], kFrameNs);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->chroma, ChromaFormat::Chroma422);
    EXPECT_FALSE(front->awaitingKeyFrame());
    // The sole picture was already handed out by decode, so drain has nothing left to return.
    // Draining still ends the sequence, and the next unit must be a key frame again.
    EXPECT_TRUE(front->drain(std::stop_token{}, Clock::now() + std::chrono::seconds(2)).empty());
    EXPECT_TRUE(front->awaitingKeyFrame());
}

// The renderer may hold pictures past the decoder's life: they stay readable, and the
// library is closed by whoever lets go of the last one.
TEST(VideoDecoder, LeasedPicturesOutliveTheFront) {
    DecoderBench bench("front-leases");
    const std::vector<Bytes>& hevc = hevcStream(ChromaFormat::Chroma420);
    // A separate decode of the same stream gives the expected pixels for both pictures.
    const auto oracle = TestSupport::decodeStream("h265", hevc);
    auto device = makeDevice();
    auto front = makeFront(AccelerationMode::HardwareOnly, DecoderOutput::Gpu, device);
    front->configure(parameterSetsOf(hevc[0]));
    std::optional<Nv12Image> first = front->decode(hevc[0], 0);
    std::optional<Nv12Image> second = front->decode(hevc[1], kFrameNs);
    ASSERT_TRUE(first && second && first->gpu && second->gpu);
    front.reset();

    // Destroying the front closes nothing yet, since two pictures still hold their surfaces and
    // the decoder behind them.
    EXPECT_EQ(bench.control().decodeCloses, 0);
    EXPECT_EQ(bench.control().surfacesReleased, 0);
    expectRepackedEqual(oracle[0], ChromaFormat::Chroma420, packedPixels(*first));
    first.reset();
    // Letting go of one picture returns its surface, but the other still keeps the decoder open.
    EXPECT_EQ(bench.control().surfacesReleased, 1);
    EXPECT_EQ(bench.control().decodeCloses, 0);

    unsigned long releasingThread = 0;
    // The lambda works on the test's locals by reference. They are read again only after join(),
    // which orders the thread's writes before the checks.
    std::thread renderer([&] {
        expectRepackedEqual(oracle[1], ChromaFormat::Chroma420, packedPixels(*second));
        second.reset();
        releasingThread = static_cast<unsigned long>(pthread_self());
    });
    renderer.join();
    EXPECT_EQ(bench.control().surfacesReleased, 2);
    EXPECT_EQ(bench.control().decodeCloses, 1);
    // The close has to run on the thread that dropped the last picture, not on the one that
    // destroyed the front.
    EXPECT_EQ(bench.control().closeThread, releasingThread);
    EXPECT_EQ(bench.control().sessionsClosed, bench.control().sessionsCreated);
    EXPECT_EQ(bench.liveTextures(), 0u);
}

// Debian's dispatcher finds no implementation here: HEVC fails at session opening and
// H.264 decoding carries on.
TEST(VideoDecoder, HevcWithTheSystemDispatcherFailsAtSessionOpening) {
    namespace fs = std::filesystem;
    const std::vector<fs::path> system = Platform::SystemLibraryFolders();
    bool present = false;
    for (const auto& folder : system) present = present || fs::exists(folder / "libvpl.so.2");
    if (!present) GTEST_SKIP() << "Debian's oneVPL dispatcher (libvpl2) is not installed";
    // The fake's folder is not in this list, so the loader finds the installed dispatcher.
    Platform::ScopedLibraryFolders folders(Platform::LibraryFolders{{}, system});
    const std::vector<Bytes>& hevc = hevcStream(ChromaFormat::Chroma420);
    auto front = makeFront(AccelerationMode::HardwareThenSoftware);
    // H.264 is configured first so that there is a working decoder for the failed HEVC attempt to
    // leave alone.
    front->configure(h264Sets());
    const std::string error = errorOf([&] { front->configure(parameterSetsOf(hevc[0])); });
    // An empty string means that configure did not throw, so there is no failure to examine on
    // such a machine.
    if (error.empty()) GTEST_SKIP() << "a real oneVPL hardware implementation answered on this machine";
    EXPECT_EQ(error, "No usable Intel D3D11 oneVPL hardware HEVC decoder implementation; last session status=-9");
    EXPECT_TRUE(front->decode(h264Stream()[0], 0).has_value());
}

}  // namespace
