#pragma once

// The oneVPL decoder's test bench: the fake dispatcher with its video memory on the
// stand-in device, libx265 streams, and libavcodec's own decode as the oracle.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FakeDispatcher.h"
#include "FakeVplTextures.h"
#include "Platform/Gpu/Device.h"
#include "Support/Video/VideoTestStreams.h"
#include "VideoBackend/Bitstream/AccessUnitParser.h"
#include "VideoBackend/Color/Nv12Image.h"

namespace VplTest {

using TestSupport::Bytes;
using VideoBackend::ChromaFormat;

inline constexpr std::uint64_t kFrameNs = 16'666'667;

inline Bytes parameterSetsOf(const Bytes& unit) {
    return VideoBackend::videoNegotiation::parseAccessUnitIrap(unit, "h265").parameterSets;
}

// The picture NAL type of a unit of `stream`, whose first unit carries the parameter sets.
inline unsigned pictureType(const std::vector<Bytes>& stream, std::size_t index) {
    const auto unit = VideoBackend::videoNegotiation::parseAccessUnitIrap(stream.at(index), "h265",
                                                                         parameterSetsOf(stream.at(0)));
    return static_cast<unsigned>(unit.pictureNalType);
}

// Streams by chroma and options, encoded once per test program.
inline const std::vector<Bytes>& hevcStream(ChromaFormat chroma, int frames = 4, const std::string& params = "open-gop=0",
                                            std::set<int> keys = {0}) {
    static std::map<std::string, std::vector<Bytes>> cache;
    const std::string key = std::to_string(static_cast<int>(chroma)) + "/" + std::to_string(frames) + "/" + params +
                            "/" + std::to_string(keys.size()) + "/" + std::to_string(keys.empty() ? 0 : *keys.rbegin());
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    TestSupport::StreamOptions options;
    options.width = 128;
    options.height = 96;
    options.chroma = chroma;
    options.frames = frames;
    options.params = params;
    options.forceKeyFrames = std::move(keys);
    return cache.emplace(key, TestSupport::encodeStream(options)).first->second;
}

inline std::shared_ptr<Platform::Gpu::Device> makeDevice() {
    return Platform::Gpu::Device::create(Platform::Gpu::DeviceOptions{});
}

// The fake with one Intel hardware implementation and its textures on the test's side.
class DecoderBench {
public:
    explicit DecoderBench(const std::string& name) : fake_(name), textures_(fake_.control()) {
        fake_.add(intelHardware("Intel GPU"));
    }

    FakeVplControl& control() { return fake_.control(); }
    FakeDispatcher& fake() { return fake_; }
    std::size_t liveTextures() { return textures_.live(); }

    std::vector<std::string> lines;
    std::function<void(const std::string&)> logger() {
        return [this](const std::string& line) { lines.push_back(line); };
    }

private:
    FakeDispatcher fake_;
    FakeVplTextures textures_;
};

// The picture's bytes in the layout of its chroma, read from its GPU texture when it
// has one.
inline Bytes packedPixels(const VideoBackend::windows::video::Nv12Image& picture) {
    if (!picture.gpu) return picture.pixels;
    const auto& texture = *picture.gpu->texture;
    const std::uint64_t rowBytes = Platform::Gpu::formatRowBytes(texture.desc().Format, picture.width);
    std::lock_guard lock(picture.gpu->device->lock());
    const std::uint8_t* slice = texture.sliceData(picture.gpu->subresourceIndex);
    Bytes out;
    for (std::uint32_t row = 0; row < picture.height; ++row) {
        out.insert(out.end(), slice + texture.rowPitch() * row, slice + texture.rowPitch() * row + rowBytes);
    }
    if (picture.chroma == ChromaFormat::Chroma420) {
        for (std::uint32_t row = 0; row < picture.height / 2; ++row) {
            const std::uint8_t* chroma = slice + texture.rowPitch() * (texture.desc().Height + row);
            out.insert(out.end(), chroma, chroma + rowBytes);
        }
    }
    return out;
}

// Checks packed bytes against libavcodec's planar picture sample by sample, with the
// layout written out per pixel: NV12 Y then U,V pairs; YUY2 Y0 U Y1 V; AYUV V U Y A.
inline void expectRepackedEqual(const TestSupport::DecodedPicture& planar, ChromaFormat chroma, const Bytes& packed) {
    const int w = planar.width;
    const int h = planar.height;
    const int chromaWidth = chroma == ChromaFormat::Chroma444 ? w : w / 2;
    const int chromaHeight = chroma == ChromaFormat::Chroma420 ? h / 2 : h;
    const auto Y = [&](int x, int y) { return planar.planes[static_cast<std::size_t>(y * w + x)]; };
    const auto U = [&](int x, int y) { return planar.planes[static_cast<std::size_t>(w * h + y * chromaWidth + x)]; };
    const auto V = [&](int x, int y) {
        return planar.planes[static_cast<std::size_t>(w * h + chromaWidth * chromaHeight + y * chromaWidth + x)];
    };
    int mismatches = 0;
    const auto expect = [&](std::size_t offset, std::uint8_t value) {
        if (offset >= packed.size() || packed[offset] != value) ++mismatches;
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto at = static_cast<std::size_t>(y * w + x);
            switch (chroma) {
                case ChromaFormat::Chroma444:
                    expect(at * 4, V(x, y));
                    expect(at * 4 + 1, U(x, y));
                    expect(at * 4 + 2, Y(x, y));
                    expect(at * 4 + 3, 255);
                    break;
                case ChromaFormat::Chroma422:
                    expect(at * 2, Y(x, y));
                    expect(at * 2 + 1, x % 2 == 0 ? U(x / 2, y) : V(x / 2, y));
                    break;
                default:
                    expect(at, Y(x, y));
                    if (y < h / 2 && x < w / 2) {
                        const auto pair = static_cast<std::size_t>(w * h + y * w + 2 * x);
                        expect(pair, U(x, y));
                        expect(pair + 1, V(x, y));
                    }
                    break;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace VplTest
