/*
 * Builds texture descriptions and textures, runs a single video-processor blit and reads pixels
 * back to the CPU. blit converts one slice of its input into a fresh render target and hands that
 * to readBack, which copies it through a staging texture and returns the rows without padding.
 * Failed calls are reported with EXPECT_EQ, which marks the test as failed but lets the helper run
 * on, so a null texture can follow a failed creation.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/VideoProcessor.h"

// Small helpers for driving the stand-in device the way the video code does.
namespace Platform::Gpu::Testing {

inline Texture2DDesc textureDesc(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t bind = 0, std::uint32_t arraySize = 1) {
    Texture2DDesc desc;
    desc.Width = width;
    desc.Height = height;
    desc.ArraySize = arraySize;
    desc.Format = format;
    desc.BindFlags = bind;
    return desc;
}

// A staging texture can be mapped by the CPU but not bound to the pipeline, hence the bind flags
// of 0.
inline Texture2DDesc stagingDesc(DXGI_FORMAT format, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t arraySize = 1) {
    Texture2DDesc desc = textureDesc(format, width, height, 0, arraySize);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    return desc;
}

inline std::shared_ptr<Texture2D> makeTexture(Device& device, const Texture2DDesc& desc,
                                              const std::vector<std::uint8_t>& packed = {}) {
    std::shared_ptr<Texture2D> texture;
    // An empty vector means no initial data, so a null pointer is passed and the content is left
    // for the caller to fill.
    EXPECT_EQ(device.CreateTexture2D(desc, packed.empty() ? nullptr : packed.data(), &texture), S_OK);
    return texture;
}

// Copies one slice to a staging texture and returns its rows packed, honouring the pitch.
inline std::vector<std::uint8_t> readBack(Device& device, const std::shared_ptr<Texture2D>& texture,
                                          std::uint32_t slice = 0) {
    const Texture2DDesc& desc = texture->desc();
    auto staging = makeTexture(device, stagingDesc(desc.Format, desc.Width, desc.Height));
    auto context = device.GetImmediateContext();
    // slice is passed as the source subresource index, which equals the array slice while the
    // texture has one mip level. The null box copies the whole subresource.
    EXPECT_EQ(context->CopySubresourceRegion(staging.get(), 0, 0, 0, 0, texture.get(), slice, nullptr), S_OK);
    MappedSubresource mapped;
    EXPECT_EQ(context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped), S_OK);
    const std::uint64_t rowBytes = staging->rowBytes();
    std::vector<std::uint8_t> packed;
    for (std::uint32_t row = 0; row < staging->rowCount(); ++row) {
        // RowPitch may be larger than a row: with 8 bytes per row and a pitch of 256, row 1 is
        // read from byte 256 and lands at byte 8. The 64-bit product keeps large offsets from
        // wrapping.
        const std::uint8_t* start = mapped.pData + std::uint64_t{mapped.RowPitch} * row;
        packed.insert(packed.end(), start, start + rowBytes);
    }
    context->Unmap(staging.get(), 0);
    return packed;
}

inline std::vector<std::uint8_t> solidBgra(std::uint32_t width, std::uint32_t height, std::uint8_t b,
                                           std::uint8_t g, std::uint8_t r) {
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t i = 0; i < width * height; ++i) {
        // Follows the byte order of DXGI_FORMAT_B8G8R8A8_UNORM with opaque alpha: blue 10, green
        // 20 and red 30 give 10, 20, 30, 255 for each pixel.
        pixels.insert(pixels.end(), {b, g, r, 255});
    }
    return pixels;
}

// One blit from an input slice into a new render-target texture of `outputFormat`.
struct BlitRequest {
    DXGI_FORMAT outputFormat = DXGI_FORMAT_B8G8R8A8_UNORM;
    std::uint32_t outputWidth = 0;
    std::uint32_t outputHeight = 0;
    std::uint32_t slice = 0;
    // A D3D11_VIDEO_PROCESSOR_ROTATION value, not degrees: 1 is 90, 2 is 180 and 3 is 270. blit
    // does not swap the output size for a quarter turn, so the caller gives the size it wants.
    std::uint32_t rotation = 0;
};

inline std::vector<std::uint8_t> blit(Device& device, const std::shared_ptr<Texture2D>& input,
                                      const BlitRequest& request) {
    std::shared_ptr<VideoDevice> video;
    EXPECT_EQ(device.QueryVideoDevice(&video), S_OK);
    std::shared_ptr<VideoContext> videoContext;
    EXPECT_EQ(device.GetImmediateContext()->QueryVideoContext(&videoContext), S_OK);
    VideoProcessorContentDesc content;
    content.InputWidth = input->desc().Width;
    content.InputHeight = input->desc().Height;
    content.OutputWidth = request.outputWidth;
    content.OutputHeight = request.outputHeight;
    std::shared_ptr<VideoProcessorEnumerator> enumerator;
    EXPECT_EQ(video->CreateVideoProcessorEnumerator(content, &enumerator), S_OK);
    std::shared_ptr<VideoProcessor> processor;
    EXPECT_EQ(video->CreateVideoProcessor(enumerator, 0, &processor), S_OK);
    const bool rgbInput = !isYuvFormat(input->desc().Format);
    videoContext->VideoProcessorSetStreamColorSpace1(processor.get(), 0,
                                                     rgbInput ? DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709
                                                              : DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
    if (request.rotation != 0) {
        videoContext->VideoProcessorSetStreamRotation(processor.get(), 0, true,
                                                      static_cast<D3D11_VIDEO_PROCESSOR_ROTATION>(request.rotation));
    }
    // The render-target flag is required for the output view made from this texture below.
    auto output = makeTexture(device, textureDesc(request.outputFormat, request.outputWidth, request.outputHeight,
                                                  D3D11_BIND_RENDER_TARGET));
    std::shared_ptr<VideoProcessorInputView> inputView;
    EXPECT_EQ(video->CreateVideoProcessorInputView(input, enumerator, {0, request.slice}, &inputView), S_OK);
    std::shared_ptr<VideoProcessorOutputView> outputView;
    EXPECT_EQ(video->CreateVideoProcessorOutputView(output, enumerator, {0}, &outputView), S_OK);
    VideoProcessorStream stream;
    stream.Enable = true;
    // The stream holds a raw pointer, so inputView has to stay alive until the blit returns.
    stream.pInputSurface = inputView.get();
    EXPECT_EQ(videoContext->VideoProcessorBlt(processor.get(), outputView.get(), 0, 1, &stream), S_OK);
    return readBack(device, output);
}

}  // namespace Platform::Gpu::Testing
