/*
 * Sends a known drawing and cursor through the whole picture path on a virtual X server and
 * measures what comes out. Capture callbacks gather frames and cursor records in one locked store,
 * and the test waits on it before stopping the capture. The cursor records then make a round trip
 * through their wire form, while the frames are converted, encoded and marked once. Those same
 * units are decoded twice, by a session that yields bytes and by one that yields textures on
 * another device. Each decoded picture is compared with the original drawing, so the screen must
 * not change during capture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Protocol/Wire/CursorMessages.h"
#include "Protocol/Timing/FrameMarker.h"
#include "ShareScreen/Picture/D3D11VideoFrame.h"
#include "ShareScreen/Capture/DesktopDuplicationCapture.h"
#include "ShareScreen/Picture/GpuBgraToNv12.h"
#include "ShareScreen/Codec/H264Decoder.h"
#include "ShareScreen/Codec/VideoDecoderSession.h"
#include "ShareScreen/Codec/VideoEncoderSession.h"
#include "Support/Video/GpuTestSupport.h"
#include "Support/X11/PngRead.h"
#include "Support/X11/XvfbServer.h"

#include "Support/X11/ArgbCursor.h"
#include "ShareScreen/Picture/Nv12ToBgra.h"

namespace ShareScreen {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Index i stands for the same picture in the frames, the encoded units, the key-frame flags and
// the markers.
constexpr std::size_t kPictures = 31;
constexpr int kPointerX = 400;
constexpr int kPointerY = 300;
constexpr int kCursorSide = 32;

// B, G, R, X rows: colour blocks on even coordinates above, a grey gradient at the lower
// left and fine grey detail at the lower right.
Bytes drawnPicture() {
    // Entries are in B, G, R order, so {40, 40, 200} is a red.
    const std::uint8_t palette[][3] = {{40, 40, 200}, {40, 200, 40}, {200, 40, 40},
                                       {40, 220, 220}, {200, 200, 40}, {200, 40, 200}};
    Bytes bgrx(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* pixel = &bgrx[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            if (y < kHeight / 2) {
                // Blocks are 32 pixels wide and high, and the colour moves on by one per block in
                // both directions: x=64, y=32 gives 2 + 1 = 3, the fourth entry. NV12 keeps one
                // colour sample per 2x2 pixels, so edges on even coordinates keep two colours out
                // of one sample.
                const auto& colour = palette[(x / 32 + y / 32) % 6];
                pixel[0] = colour[0];
                pixel[1] = colour[1];
                pixel[2] = colour[2];
            } else {
                // The gradient runs from 16 at x=0 to 16 + 639 * 220 / 640 = 235 at x=639. The
                // detail on the right is a chequerboard of 2x2 cells of 110 and 150. Both are
                // grey, so they test brightness alone.
                const int grey = x < kWidth / 2 ? 16 + x * 220 / (kWidth / 2) : ((x / 2 + y / 2) % 2 ? 150 : 110);
                pixel[0] = pixel[1] = pixel[2] = static_cast<std::uint8_t>(grey);
            }
        }
    }
    return bgrx;
}

// Premultiplied 0xAARRGGBB: opaque red above, half-transparent blue below.
std::vector<std::uint32_t> cursorPixels(std::uint32_t lowerHalf = 0x80000080u) {
    // Of the 1024 pixels the first 512 are the upper half. In the default lower colour, blue 0x80
    // under alpha 0x80 is full blue at half opacity, since the colour is already multiplied by
    // alpha.
    std::vector<std::uint32_t> pixels(kCursorSide * kCursorSide, 0xFFFF0000u);
    std::fill(pixels.begin() + kCursorSide * kCursorSide / 2, pixels.end(), lowerHalf);
    return pixels;
}

// Compares B, G and R and skips the fourth byte, which the drawing leaves at 0. The first buffer
// must be at least as long as the second, which sets the loop's end.
double psnr(const Bytes& bgra, const Bytes& bgrx) {
    double squares = 0;
    std::size_t samples = 0;
    for (std::size_t i = 0; i < bgrx.size(); i += 4) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
            const double difference = double(bgra[i + channel]) - double(bgrx[i + channel]);
            squares += difference * difference;
            ++samples;
        }
    }
    const double mse = squares / double(samples);
    // Equal pictures would divide by zero, so they score a fixed 99. A mean squared error of 6.5
    // gives about 40 dB, the limit used below.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The NV12 picture of one texture slice, rows packed.
Bytes nv12Of(Platform::Gpu::Device& device, const D3D11VideoFrame& frame) {
    const Bytes slice =
        Platform::Gpu::Testing::readBack(device, frame.texture, static_cast<std::uint32_t>(frame.subresourceIndex));
    const std::size_t width = frame.desc.Width;
    // The chroma plane begins after all luma rows of the texture, which can be larger than the
    // picture. Its offset therefore comes from the texture's size, while the copies below cut each
    // row to the picture's width.
    const std::size_t luma = width * frame.desc.Height;
    Bytes nv12;
    for (int row = 0; row < kHeight; ++row) {
        nv12.insert(nv12.end(), slice.begin() + row * width, slice.begin() + row * width + kWidth);
    }
    // Chroma has half the rows but as many bytes in each: 640 interleaved pairs make 1280 bytes.
    // The result is 1280 * 720 * 3 / 2 = 1,382,400 bytes.
    for (int row = 0; row < kHeight / 2; ++row) {
        const auto start = slice.begin() + static_cast<std::ptrdiff_t>(luma + row * width);
        nv12.insert(nv12.end(), start, start + kWidth);
    }
    return nv12;
}

// What the capture session hands out while it runs.
struct Captured {
    // Held by the capture's handlers while they append to the vectors, and by WaitUntil while it
    // tests them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CapturedFrame> frames;
    std::vector<ShareScreenCursorImage> images;
    std::vector<ShareScreenCursorState> states;

    template <typename Predicate>
    bool WaitUntil(Predicate done) {
        std::unique_lock guard(lock);
        // The condition is tested under the lock before the first sleep, so a notification sent
        // earlier isn't missed. After 30 seconds without success the result is false and the test
        // fails instead of hanging.
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return done(*this); });
    }
};

struct Road {
    const char* name;
    bool negotiated;
};

// Screen -> capture (cursor kept apart) -> GPU BGRA-to-NV12 -> encoder session -> frame
// marker -> decoder session, on the legacy road and on the negotiated road into a
// renderer's textures; the cursor travels as wire records.
TEST(EndToEnd, TheDrawnScreenAndItsCursorArriveThroughCaptureEncodeAndDecode) {
    TestSupport::XvfbServer server(kWidth, kHeight, 24);
    const Bytes screen = drawnPicture();
    // Started before the capture because its device is handed to Start below: the captured
    // textures must live where they are converted and encoded.
    VideoEncoderSession encoder;
    ASSERT_TRUE(encoder.Start(kWidth, kHeight, 30, 20'000'000, true)) << encoder.LastError();
    ASSERT_FALSE(encoder.UsesVideoBackend());
    const auto encoderDevice = encoder.GpuDevice();
    ASSERT_TRUE(encoderDevice);
    Captured captured;
    std::uint32_t secondRevision = 0;
    TestSupport::RunWithDisplay(server.DisplayName(), [&] {
        TestSupport::XTestClient client;
        // Drawn before the capture starts, so the first frame already shows the full picture.
        client.PutBgra(0, 0, kWidth, kHeight, screen);
        Display* display = client.connection().display();
        XDefineCursor(display, client.connection().root(),
                      TestSupport::MakeArgbCursor(display, cursorPixels(), kCursorSide, kCursorSide, 5, 7));
        client.WarpPointer(kPointerX, kPointerY);

        DesktopDuplicationCapture capture;
        capture.SetFrameHandler([&](CapturedFrame frame) {
            std::lock_guard guard(captured.lock);
            // Frames beyond the 31st are let go, so a capture that runs on doesn't hold ever more
            // textures.
            if (captured.frames.size() < kPictures) {
                captured.frames.push_back(std::move(frame));
            }
            captured.changed.notify_all();
        });
        capture.SetCursorHandlers(
            [&](const ShareScreenCursorImage& image) {
                std::lock_guard guard(captured.lock);
                captured.images.push_back(image);
                captured.changed.notify_all();
                return true;
            },
            [&](const ShareScreenCursorState& state) {
                std::lock_guard guard(captured.lock);
                captured.states.push_back(state);
                captured.changed.notify_all();
                return true;
            });
        ASSERT_TRUE(capture.Start(kWidth, kHeight, 30, true, L"", encoderDevice));
        ASSERT_TRUE(captured.WaitUntil([](const Captured& c) {
            return c.frames.size() == kPictures && !c.images.empty() && !c.states.empty();
        }));
        const std::size_t imagesBefore = captured.images.size();
        // Same size and hotspot, but the lower half is now opaque blue; a change of pixels alone
        // must bring a new image.
        XDefineCursor(display, client.connection().root(),
                      TestSupport::MakeArgbCursor(display, cursorPixels(0xFF0000FFu), kCursorSide, kCursorSide, 5, 7));
        // Xlib buffers requests that need no reply. Without the flush the new cursor might never
        // reach the server while the test waits for it.
        XFlush(display);
        ASSERT_TRUE(captured.WaitUntil([&](const Captured& c) { return c.images.size() > imagesBefore; }));
        secondRevision = captured.images.back().revision;
        capture.Stop();
    });
    // A failed ASSERT inside the lambda leaves only the lambda, so the count is checked again
    // before the frames are used.
    ASSERT_EQ(captured.frames.size(), kPictures);

    // The cursor, through its wire records.
    ShareScreenCursorState state;
    ASSERT_TRUE(ParseCursorState(SerializeCursorState(captured.states.back()), state));
    EXPECT_TRUE(state.visible);
    // Compared in whole millionths, as plain float equality would be too strict after the round
    // trip: 400 / 1280 = 0.3125 is 312,500.
    EXPECT_EQ(ToMillionths(state.x), ToMillionths(float(kPointerX) / kWidth));
    EXPECT_EQ(ToMillionths(state.y), ToMillionths(float(kPointerY) / kHeight));
    ShareScreenCursorImage image;
    ASSERT_TRUE(ParseCursorImage(SerializeCursorImage(captured.images.front()), image));
    EXPECT_FLOAT_EQ(image.hotspotX, 5.0f);
    EXPECT_FLOAT_EQ(image.hotspotY, 7.0f);
    EXPECT_FLOAT_EQ(image.logicalWidth, 32.0f);
    EXPECT_FLOAT_EQ(image.logicalHeight, 32.0f);
    std::uint32_t pngWidth = 0;
    std::uint32_t pngHeight = 0;
    const Bytes pixels = TestSupport::DecodePngBgra(image.png, pngWidth, pngHeight);
    ASSERT_EQ(pngWidth, 32u);
    ASSERT_EQ(pngHeight, 32u);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const bool upper = i / 4 < kCursorSide * kCursorSide / 2;
        // The PNG holds colours not multiplied by alpha, so the lower half's blue 0x80 at alpha
        // 0x80 comes back as 255 with alpha 128. The tolerance of 1 below allows for rounding in
        // that division.
        const Bytes expected = upper ? Bytes{0, 0, 255, 255} : Bytes{255, 0, 0, 128};
        for (std::size_t c = 0; c < 4; ++c) {
            EXPECT_NEAR(pixels[i + c], expected[c], 1) << "pixel " << i / 4 << " channel " << c;
        }
    }
    EXPECT_GT(secondRevision, captured.images.front().revision);

    // The pictures: converted on the encoder's device, encoded from the texture, marked.
    const auto converter = CreateGpuBgraToNv12();
    std::vector<Bytes> units;
    std::vector<bool> keyFrames;
    for (std::size_t i = 0; i < kPictures; ++i) {
        std::shared_ptr<IGpuVideoFrame> nv12;
        ASSERT_TRUE(converter->Convert(captured.frames[i].gpuFrame, kWidth, kHeight, nv12)) << converter->LastError();
        H264EncodedFrame unit;
        ASSERT_TRUE(encoder.EncodeGpuFrame(nv12, unit)) << encoder.LastError();
        if (i == 0) {
            EXPECT_TRUE(unit.keyFrame);
        }
        keyFrames.push_back(unit.keyFrame);
        // Goes into the encoded data after encoding, so both roads decode marked units.
        ASSERT_TRUE(InsertFrameMarker(ShareScreenCodec::H264, 1000 + i, unit.data));
        units.push_back(std::move(unit.data));
    }

    for (const Road road : {Road{"legacy", false}, Road{"negotiated, renderer device", true}}) {
        SCOPED_TRACE(road.name);
        VideoDecoderSession session;
        // A device separate from the encoder's, as a renderer would have. The legacy road creates
        // it too but never hands it to the session.
        const auto renderer =
            std::make_shared<D3D11VideoDevice>(Platform::Gpu::Device::create(Platform::Gpu::DeviceOptions{}));
        if (road.negotiated) {
            VideoStreamConfiguration stream;
            stream.width = kWidth;
            stream.height = kHeight;
            session.SetNegotiatedFormat(stream, true);
            session.SetRendererDevice(renderer);
        }
        std::size_t decoded = 0;
        for (std::size_t i = 0; i < units.size(); ++i) {
            Nv12Frame picture;
            // The index doubles as the receive time, so the negotiated road can check that it
            // comes back unchanged. A unit may yield no picture, but only with this one message;
            // any other error fails the test.
            if (!session.Decode(units[i].data(), units[i].size(), kWidth, kHeight, ShareScreenCodec::H264, picture, i)) {
                EXPECT_EQ(session.LastError(), "decoder produced no output") << i;
                continue;
            }
            ++decoded;
            Bytes nv12 = picture.bytes;
            if (road.negotiated) {
                const auto frame = std::dynamic_pointer_cast<D3D11VideoFrame>(picture.gpuFrame);
                ASSERT_TRUE(frame);
                nv12 = nv12Of(*renderer->device, *frame);
                EXPECT_TRUE(picture.hasFrameMetadata);
                // Ties the picture to the unit just passed in; one held back from an earlier unit
                // would carry a lower number.
                EXPECT_EQ(picture.frameMarker, 1000 + i);
                EXPECT_EQ(picture.receivedAt, i);
            }
            Bytes bgra;
            ASSERT_TRUE(ConvertNv12ToBgra(nv12, kWidth, kHeight, bgra));
            const double quality = psnr(bgra, screen);
            EXPECT_GE(quality, 40.0) << "picture " << i;
            if (i <= 1 || keyFrames[i] || i == kPictures - 1) {
                std::cout << road.name << " picture " << i << ": PSNR " << quality << " dB\n";
            }
        }
        // At most one of the 31 units may go without a picture.
        EXPECT_GE(decoded, units.size() - 1);
    }
}

}  // namespace
}  // namespace ShareScreen
