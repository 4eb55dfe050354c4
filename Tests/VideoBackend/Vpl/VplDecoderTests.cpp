/*
 * Runs the oneVPL decoder against a scripted dispatcher and checks its pictures, error texts and
 * surface bookkeeping. A test first sets faults or delays in the fake's control block, then opens
 * a decoder on the parameter sets of a stream's first unit, feeds units one at a time with a
 * timestamp, and reads the fake's counters afterwards. Pictures the library holds back come out
 * through a drain, after which decoding waits for a key picture. The bench has to outlive its
 * decoder, since the log callback writes into it. Encoded streams are cached and shared between
 * tests.
 */
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VideoBackend/Bitstream/HevcTestStreams.h"
#include "Support/Video/BitstreamBuilder.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/Vpl/VplDecoder.h"
#include "VideoBackend/Vpl/VplPlatform.h"
#include "VplDecoderTestSupport.h"

using namespace VideoBackend::windows::video;
using namespace VplTest;
using TestSupport::Bytes;

namespace {

using Clock = std::chrono::steady_clock;

// The logger keeps a pointer to `bench` and appends to its `lines`, so declare the bench before
// the decoder. With `gpu` set and no device given, the decoder makes a device of its own.
std::unique_ptr<VplDecoder> openDecoder(DecoderBench& bench, const Bytes& parameterSets, bool gpu,
                                        std::shared_ptr<Platform::Gpu::Device> device = nullptr) {
    return std::make_unique<VplDecoder>(parameterSets, bench.logger(), gpu, std::move(device));
}

// The default stop token can never be stopped, so the two-second deadline is the one thing that
// can cut this drain short.
std::vector<Nv12Image> drainAll(VplDecoder& decoder) {
    return decoder.drain(std::stop_token{}, Clock::now() + std::chrono::seconds(2));
}

// One output layout together with the memory it is delivered in: a GPU texture when `gpu` is true,
// packed bytes otherwise.
struct ChromaCase {
    ChromaFormat chroma;
    bool gpu;
};

class VplDecoderOutput : public ::testing::TestWithParam<ChromaCase> {};

// Each picture leaves with the call that submitted it, carries its wire timestamp back
// and equals libavcodec's own decode, packed into the layout of the chroma.
TEST_P(VplDecoderOutput, PicturesEqualLibavcodecsDecodeRepacked) {
    const auto [chroma, gpu] = GetParam();
    DecoderBench bench("output");
    const std::vector<Bytes>& stream = hevcStream(chroma);
    // Picture i of the oracle is compared with the output of unit i below. That pairing needs a
    // stream whose pictures leave in the order they were submitted.
    const auto oracle = TestSupport::decodeStream("h265", stream);
    auto device = makeDevice();
    // System-memory output is opened without a device, which is why the handle count checked at
    // the end is 0 for it and 1 for GPU output.
    auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), gpu, gpu ? device : nullptr);
    ASSERT_EQ(oracle.size(), stream.size());
    for (std::size_t i = 0; i < stream.size(); ++i) {
        // The odd 1,000 ns shows that the exact input value comes back. A 90 kHz tick lasts about
        // 11,111 ns, so a timestamp rebuilt from ticks would give 0 for the first picture instead
        // of 1,000.
        const std::uint64_t timestamp = 1'000 + i * kFrameNs;
        const std::optional<Nv12Image> picture = decoder->decode(stream[i], timestamp);
        ASSERT_TRUE(picture.has_value()) << i;
        EXPECT_EQ(picture->timestampNs, timestamp);
        EXPECT_EQ(picture->width, 128u);
        EXPECT_EQ(picture->height, 96u);
        EXPECT_EQ(picture->chroma, chroma);
        EXPECT_EQ(picture->codec, "h265");
        EXPECT_EQ(picture->hardware, std::optional<bool>(true));
        EXPECT_EQ(picture->gpu != nullptr, gpu);
        if (gpu) {
            // A GPU picture carries no bytes of its own. Its texture must live on the very device
            // the test passed in, or a renderer on that device could not use it.
            EXPECT_TRUE(picture->pixels.empty());
            EXPECT_EQ(picture->gpu->device, device);
            EXPECT_EQ(picture->gpu->texture->GetDevice(), device);
        } else {
            // For 128x96 the packed sizes are 18,432 bytes for NV12, 24,576 for YUY2 and 49,152
            // for AYUV.
            EXPECT_EQ(picture->pixels.size(), frameByteSize(128, 96, chroma));
        }
        expectRepackedEqual(oracle[i], chroma, packedPixels(*picture));
    }
    const FakeVplControl& control = bench.control();
    EXPECT_EQ(control.decodeInits, 1);
    // A depth of 1 keeps a single operation in flight, which fits the demand above that a picture
    // leaves with its own call.
    EXPECT_EQ(control.decodeInitParams.AsyncDepth, 1);
    EXPECT_EQ(control.decodeInitParams.IOPattern,
              gpu ? MFX_IOPATTERN_OUT_VIDEO_MEMORY : MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
    EXPECT_EQ(control.setHandleCalls, gpu ? 1 : 0);
    // Pictures dropped by the loop above went back to the library at once.
    EXPECT_EQ(control.surfacesReleased, control.surfacesOut);
}

// The three layouts each run once with system memory and once with GPU output, six cases in all.
INSTANTIATE_TEST_SUITE_P(Layouts, VplDecoderOutput,
                         ::testing::Values(ChromaCase{ChromaFormat::Chroma420, false},
                                           ChromaCase{ChromaFormat::Chroma422, false},
                                           ChromaCase{ChromaFormat::Chroma444, false},
                                           ChromaCase{ChromaFormat::Chroma420, true},
                                           ChromaCase{ChromaFormat::Chroma422, true},
                                           ChromaCase{ChromaFormat::Chroma444, true}));

// The log texts are compared in full, so a change of wording in the decoder has to be made here
// too. The implementation line appears at construction, the ready line with the first decoded
// picture.
TEST(VplDecoder, LogsTheImplementationAndTheReadyLine) {
    DecoderBench bench("log");
    const std::vector<Bytes>& stream = hevcStream(ChromaFormat::Chroma444);
    auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), true);
    ASSERT_EQ(bench.lines.size(), 1u);
    EXPECT_EQ(bench.lines[0], "Intel oneVPL HEVC decoder implementation=Intel GPU deviceId=46a6/0");
    ASSERT_TRUE(decoder->decode(stream[0], 0).has_value());
    ASSERT_EQ(bench.lines.size(), 2u);
    EXPECT_EQ(bench.lines[1],
              "HEVC decoder ready: Intel oneVPL D3D11 hardware chroma=444 layout=AYUV size=128x96 timestamp=90000Hz "
              "output=retained-native-GPU CPU-readback=NO frame-copy=NO");

    // A second bench collects its own lines, so index 1 is again the ready line, this time for
    // system-memory output.
    DecoderBench memory("log-memory");
    const std::vector<Bytes>& stream420 = hevcStream(ChromaFormat::Chroma420);
    auto systemDecoder = openDecoder(memory, parameterSetsOf(stream420[0]), false);
    ASSERT_TRUE(systemDecoder->decode(stream420[0], 0).has_value());
    EXPECT_EQ(memory.lines.at(1),
              "HEVC decoder ready: Intel oneVPL D3D11 hardware chroma=420 layout=NV12 size=128x96 timestamp=90000Hz "
              "output=system-memory (diagnostic)");
}

// GPU output without a device makes one, protects it for the renderer's thread and hands
// it to the library.
TEST(VplDecoder, GpuOutputWithoutADeviceMakesAProtectedOne) {
    DecoderBench bench("own-device");
    const std::vector<Bytes>& stream = hevcStream(ChromaFormat::Chroma420);
    auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), true);
    // The handle is already set here, before a unit has been decoded: the device reaches the
    // library during construction.
    EXPECT_EQ(bench.control().handleType, kVplDeviceHandleType);
    ASSERT_NE(bench.control().handle, nullptr);
    const std::optional<Nv12Image> picture = decoder->decode(stream[0], 0);
    ASSERT_TRUE(picture.has_value());
    // The picture has to live on the same device object the library was given, not on a second
    // one.
    EXPECT_EQ(picture->gpu->device.get(), bench.control().handle);
    std::shared_ptr<Platform::Gpu::Multithread> multithread;
    // The result follows the HRESULT convention, where zero and positive values mean success.
    ASSERT_GE(picture->gpu->device->QueryMultithread(&multithread), 0);
    EXPECT_TRUE(multithread->GetMultithreadProtected());
}

// A dispatcher that does not know the stand-in device would read it as a VA display:
// it never gets it.
TEST(VplDecoder, ADispatcherWithoutTheDeviceEntryPointGetsNoHandle) {
    DecoderBench bench("foreign-dispatcher");
    // The second dispatcher is created after the bench's own and is the one the decoder meets, as
    // the counters read from `other` show. The bench serves only as the log target in this test.
    FakeDispatcher other("no-cpu-device", FAKE_VPL_OTHER_DEVICE_PATH, "FakeVplOtherDeviceControl");
    other.add(intelHardware("Intel GPU"));
    const std::vector<Bytes>& stream = hevcStream(ChromaFormat::Chroma420);
    // Status -3 is MFX_ERR_UNSUPPORTED. The constructor reports it as an error instead of falling
    // back to system memory.
    EXPECT_EQ(errorOf([&] { openDecoder(bench, parameterSetsOf(stream[0]), true); }),
              "oneVPL shared renderer device status=-3");
    EXPECT_EQ(other.control().setHandleCalls, 0);
    // The constructor throws after a session was opened, so no decoder exists to close it later.
    // Equal counts show that the failed construction closed it.
    EXPECT_EQ(other.control().sessionsCreated, other.control().sessionsClosed);
    // System-memory output needs no device and works with it.
    auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), false);
    EXPECT_TRUE(decoder->decode(stream[0], 0).has_value());
}

TEST(VplDecoder, ConstructionErrors) {
    using namespace TestSupport;
    DecoderBench bench("construction");
    // Builds a minimal HEVC parameter set unit from NAL types 32 (VPS), 33 (SPS) and 34 (PPS).
    // Only the SPS varies between the cases.
    const auto sets = [](HevcSpsFields sps) {
        return annexB({hevcNal(32, hevcVpsRbsp()), hevcNal(33, hevcSpsRbsp(sps)), hevcNal(34, hevcPpsRbsp(0))});
    };
    // The depth fields hold the depth minus 8, so 2 means 10 bits for luma and chroma.
    HevcSpsFields tenBit;
    tenBit.profileIdc = 2;
    tenBit.bitDepthLumaMinus8 = 2;
    tenBit.bitDepthChromaMinus8 = 2;
    HevcSpsFields oddWidth;
    oddWidth.profileIdc = 4;
    oddWidth.chromaFormatIdc = 3;  // conformance offsets in single pixels
    oddWidth.width = 1920;
    oddWidth.height = 1080;
    // One column is cropped from 1920, which leaves an odd width of 1919. With 4:2:0 chroma the
    // same offset would remove two columns and the width would stay even.
    oddWidth.conformanceWindow = std::array<std::uint64_t, 4>{0, 1, 0, 0};
    // This size breaks both limits: 8208 is wider than 8192, and 8208 x 1088 gives 8,930,304
    // pixels, above 8,294,400.
    HevcSpsFields tooLarge;
    tooLarge.width = 8208;
    tooLarge.height = 1088;
    const Bytes h264Sets = annexB({h264Nal(7, h264SpsRbsp({})), h264Pps()});
    const struct {
        Bytes parameterSets;
        const char* error;
    } cases[] = {
        {sets(tenBit), "oneVPL requires 8-bit negotiated pixels"},
        {sets(oddWidth), "H264 requires even native dimensions, each <=8192 and <=8294400 pixels; no automatic 1080p scaling"},
        {sets(tooLarge), "H264 requires even native dimensions, each <=8192 and <=8294400 pixels; no automatic 1080p scaling"},
        {h264Sets, "Unsupported oneVPL decode codec"},
    };
    // The four refused constructions are expected to open four sessions, so the parameter sets are
    // judged with a session already open and each error path has to close it.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { openDecoder(bench, c.parameterSets, false); }), c.error);
    }
    // Nothing is left behind: every session opened was closed again.
    EXPECT_EQ(bench.control().sessionsCreated, 4);
    EXPECT_EQ(bench.control().sessionsClosed, 4);
}

TEST(VplDecoder, PredictedPictureBeforeAnyKeyPictureNeverReachesTheLibrary) {
    DecoderBench bench("gate");
    const std::vector<Bytes>& stream = hevcStream(ChromaFormat::Chroma420);
    auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), false);
    EXPECT_TRUE(decoder->awaitingKeyFrame());
    // Unit 1 is predicted from unit 0, which the decoder has not seen. It is dropped without an
    // error, and the next two checks show that neither the header call nor the decode call was
    // made.
    EXPECT_FALSE(decoder->decode(stream[1], 0).has_value());
    EXPECT_EQ(bench.control().decodeHeaders, 0);
    EXPECT_EQ(bench.control().decodeCalls, 0);
    // A dropped picture must not open the gate, or the next predicted picture would reach the
    // library without its reference.
    EXPECT_TRUE(decoder->awaitingKeyFrame());
    EXPECT_TRUE(decoder->decode(stream[0], kFrameNs).has_value());
    EXPECT_FALSE(decoder->awaitingKeyFrame());
}

// An open GOP entered at a CRA: its RASL pictures refer to pictures before it and are
// skipped until the first trailing picture; those of later CRA pictures are decoded.
TEST(VplDecoder, StreamStartingAtACraSkipsItsRaslPicturesOnly) {
    using VideoBackend::videoNegotiation::testing::hevcLeadingPictureStream;
    const std::vector<Bytes>& stream = hevcLeadingPictureStream();
    // NAL type 21 is a CRA picture. The search begins at 1 because entry at the very first unit
    // would not leave out any pictures the later ones refer to.
    std::size_t start = 1;
    while (start < stream.size() && pictureType(stream, start) != 21) ++start;
    ASSERT_LT(start, stream.size());

    DecoderBench bench("cra");
    // The parameter sets come from unit 0 although decoding starts at the CRA, so the decoder has
    // to work from the sets it got at construction.
    auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), false);
    bool trailingSeen = false;
    int raslSkipped = 0;
    int raslDecoded = 0;
    std::size_t pictures = 0;
    for (std::size_t i = start; i < stream.size(); ++i) {
        const unsigned type = pictureType(stream, i);
        // Types 8 and 9 are the two RASL types, RASL_N and RASL_R.
        const bool rasl = type == 8 || type == 9;
        // The fake's input counter tells a picture that was withheld from the library from one
        // that was submitted but has no output yet. The returned optional is empty in both cases.
        const int inputsBefore = bench.control().decodeInputs;
        const auto picture = decoder->decode(stream[i], i * kFrameNs);
        if (rasl && !trailingSeen) {
            EXPECT_FALSE(picture.has_value());
            EXPECT_EQ(bench.control().decodeInputs, inputsBefore) << i;
            ++raslSkipped;
        } else {
            EXPECT_EQ(bench.control().decodeInputs, inputsBefore + 1) << i;
            if (rasl) ++raslDecoded;
        }
        // Types 0 to 5 are the trailing picture types. From the first one on, RASL pictures have
        // their references and must be submitted.
        if (type <= 5) trailingSeen = true;
        if (picture) ++pictures;
    }
    pictures += drainAll(*decoder).size();
    // Both counters must be above zero. Otherwise a stream without RASL pictures on one side of
    // the first trailing picture would pass without testing the rule.
    EXPECT_GT(raslSkipped, 0);
    EXPECT_GT(raslDecoded, 0);
    // Units before the entry point and skipped RASL pictures give no output; the rest must each
    // come out. With 20 units, start 8 and 3 skipped, 9 pictures are expected.
    EXPECT_EQ(pictures, stream.size() - start - static_cast<std::size_t>(raslSkipped));
}

// RADL pictures refer only to their IRAP picture and are always decoded.
TEST(VplDecoder, RadlPicturesAreDecoded) {
    // The empty key set leaves key pictures to x265, which places one every 8 frames. The closed
    // GOP with radl=3 puts RADL pictures in front of the later ones.
    const std::vector<Bytes>& stream =
        hevcStream(ChromaFormat::Chroma420, 16, "keyint=8:min-keyint=8:bframes=3:rc-lookahead=4:open-gop=0:radl=3:scenecut=0", {});
    DecoderBench bench("radl");
    auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), false);
    int radl = 0;
    std::size_t pictures = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const unsigned type = pictureType(stream, i);
        // Types 6 and 7 are RADL_N and RADL_R. The count proves that the stream really contains
        // them.
        if (type == 6 || type == 7) ++radl;
        if (decoder->decode(stream[i], i * kFrameNs)) ++pictures;
    }
    // B pictures are decoded out of display order, so some pictures may leave with a later call or
    // only with the drain. The total counts both ways out.
    pictures += drainAll(*decoder).size();
    EXPECT_GT(radl, 0);
    EXPECT_EQ(bench.control().decodeInputs, static_cast<int>(stream.size()));
    EXPECT_EQ(pictures, stream.size());
}

TEST(VplDecoder, LibraryStatusesOfOnePass) {
    const std::vector<Bytes>& stream = hevcStream(ChromaFormat::Chroma420);
    const Bytes sets = parameterSetsOf(stream[0]);
    {
        // Busy twice, then more surface: the same unit is offered again each time.
        DecoderBench bench("statuses-retry");
        bench.control().decodeStatuses[0] = MFX_WRN_DEVICE_BUSY;
        bench.control().decodeStatuses[1] = MFX_WRN_DEVICE_BUSY;
        bench.control().decodeStatuses[2] = MFX_ERR_MORE_SURFACE;
        // The first three decode calls take the scripted statuses in order and the fourth runs
        // normally, which gives the four calls checked below.
        bench.control().decodeStatusCount = 3;
        auto decoder = openDecoder(bench, sets, false);
        const auto picture = decoder->decode(stream[0], 5 * kFrameNs);
        ASSERT_TRUE(picture.has_value());
        // The retries must not lose or change the timestamp that belongs to the unit.
        EXPECT_EQ(picture->timestampNs, 5 * kFrameNs);
        EXPECT_EQ(bench.control().decodeCalls, 4);
    }
    {
        DecoderBench bench("statuses-more-data");
        // MORE_DATA means that the input was taken without a picture being ready, so the first
        // call returns nothing and raises no error. The GPU hang on the second call, status -21,
        // is not retried.
        bench.control().decodeStatuses[0] = MFX_ERR_MORE_DATA;
        bench.control().decodeStatuses[1] = MFX_ERR_GPU_HANG;
        bench.control().decodeStatusCount = 2;
        auto decoder = openDecoder(bench, sets, false);
        EXPECT_FALSE(decoder->decode(stream[0], 0).has_value());
        EXPECT_EQ(errorOf([&] { decoder->decode(stream[1], kFrameNs); }), "oneVPL decode input status=-21");
    }
}

TEST(VplDecoder, PendingTimestamps) {
    // Key pictures sit at 0 and 66. That leaves room to fill the 64 pending entries, overflow at
    // unit 64, lose unit 65 and restart at unit 66.
    const std::vector<Bytes>& stream = hevcStream(ChromaFormat::Chroma420, 70, "open-gop=0", {0, 66});
    // Type 20 is an IDR picture without leading pictures. The restart below depends on it being at
    // index 66.
    ASSERT_EQ(pictureType(stream, 66), 20u);
    {
        // 1 ns rounds to the same 90 kHz tick as 0.
        DecoderBench bench("same-tick");
        // The first output is held back, so its timestamp entry stays pending and can collide with
        // the next input.
        bench.control().withholdOutputs = 1;
        auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), false);
        EXPECT_FALSE(decoder->decode(stream[0], 0).has_value());
        EXPECT_EQ(errorOf([&] { decoder->decode(stream[1], 1); }), "oneVPL input timestamp is repeated or queue is full");
        // A repeated tick refuses just that input. The references stay valid and the gate stays
        // open, unlike after the full queue below.
        EXPECT_FALSE(decoder->awaitingKeyFrame());
    }
    DecoderBench bench("queue-full");
    bench.control().withholdOutputs = 64;
    auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), false);
    // Each step is about 1,500 ticks of 90 kHz, so these 64 timestamps are distinct and the next
    // error comes from the number of entries.
    for (std::size_t i = 0; i < 64; ++i) EXPECT_FALSE(decoder->decode(stream[i], i * kFrameNs).has_value());
    EXPECT_EQ(errorOf([&] { decoder->decode(stream[64], 64 * kFrameNs); }),
              "oneVPL input timestamp is repeated or queue is full");
    // The lost pictures do not block the stream: it starts again at the next key picture.
    EXPECT_TRUE(decoder->awaitingKeyFrame());
    // Unit 65 is a predicted picture, so it has to be dropped before the library is called. The
    // unchanged call count proves it.
    const int calls = bench.control().decodeCalls;
    EXPECT_FALSE(decoder->decode(stream[65], 65 * kFrameNs).has_value());
    EXPECT_EQ(bench.control().decodeCalls, calls);
    // The 64 withheld outputs never arrived, yet the key picture is accepted. That works only
    // because the overflow dropped the old entries.
    const auto picture = decoder->decode(stream[66], 66 * kFrameNs);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->timestampNs, 66 * kFrameNs);
    EXPECT_TRUE(decoder->decode(stream[67], 67 * kFrameNs).has_value());
}

// A picture the library gives back after its entry was dropped with a full map fails
// the timestamp check, and its surface goes straight back to the library.
TEST(VplDecoder, LateOutputOfADroppedEntry) {
    const std::vector<Bytes>& stream = hevcStream(ChromaFormat::Chroma420, 70, "open-gop=0", {0, 66});
    DecoderBench bench("late-output");
    // The fake decodes but queues its outputs, so unlike withheld ones they do come back once the
    // decoder is drained.
    bench.control().queueOutputs = 1;
    auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), true, makeDevice());
    for (std::size_t i = 0; i < 64; ++i) EXPECT_FALSE(decoder->decode(stream[i], i * kFrameNs).has_value());
    // The refused unit 64 clears the pending entries, while the library still holds the 64
    // pictures that belonged to them.
    EXPECT_EQ(errorOf([&] { decoder->decode(stream[64], 64 * kFrameNs); }),
              "oneVPL input timestamp is repeated or queue is full");
    EXPECT_EQ(errorOf([&] { drainAll(*decoder); }), "oneVPL output timestamp does not match an input picture");
    // The drain stops at the first picture without an entry, so a single surface was handed out.
    // It must be released on the error path, and its texture must be gone as well.
    EXPECT_EQ(bench.control().surfacesOut, 1);
    EXPECT_EQ(bench.control().surfacesReleased, 1);
    EXPECT_EQ(bench.liveTextures(), 0u);
}

TEST(VplDecoder, TenBitHeaderCannotKeepTheNegotiatedDepth) {
    DecoderBench bench("ten-bit");
    // The parameter sets still say 8 bits, so construction succeeds. It is the library's own
    // header result that reports ten bits, and the decoder has to catch it before initialising, as
    // the zero count shows.
    bench.control().tenBitHeader = 1;
    const std::vector<Bytes>& stream = hevcStream(ChromaFormat::Chroma420);
    auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), false);
    EXPECT_EQ(errorOf([&] { decoder->decode(stream[0], 0); }), "oneVPL decoder cannot preserve negotiated chroma/depth");
    EXPECT_EQ(bench.control().decodeInits, 0);
}

// One scripted fault: the change to the fake's control block, the kind of output it applies to and
// the exact error text expected from decoding.
struct FaultCase {
    const char* name;
    bool gpu;
    // Runs before the decoder is opened. `foreign` is a device other than the decoder's own, and
    // the script may store its address, so the test keeps it alive through all the cases.
    std::function<void(FakeVplControl&, Platform::Gpu::Device& foreign)> script;
    const char* error;
};

// Every surface check with its text. Whatever failed, the library got all of its
// surfaces back and the stream's later pictures are still refused or decoded cleanly.
TEST(VplDecoder, OutputFaults) {
    const std::vector<Bytes>& stream = hevcStream(ChromaFormat::Chroma420, 8);
    auto foreign = makeDevice();
    const FaultCase cases[] = {
        {"crop", false, [](FakeVplControl& c, auto&) { c.cropShrink = 2; },
         "oneVPL decoded output format/corruption mismatch"},
        {"crop-gpu", true, [](FakeVplControl& c, auto&) { c.cropShrink = 2; },
         "oneVPL decoded output format/corruption mismatch"},
        {"corrupt", false, [](FakeVplControl& c, auto&) { c.corruptOutput = 1; },
         "oneVPL decoded output format/corruption mismatch"},
        {"timestamp", true, [](FakeVplControl& c, auto&) { c.decodeTimestampShift = 1; },
         "oneVPL output timestamp does not match an input picture"},
        {"foreign-device", true, [](FakeVplControl& c, auto& other) { c.foreignDevice = &other; },
         "oneVPL GPU surface differs from renderer device/format"},
        {"resource-type", true, [](FakeVplControl& c, auto&) { c.nativeResourceType = MFX_RESOURCE_DX11_TEXTURE; },
         "oneVPL native output is not D3D11"},
        {"no-native-handle", true, [](FakeVplControl& c, auto&) { c.withoutNativeHandle = 1; },
         "oneVPL native surface lease unavailable"},
        {"surfaces", false, [](FakeVplControl& c, auto&) { c.suggestedSurfaces = 33; },
         "oneVPL decoder surfaces exceed limit"},
        {"exhausted", false, [](FakeVplControl& c, auto&) { c.holdAllSurfaces = 1; },
         "oneVPL exhausted decoder surfaces"},
        {"pitch", false, [](FakeVplControl& c, auto&) { c.outputPitch = 4096; }, "Invalid oneVPL decoded pixel layout"},
        {"outside-pool", false, [](FakeVplControl& c, auto&) { c.outputOutsidePool = 1; },
         "Invalid oneVPL decoded pixel layout"},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderBench bench(c.name);
        c.script(bench.control(), *foreign);
        // Construction is outside errorOf, so a fault that already broke it would fail the test.
        // No device is passed either, so GPU cases use one the decoder made, which differs from
        // `foreign`.
        auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), c.gpu);
        std::string error;
        // A fault need not show on the first unit, so up to eight are fed and the loop ends at the
        // first error.
        for (std::size_t i = 0; i < stream.size() && error.empty(); ++i) {
            error = errorOf([&] { decoder->decode(stream[i], i * kFrameNs); });
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(bench.control().surfacesReleased, bench.control().surfacesOut);
        EXPECT_EQ(bench.liveTextures(), 0u);
    }
}

// Drain pulls what the library still holds; a second drain finds nothing after one
// pass, and decoding resumes at the next key picture.
TEST(VplDecoder, DrainTwiceAndResume) {
    using VideoBackend::videoNegotiation::testing::hevcLeadingPictureStream;
    const std::vector<Bytes>& stream = hevcLeadingPictureStream();
    DecoderBench bench("drain");
    auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), true);
    // Unit 0 starts the stream, so the search for a later CRA begins at 1. The check after it also
    // needs a unit behind the CRA, because that unit is used as the one to be refused.
    std::size_t cra = 1;
    while (cra < stream.size() && pictureType(stream, cra) != 21) ++cra;
    ASSERT_LT(cra + 1, stream.size());
    // Collects timestamps from decoding and from the drain together. Reordered pictures do not
    // leave in submission order, so the list is sorted before it is compared with the inputs.
    std::vector<std::uint64_t> timestamps;
    for (std::size_t i = 0; i < cra; ++i) {
        if (auto picture = decoder->decode(stream[i], i * kFrameNs)) timestamps.push_back(picture->timestampNs);
    }
    const std::vector<Nv12Image> drained = drainAll(*decoder);
    for (const Nv12Image& picture : drained) timestamps.push_back(picture.timestampNs);
    EXPECT_FALSE(drained.empty());
    // Every submitted picture came out exactly once.
    std::sort(timestamps.begin(), timestamps.end());
    // Equal sizes make the indexing below valid. A lost picture or one delivered twice would show
    // either here or in the comparison.
    ASSERT_EQ(timestamps.size(), cra);
    for (std::size_t i = 0; i < cra; ++i) EXPECT_EQ(timestamps[i], i * kFrameNs);
    EXPECT_TRUE(decoder->awaitingKeyFrame());

    const int calls = bench.control().decodeCalls;
    EXPECT_TRUE(drainAll(*decoder).empty());
    // The empty drain needs one call to learn that nothing is left, and it must not loop beyond
    // that.
    EXPECT_EQ(bench.control().decodeCalls, calls + 1);

    // Only the next key picture starts again, with the parameter sets in front.
    EXPECT_FALSE(decoder->decode(stream[cra + 1], 100 * kFrameNs).has_value());
    EXPECT_EQ(bench.control().decodeCalls, calls + 1);
    // The result is ignored because the library may hold the picture back for reordering. The call
    // count and the gate show that the unit was accepted.
    decoder->decode(stream[cra], 101 * kFrameNs);
    EXPECT_EQ(bench.control().decodeCalls, calls + 2);
    EXPECT_FALSE(decoder->awaitingKeyFrame());
    // Resuming goes on with the decoder initialised at the start; a second initialisation would
    // raise this count to 2.
    EXPECT_EQ(bench.control().decodeInits, 1);
}

TEST(VplDecoder, DrainGivesAtMost32Pictures) {
    const std::vector<Bytes>& stream = hevcStream(ChromaFormat::Chroma420, 34, "open-gop=0", {0});
    // The two sizes sit on either side of the limit: 32 queued pictures drain normally, the 33rd
    // makes the drain fail.
    for (const std::size_t inFlight : {std::size_t{32}, std::size_t{33}}) {
        DecoderBench bench("drain-limit-" + std::to_string(inFlight));
        bench.control().queueOutputs = 1;
        auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), false);
        for (std::size_t i = 0; i < inFlight; ++i) EXPECT_FALSE(decoder->decode(stream[i], i * kFrameNs).has_value());
        if (inFlight == 32) {
            const auto drained = drainAll(*decoder);
            ASSERT_EQ(drained.size(), 32u);
            // The inputs were numbered 0 to 31, so the last picture carrying 31 frame times shows
            // that the end of the queue was reached in order.
            EXPECT_EQ(drained.back().timestampNs, 31 * kFrameNs);
        } else {
            // Going over the limit is an error for the whole drain, not a shortened list of 32
            // pictures.
            EXPECT_EQ(errorOf([&] { drainAll(*decoder); }), "oneVPL drain limit");
        }
    }
}

TEST(VplDecoder, DrainStopsAtTheDeadlineOrStop) {
    const std::vector<Bytes>& stream = hevcStream(ChromaFormat::Chroma420);
    DecoderBench bench("drain-stop");
    auto decoder = openDecoder(bench, parameterSetsOf(stream[0]), false);
    // The one submitted picture has already left, so the errors below come from the stop or the
    // deadline and not from a picture still held.
    ASSERT_TRUE(decoder->decode(stream[0], 0).has_value());
    std::stop_source stop;
    stop.request_stop();
    // The deadline is still two seconds away, so only the stop request can end this drain. The
    // next check swaps the roles, with a token that cannot stop and a deadline already past.
    EXPECT_EQ(errorOf([&] { decoder->drain(stop.get_token(), Clock::now() + std::chrono::seconds(2)); }),
              "oneVPL decode timeout/cancelled");
    EXPECT_EQ(errorOf([&] { decoder->drain(std::stop_token{}, Clock::now() - std::chrono::seconds(1)); }),
              "oneVPL decode timeout/cancelled");
}

}  // namespace
