/*
 * Checks the oneVPL helpers by value: time conversion, status checks, format maps, the layout of a
 * system-memory surface and the wait on a sync point. The conversion and surface tests call the
 * code directly and need no session. The wait tests do need one, so their fixture puts a fake
 * dispatcher in a temporary folder, points the library search there and scripts the fake through a
 * control block before opening the session. Failures are compared by their whole message, so a
 * change of wording in the code breaks these tests.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "FakeVplControl.h"
#include "Json/JsonValue.h"
#include "Platform/Library/SharedLibrary.h"
#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/Vpl/VplHelpers.h"
#include "VideoBackend/Vpl/VplPlatform.h"
#include "VideoBackend/Vpl/VplSession.h"
#include "VideoBackend/Vpl/VplSystemSurface.h"

namespace fs = std::filesystem;
using namespace VideoBackend;
using namespace VideoBackend::windows::video;

namespace {

// Turns a thrown std::runtime_error into its text, with "" standing for no such error. Other
// exception types are not caught here and fail the test through the test framework.
template <typename Action>
std::string errorOf(Action action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(VplHelpers, TicksRoundToTheNearest90kHzTick) {
    // The two middle cases sit on either side of half a tick: 5,556 ns is 0.50004 ticks and gives
    // 1, while 5,555 ns is 0.49995 and gives 0. In the last case the product with 90,000 still
    // fits in 64 bits, but adding the rounding half of 500,000,000 would wrap. The expected value
    // is therefore built from whole seconds and the remainder separately.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0}, {1'000'000'000, 90'000}, {5'556, 1}, {5'555, 0}, {16'666'667, 1'500},
        {UINT64_MAX / 90'000, (UINT64_MAX / 90'000) / 1'000'000'000 * 90'000 +
                                  ((UINT64_MAX / 90'000) % 1'000'000'000 * 90'000 + 500'000'000) / 1'000'000'000}};
    for (const auto& [nanoseconds, ticks] : cases) EXPECT_EQ(toVplTicks(nanoseconds), ticks) << nanoseconds;
}

TEST(VplHelpers, StatusCheckFailsOnErrorsAndPartialAcceleration) {
    EXPECT_EQ(errorOf([] { checkVplStatus(MFX_ERR_NONE, "step"); }), "");
    EXPECT_EQ(errorOf([] { checkVplStatus(MFX_WRN_IN_EXECUTION, "step"); }), "");
    EXPECT_EQ(errorOf([] { checkVplStatus(MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, "step"); }), "");
    // Partial acceleration is the one warning here that counts as a failure, though its status is
    // positive like the two accepted above. A check for negative values alone would let it
    // through.
    EXPECT_EQ(errorOf([] { checkVplStatus(MFX_WRN_PARTIAL_ACCELERATION, "Init"); }), "Init status=4");
    EXPECT_EQ(errorOf([] { checkVplStatus(MFX_ERR_NOT_FOUND, "Enum"); }), "Enum status=-9");
}

TEST(VplHelpers, FourCcAndChromaMaps) {
    EXPECT_EQ(vplFourCc(ChromaFormat::Chroma420), static_cast<mfxU32>(MFX_FOURCC_NV12));
    EXPECT_EQ(vplFourCc(ChromaFormat::Chroma422), static_cast<mfxU32>(MFX_FOURCC_YUY2));
    EXPECT_EQ(vplFourCc(ChromaFormat::Chroma444), static_cast<mfxU32>(MFX_FOURCC_AYUV));
    // A value outside the three named formats falls back to the 4:2:0 code.
    EXPECT_EQ(vplFourCc(static_cast<ChromaFormat>(7)), static_cast<mfxU32>(MFX_FOURCC_NV12));
    EXPECT_EQ(vplChromaFormat(ChromaFormat::Chroma420), MFX_CHROMAFORMAT_YUV420);
    EXPECT_EQ(vplChromaFormat(ChromaFormat::Chroma422), MFX_CHROMAFORMAT_YUV422);
    EXPECT_EQ(vplChromaFormat(ChromaFormat::Chroma444), MFX_CHROMAFORMAT_YUV444);
}

TEST(VplHelpers, FormatFromDescription) {
    // Only chroma and bit depth vary; codec and profile stay fixed so that the first check can
    // compare a whole VideoFormat.
    auto description = [](const char* chroma, std::uint64_t bitDepth) {
        return JsonValue::FromObject({{"codec", JsonValue::FromString("h265")},
                                      {"profile", JsonValue::FromString("main444")},
                                      {"chroma", JsonValue::FromString(chroma)},
                                      {"bitDepth", JsonValue::FromUint64(bitDepth)}});
    };
    const VideoFormat format = vplFormatFromDescription(description("444", 8));
    EXPECT_EQ(format, (VideoFormat{"h265", "main444", ChromaFormat::Chroma444}));
    EXPECT_EQ(vplFormatFromDescription(description("422", 8)).chroma, ChromaFormat::Chroma422);
    // An unrecognised chroma string is read as 4:2:0 and does not raise an error, unlike a bit
    // depth other than 8, shown by the 10 below.
    EXPECT_EQ(vplFormatFromDescription(description("411", 8)).chroma, ChromaFormat::Chroma420);
    EXPECT_EQ(errorOf([&] { vplFormatFromDescription(description("420", 10)); }),
              "oneVPL requires 8-bit negotiated pixels");
}

TEST(VplSystemSurface, PitchesAndPlanesFor1920x1088) {
    mfxFrameInfo info{};
    info.Width = 1920;
    info.Height = 1088;
    struct Layout {
        ChromaFormat chroma;
        mfxU16 pitch;
        std::size_t bytes;
    };
    // The pitch is in bytes, not pixels: one byte per pixel for the 4:2:0 luma row, two for packed
    // 4:2:2 and four for packed 4:4:4, so 1920 becomes 1920, 3840 and 7680. The 4:2:0 size adds
    // half a plane of interleaved chroma after the luma.
    for (const Layout& layout : {Layout{ChromaFormat::Chroma420, 1920, 1920u * 1088 * 3 / 2},
                                 Layout{ChromaFormat::Chroma422, 3840, 1920u * 1088 * 2},
                                 Layout{ChromaFormat::Chroma444, 7680, 1920u * 1088 * 4}}) {
        VplSystemSurface surface(info, layout.chroma);
        const std::uint8_t* base = surface.buffer.data();
        EXPECT_EQ(surface.surface.Data.Pitch, layout.pitch);
        EXPECT_EQ(surface.buffer.size(), layout.bytes);
        EXPECT_EQ(surface.surface.Info.Width, 1920);
        switch (layout.chroma) {
            case ChromaFormat::Chroma420:
                EXPECT_EQ(surface.surface.Data.Y, base);
                EXPECT_EQ(surface.surface.Data.UV, base + 1920 * 1088);
                break;
            // Packed 4:2:2 repeats Y, U, Y, V, so the pointers differ only by their byte offset
            // within the first four bytes.
            case ChromaFormat::Chroma422:
                EXPECT_EQ(surface.surface.Data.Y, base);
                EXPECT_EQ(surface.surface.Data.U, base + 1);
                EXPECT_EQ(surface.surface.Data.V, base + 3);
                break;
            // In memory the packed 4:4:4 pixel runs V, U, Y, A, the reverse of what the name AYUV
            // suggests.
            case ChromaFormat::Chroma444:
                EXPECT_EQ(surface.surface.Data.V, base);
                EXPECT_EQ(surface.surface.Data.U, base + 1);
                EXPECT_EQ(surface.surface.Data.Y, base + 2);
                EXPECT_EQ(surface.surface.Data.A, base + 3);
                break;
        }
    }
}

TEST(VplSystemSurface, CopyKeepsPaddingAndRejectsWrongLength) {
    // The 8x6 surface is larger than the 4x4 picture in both directions, so padding exists on the
    // right and below. Its buffer holds 48 luma bytes and then three chroma rows of 8 bytes.
    mfxFrameInfo info{};
    info.Width = 8;
    info.Height = 6;
    VplSystemSurface surface(info, ChromaFormat::Chroma420);
    // A 4x4 picture: luma 1..16, chroma rows 101..104 and 105..108.
    std::vector<std::uint8_t> picture(24);
    for (std::size_t i = 0; i < 16; ++i) picture[i] = static_cast<std::uint8_t>(1 + i);
    for (std::size_t i = 0; i < 8; ++i) picture[16 + i] = static_cast<std::uint8_t>(101 + i);
    surface.copyFrom(picture, packNativeSize(4, 4), ChromaFormat::Chroma420);
    const auto& bytes = surface.buffer;
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);
    // Padding reads 128 in both planes, including luma, so bytes the picture does not cover have a
    // known value.
    EXPECT_EQ(bytes[4], 128);           // beyond the picture's width
    EXPECT_EQ(bytes[8 * 1 + 0], 5);     // second row starts at the pitch
    EXPECT_EQ(bytes[8 * 4 + 0], 128);   // rows beyond the picture's height
    EXPECT_EQ(bytes[48 + 0], 101);      // chroma plane after 8x6 luma
    // Second chroma row, fourth byte: the picture's chroma rows are 4 bytes wide, so this is 101 +
    // 4 + 3 = 108.
    EXPECT_EQ(bytes[48 + 8 + 3], 108);
    EXPECT_EQ(bytes[48 + 4], 128);
    // The third chroma row lies below the picture, which has only two.
    EXPECT_EQ(bytes[48 + 16], 128);

    // One byte too many, 25 in place of 24, is enough for a refusal; the data is not cut to fit.
    picture.push_back(0);
    EXPECT_EQ(errorOf([&] { surface.copyFrom(picture, packNativeSize(4, 4), ChromaFormat::Chroma420); }),
              "oneVPL pixel layout mismatch");
    // A picture larger than the surface, or of another chroma, is refused too.
    std::vector<std::uint8_t> large(frameByteSize(10, 6, ChromaFormat::Chroma420));
    // The buffer has the right length for 10x6, so the refusal comes from the width of 10
    // exceeding the surface's 8.
    EXPECT_EQ(errorOf([&] { surface.copyFrom(large, packNativeSize(10, 6), ChromaFormat::Chroma420); }),
              "oneVPL pixel layout mismatch");
    // Here 64 bytes is correct for 4x4 in 4:4:4 and the picture would fit by size, which leaves
    // the chroma as the reason for refusal.
    std::vector<std::uint8_t> wide(frameByteSize(4, 4, ChromaFormat::Chroma444));
    EXPECT_EQ(errorOf([&] { surface.copyFrom(wide, packNativeSize(4, 4), ChromaFormat::Chroma444); }),
              "oneVPL pixel layout mismatch");
}

// Gives each test an open encoder session on a scripted fake dispatcher. The control block lives
// inside the loaded fake, so control_ is valid only while handle_ is open.
class VplSync : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's folder.
        // Tests in one process share the name, hence the overwriting copy below.
        folder_ = fs::temp_directory_path() / ("pondrell-vplsync-" + std::to_string(getpid()));
        fs::create_directories(folder_);
        fs::copy_file(FAKE_VPL_PATH, folder_ / "libvpl.so.2", fs::copy_options::overwrite_existing);
        folders_.emplace(Platform::LibraryFolders{folder_, {}});
        // Opening the same file the session will find gives both the same loaded module, and so
        // the same control block.
        handle_ = dlopen((folder_ / "libvpl.so.2").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr);
        control_ = reinterpret_cast<FakeVplControl* (*)()>(dlsym(handle_, "FakeVplGetControl"))();
        *control_ = FakeVplControl{};
        // The index of the enumeration step that fails; -1 matches none, whereas 0 would fail the
        // first.
        control_->failEnumerationAt = -1;
        control_->queryImpl = MFX_IMPL_HARDWARE;
        FakeVplImplementation& implementation = control_->implementations[control_->implementationCount++];
        implementation.vendorId = 0x8086;
        implementation.impl = MFX_IMPL_TYPE_HARDWARE;
        implementation.accelerationMode = kVplAccelerationMode;
        implementation.encoderCodec = MFX_CODEC_HEVC;
        // Opened last, since the session looks up the library and reads the scripted
        // implementation while it is being constructed.
        session_.emplace(true);
    }
    void TearDown() override {
        // The session goes first because it still calls into the fake; the module is closed and
        // its folder removed only after that.
        session_.reset();
        folders_.reset();
        dlclose(handle_);
        fs::remove_all(folder_);
    }

    // An opaque, non-null handle for the fake. It points at a member, so it stays valid for the
    // whole test.
    mfxSyncPoint syncPoint() { return reinterpret_cast<mfxSyncPoint>(&token_); }

    fs::path folder_;
    std::optional<Platform::ScopedLibraryFolders> folders_;
    void* handle_ = nullptr;
    FakeVplControl* control_ = nullptr;
    std::optional<VplSession> session_;
    int token_ = 0;
};

TEST_F(VplSync, WaitOutcomes) {
    const auto start = std::chrono::steady_clock::time_point{};
    // A made-up clock that moves 10 ms per reading, so the timeout is reached without real
    // waiting.
    auto clock = [now = start]() mutable {
        now += std::chrono::milliseconds(10);
        return now;
    };
    const auto deadline = start + std::chrono::seconds(1);

    EXPECT_EQ(errorOf([&] { syncVplOperation(*session_, nullptr, {}, deadline, clock); }),
              "oneVPL missing hardware sync point");

    control_->syncStatus = MFX_ERR_NONE;
    EXPECT_EQ(errorOf([&] { syncVplOperation(*session_, syncPoint(), {}, deadline, clock); }), "");

    control_->syncStatus = MFX_WRN_IN_EXECUTION;
    control_->syncCalls = 0;
    EXPECT_EQ(errorOf([&] { syncVplOperation(*session_, syncPoint(), {}, deadline, clock); }),
              "oneVPL hardware timeout");
    // From a fresh clock, readings of 10 ms to 990 ms lie before the one-second deadline, which
    // makes 99 polls; the hundredth reading reaches the deadline and ends the wait.
    EXPECT_EQ(control_->syncCalls, 99);

    std::stop_source stop;
    // The stop is requested before the wait begins while the fake still reports work in progress,
    // so the message shows that cancellation, not the deadline, ended it.
    stop.request_stop();
    EXPECT_EQ(errorOf([&] { syncVplOperation(*session_, syncPoint(), stop.get_token(), deadline, clock); }),
              "oneVPL cancelled");

    control_->syncStatus = MFX_ERR_DEVICE_LOST;
    EXPECT_EQ(errorOf([&] { syncVplOperation(*session_, syncPoint(), {}, deadline, clock); }),
              "oneVPL hardware synchronization status=-13");
}
