/*
 * Carries out video-processor blits on the CPU. VideoDevice checks arguments and creates
 * enumerators, processors and views; the VideoContext setters only record state in the processor,
 * and VideoProcessorBlt reads it later. A blit resolves the rectangles, brings the source to BGRA,
 * rotates it, then scales and converts it into slice 0 of the output texture. Which formats are
 * accepted comes from the device options, both for the capability queries and for creating views.
 */
#include "Platform/Gpu/VideoProcessor.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Platform/Gpu/Device.h"
#include "Platform/Gpu/PixelConversion.h"

namespace Platform::Gpu {
namespace {

bool listed(const std::vector<DXGI_FORMAT>& formats, DXGI_FORMAT format) {
    return std::find(formats.begin(), formats.end(), format) != formats.end();
}

bool isRgb(DXGI_FORMAT format) {
    return format == DXGI_FORMAT_B8G8R8A8_UNORM || format == DXGI_FORMAT_R8G8B8A8_UNORM;
}

// A resolved rectangle in whole pixels, as origin and size rather than the two corners of Rect.
struct Extent {
    std::uint32_t left, top, width, height;
};

// The rectangle if enabled, else the whole surface; false when it leaves the surface.
bool resolveRect(bool enabled, const Rect& rect, std::uint32_t width, std::uint32_t height, Extent* extent) {
    if (!enabled) {
        *extent = {0, 0, width, height};
        return true;
    }
    // Right and bottom are exclusive: on a surface 20 wide, left 10 and right 20 give a width of
    // 10, while right 21 is refused. The sign and order tests come first, so the casts to unsigned
    // never see a negative value. Empty rectangles are refused too.
    if (rect.left < 0 || rect.top < 0 || rect.right <= rect.left || rect.bottom <= rect.top ||
        static_cast<std::uint32_t>(rect.right) > width || static_cast<std::uint32_t>(rect.bottom) > height) {
        return false;
    }
    *extent = {static_cast<std::uint32_t>(rect.left), static_cast<std::uint32_t>(rect.top),
               static_cast<std::uint32_t>(rect.right - rect.left), static_cast<std::uint32_t>(rect.bottom - rect.top)};
    return true;
}

// A YUV or RGBA slice as packed BGRA, cut to the source rectangle.
BgraPixels convertSource(const Texture2D& texture, std::uint32_t slice, const Extent& source) {
    const Texture2DDesc& desc = texture.desc();
    // The texture is const here, so this picks the overload that leaves shared storage shared.
    const std::uint8_t* data = texture.sliceData(slice);
    // The whole slice is converted before any cutting, so chroma pairs and blocks are still
    // counted from the surface's origin when the source rectangle starts at an odd pixel.
    BgraPixels whole{desc.Width, desc.Height, std::vector<std::uint8_t>(std::size_t{desc.Width} * desc.Height * 4)};
    if (isYuvFormat(desc.Format)) {
        yuvToBgra(desc.Format, data, texture.rowPitch(), desc.Width, desc.Height, whole.bytes.data(),
                  std::uint64_t{desc.Width} * 4);
    } else {
        for (std::uint32_t row = 0; row < desc.Height; ++row) {
            std::uint8_t* out = &whole.bytes[std::size_t{row} * desc.Width * 4];
            std::memcpy(out, data + std::uint64_t{texture.rowPitch()} * row, std::size_t{desc.Width} * 4);
            for (std::uint32_t c = 0; c < desc.Width; ++c) {
                // Swapping bytes 0 and 2 turns R, G, B, A into B, G, R, A; green and alpha stay
                // where they are.
                std::swap(out[4 * c], out[4 * c + 2]);
            }
        }
    }
    if (source.left == 0 && source.top == 0 && source.width == desc.Width && source.height == desc.Height) {
        return whole;
    }
    BgraPixels cut{source.width, source.height, std::vector<std::uint8_t>(std::size_t{source.width} * source.height * 4)};
    for (std::uint32_t row = 0; row < source.height; ++row) {
        // Both buffers are packed, so the offset uses the surface width and no pitch: with a width
        // of 8, top 1 and left 2, row 0 starts at byte (1 * 8 + 2) * 4 = 40.
        std::memcpy(&cut.bytes[std::size_t{row} * source.width * 4],
                    &whole.bytes[(std::size_t{source.top + row} * desc.Width + source.left) * 4],
                    std::size_t{source.width} * 4);
    }
    return cut;
}

// Writes `picture` as `format` at width x height: rows at `pitch` from `destination`,
// NV12 chroma rows from `chroma`.
bool render(SwsConverter& converter, const BgraView& picture, DXGI_FORMAT format, std::uint32_t width,
            std::uint32_t height, std::uint8_t* destination, std::uint8_t* chroma, std::uint64_t pitch) {
    // The picture arrives already cut and rotated, so its size, not the input texture's, decides
    // whether scaling is needed.
    const bool scaling = width != picture.width || height != picture.height;
    // At equal size NV12 takes the fixed-point converter and needs no libswscale context. Scaled
    // NV12, and YUY2 at either size, go through the converter below, which can fail.
    if (format == DXGI_FORMAT_NV12 && !scaling) {
        bgraToNv12(picture.data, picture.pitch, width, height, destination, chroma, pitch);
        return true;
    }
    if (format == DXGI_FORMAT_NV12 || format == DXGI_FORMAT_YUY2) {
        return converter.bgraToSubsampledYuv(picture, format, width, height, destination, chroma, pitch);
    }
    if (format == DXGI_FORMAT_B8G8R8A8_UNORM) {
        if (scaling) {
            return converter.scaleBgra(picture, width, height, ScaleFilter::Bilinear, destination, pitch);
        }
        // The two pitches may differ, so rows are copied one at a time, and only their pixels, not
        // the padding.
        for (std::uint32_t row = 0; row < height; ++row) {
            std::memcpy(destination + pitch * row, picture.data + picture.pitch * row, std::size_t{width} * 4);
        }
        return true;
    }
    // bgraToAyuv has no scaling of its own, so a picture of another size is first scaled into this
    // buffer. It is declared outside the branch because the view in `from` points into it until
    // the conversion has finished.
    BgraPixels sized;
    BgraView from = picture;
    if (scaling) {
        sized = {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
        if (!converter.scaleBgra(picture, width, height, ScaleFilter::Bilinear, sized.bytes.data(),
                                 std::uint64_t{width} * 4)) {
            return false;
        }
        from = viewOf(sized);
    }
    bgraToAyuv(from.data, from.pitch, width, height, destination, pitch);
    return true;
}

// Renders into the output texture: straight into its memory when the destination is the
// whole surface, else through a packed buffer placed at the rectangle.
bool renderInto(SwsConverter& converter, const BgraView& picture, Texture2D& output, const Extent& at) {
    const Texture2DDesc& desc = output.desc();
    const bool whole = at.left == 0 && at.top == 0 && at.width == desc.Width && at.height == desc.Height;
    // A partial write needs the existing pixels around the rectangle, so it takes the accessor
    // that preserves contents. Only a write of the whole surface may discard them.
    std::uint8_t* base = whole ? output.sliceDataForOverwrite(0) : output.sliceData(0);
    if (whole) {
        // Chroma starts after as many pitch-long rows as the surface is high. The pointer is
        // passed for the other formats as well, but only the NV12 paths are meant to use it.
        return render(converter, picture, desc.Format, at.width, at.height, base,
                      base + std::uint64_t{output.rowPitch()} * desc.Height, output.rowPitch());
    }
    const std::uint64_t rowBytes = formatRowBytes(desc.Format, at.width);
    // For an NV12 rectangle of 100 x 50 this is 100 * 75 = 7500 bytes, with chroma starting at 100
    // * 50 = 5000.
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(rowBytes * formatRowCount(desc.Format, at.height)));
    if (!render(converter, picture, desc.Format, at.width, at.height, packed.data(), packed.data() + rowBytes * at.height,
                rowBytes)) {
        // Nothing has been copied to the texture yet, so a refused conversion leaves its pixels as
        // they were.
        return false;
    }
    const std::uint64_t pixelBytes = formatPixelBytes(desc.Format);
    for (std::uint32_t row = 0; row < at.height; ++row) {
        // The horizontal offset is in bytes: left 6 is byte 12 in YUY2 and byte 24 in a four-byte
        // format.
        std::memcpy(base + std::uint64_t{output.rowPitch()} * (at.top + row) + at.left * pixelBytes,
                    &packed[rowBytes * row], rowBytes);
    }
    if (desc.Format == DXGI_FORMAT_NV12) {
        // Chroma is located by the full surface height, not the rectangle's, because all luma rows
        // of the texture come before it.
        std::uint8_t* chroma = base + std::uint64_t{output.rowPitch()} * desc.Height;
        for (std::uint32_t row = 0; row < at.height / 2; ++row) {
            // Chroma has half the rows but the same bytes per row, so only the vertical position
            // is halved: left 10 and top 20 land at byte 10 of chroma row 10. This relies on the
            // even edges that VideoProcessorBlt demands; an odd left would swap U and V.
            std::memcpy(chroma + std::uint64_t{output.rowPitch()} * (at.top / 2 + row) + at.left,
                        &packed[rowBytes * (at.height + row)], rowBytes);
        }
    }
    return true;
}

}  // namespace

// A format in neither list is not an error: the call succeeds with flags of 0, so callers must
// test the bits and not just the result.
HRESULT VideoProcessorEnumerator::CheckVideoProcessorFormat(DXGI_FORMAT format, std::uint32_t* flags) const {
    if (flags == nullptr) {
        return E_POINTER;
    }
    const DeviceOptions& options = device_->options();
    *flags = (listed(options.processorInputs, format) ? D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT : 0) |
             (listed(options.processorOutputs, format) ? D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT : 0);
    return S_OK;
}

// The same object answers for the newer interface. shared_from_this requires the enumerator to be
// owned by a shared_ptr, as CreateVideoProcessorEnumerator makes it.
HRESULT VideoProcessorEnumerator::QueryEnumerator1(std::shared_ptr<VideoProcessorEnumerator>* enumerator1) {
    if (enumerator1 == nullptr) {
        return E_POINTER;
    }
    *enumerator1 = shared_from_this();
    return S_OK;
}

HRESULT VideoProcessorEnumerator::CheckVideoProcessorFormatConversion(DXGI_FORMAT inputFormat,
                                                                      DXGI_COLOR_SPACE_TYPE inputColorSpace,
                                                                      DXGI_FORMAT outputFormat,
                                                                      DXGI_COLOR_SPACE_TYPE outputColorSpace,
                                                                      bool* supported) const {
    if (supported == nullptr) {
        return E_POINTER;
    }
    const DeviceOptions& options = device_->options();
    // Each format is tied to one colour space, full-range RGB or studio-range YCbCr, both BT.709,
    // matching the conversions used by the blit. Any other pairing, such as NV12 with a full-range
    // space, reports false while the call still returns S_OK.
    const auto spaceOf = [](DXGI_FORMAT format) {
        return isRgb(format) ? DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709 : DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709;
    };
    *supported = options.colorSpaceConversion && listed(options.processorInputs, inputFormat) &&
                 listed(options.processorOutputs, outputFormat) && spaceOf(inputFormat) == inputColorSpace &&
                 spaceOf(outputFormat) == outputColorSpace;
    return S_OK;
}

HRESULT VideoProcessorEnumerator::GetVideoProcessorCaps(VideoProcessorCaps* caps) const {
    if (caps == nullptr) {
        return E_POINTER;
    }
    *caps = VideoProcessorCaps{};
    caps->FeatureCaps = device_->options().featureCaps;
    return S_OK;
}

HRESULT VideoDevice::CreateVideoProcessorEnumerator(const VideoProcessorContentDesc& desc,
                                                    std::shared_ptr<VideoProcessorEnumerator>* enumerator) {
    if (enumerator == nullptr) {
        return E_POINTER;
    }
    // Each side must lie between 1 and kMaxTextureSide. The description is only checked and handed
    // on here; a blit takes its sizes from the textures and rectangles.
    if (desc.InputWidth == 0 || desc.InputHeight == 0 || desc.OutputWidth == 0 || desc.OutputHeight == 0 ||
        desc.InputWidth > kMaxTextureSide || desc.InputHeight > kMaxTextureSide ||
        desc.OutputWidth > kMaxTextureSide || desc.OutputHeight > kMaxTextureSide) {
        return E_INVALIDARG;
    }
    *enumerator = std::make_shared<VideoProcessorEnumerator>(device_.shared_from_this(), desc);
    return S_OK;
}

HRESULT VideoDevice::CreateVideoProcessor(const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                          std::uint32_t rateConversionIndex,
                                          std::shared_ptr<VideoProcessor>* processor) {
    if (processor == nullptr) {
        return E_POINTER;
    }
    // Index 0 is the only rate conversion accepted.
    if (!enumerator || rateConversionIndex != 0) {
        return E_INVALIDARG;
    }
    *processor = std::make_shared<VideoProcessor>(enumerator);
    return S_OK;
}

HRESULT VideoDevice::CreateVideoProcessorInputView(const std::shared_ptr<Texture2D>& texture,
                                                   const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                                   const VideoProcessorInputViewDesc& desc,
                                                   std::shared_ptr<VideoProcessorInputView>* view) {
    if (view == nullptr) {
        return E_POINTER;
    }
    // The texture must belong to this very device, compared by address, because a blit locks only
    // its own device. Checking the slice here means a blit can use the view's slice index without
    // testing its range again.
    if (!texture || !enumerator || texture->GetDevice().get() != &device_ || desc.MipSlice != 0 ||
        desc.ArraySlice >= texture->desc().ArraySize || !listed(device_.options().processorInputs, texture->desc().Format)) {
        return E_INVALIDARG;
    }
    *view = std::make_shared<VideoProcessorInputView>(texture, desc.ArraySlice);
    // Counted only after the view exists, so refused calls do not show up in the counter.
    device_.counters().inputViewsCreated++;
    return S_OK;
}

HRESULT VideoDevice::CreateVideoProcessorOutputView(const std::shared_ptr<Texture2D>& texture,
                                                    const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                                    const VideoProcessorOutputViewDesc& desc,
                                                    std::shared_ptr<VideoProcessorOutputView>* view) {
    if (view == nullptr) {
        return E_POINTER;
    }
    // The description's array slice is not looked at, as the view carries none and blits write
    // slice 0. The texture must have been created as a render target, besides having a listed
    // output format.
    if (!texture || !enumerator || texture->GetDevice().get() != &device_ || desc.MipSlice != 0 ||
        !(texture->desc().BindFlags & D3D11_BIND_RENDER_TARGET) ||
        !listed(device_.options().processorOutputs, texture->desc().Format)) {
        return E_INVALIDARG;
    }
    *view = std::make_shared<VideoProcessorOutputView>(texture);
    device_.counters().outputViewsCreated++;
    return S_OK;
}

// The setters leave the stream index unnamed: there is one set of stream state per processor,
// which suffices because a blit accepts exactly one stream. They dereference the processor
// directly, so it must not be null.
void VideoContext::VideoProcessorSetStreamFrameFormat(VideoProcessor* processor, std::uint32_t,
                                                      D3D11_VIDEO_FRAME_FORMAT format) {
    processor->state.frameFormat = format;
}

void VideoContext::VideoProcessorSetStreamSourceRect(VideoProcessor* processor, std::uint32_t, bool enable,
                                                     const Rect* rect) {
    // A null rectangle counts as disabled even when `enable` is true, and the blit then uses the
    // whole input surface. The rectangle is copied and its bounds are not checked until the blit,
    // when the surface size is known.
    processor->state.sourceRectEnabled = enable && rect != nullptr;
    processor->state.sourceRect = rect ? *rect : Rect{};
}

void VideoContext::VideoProcessorSetStreamDestRect(VideoProcessor* processor, std::uint32_t, bool enable,
                                                   const Rect* rect) {
    // Same null handling as the source rectangle, but falling back to the whole output surface.
    processor->state.destRectEnabled = enable && rect != nullptr;
    processor->state.destRect = rect ? *rect : Rect{};
}

void VideoContext::VideoProcessorSetOutputTargetRect(VideoProcessor* processor, bool enable, const Rect* rect) {
    processor->state.targetRectEnabled = enable && rect != nullptr;
    processor->state.targetRect = rect ? *rect : Rect{};
}

void VideoContext::VideoProcessorSetStreamAutoProcessingMode(VideoProcessor* processor, std::uint32_t, bool enable) {
    processor->state.autoProcessing = enable;
}

void VideoContext::VideoProcessorSetStreamAlpha(VideoProcessor* processor, std::uint32_t, bool enable, float alpha) {
    processor->state.alphaEnabled = enable;
    processor->state.alpha = alpha;
}

void VideoContext::VideoProcessorSetStreamColorSpace1(VideoProcessor* processor, std::uint32_t,
                                                      DXGI_COLOR_SPACE_TYPE colorSpace) {
    processor->state.streamColorSpace = colorSpace;
}

void VideoContext::VideoProcessorSetOutputColorSpace1(VideoProcessor* processor, DXGI_COLOR_SPACE_TYPE colorSpace) {
    processor->state.outputColorSpace = colorSpace;
}

// The rotation takes effect at the next blit, and only while enabled and not the identity.
void VideoContext::VideoProcessorSetStreamRotation(VideoProcessor* processor, std::uint32_t, bool enable,
                                                   D3D11_VIDEO_PROCESSOR_ROTATION rotation) {
    processor->state.rotationEnabled = enable;
    processor->state.rotation = rotation;
}

HRESULT VideoContext::VideoProcessorBlt(VideoProcessor* processor, VideoProcessorOutputView* output,
                                        std::uint32_t outputFrame, std::uint32_t streamCount,
                                        const VideoProcessorStream* streams) {
    (void)outputFrame;
    // Exactly one enabled stream with an input surface is accepted; there is no blending of
    // several streams.
    if (processor == nullptr || output == nullptr || streamCount != 1 || streams == nullptr || !streams[0].Enable ||
        streams[0].pInputSurface == nullptr) {
        return E_INVALIDARG;
    }
    // Held until the return, since the slice pointers taken below are valid only under the device
    // lock.
    std::lock_guard guard(device_.lock());
    Texture2D& input = *streams[0].pInputSurface->texture();
    Texture2D& target = *output->texture();
    const VideoProcessorState& state = processor->state;
    Extent source{}, destination{};
    // Each rectangle is checked against its own surface, and a bad one ends the call before any
    // pixel is written.
    if (!resolveRect(state.sourceRectEnabled, state.sourceRect, input.desc().Width, input.desc().Height, &source) ||
        !resolveRect(state.destRectEnabled, state.destRect, target.desc().Width, target.desc().Height,
                     &destination)) {
        return E_INVALIDARG;
    }
    const DXGI_FORMAT format = target.desc().Format;
    const bool pairs = format == DXGI_FORMAT_NV12 || format == DXGI_FORMAT_YUY2;
    // The OR has its lowest bit set if either number is odd: left 3 and width 8 give 11, which is
    // refused. NV12 and YUY2 share chroma between horizontal neighbours, and NV12 also between
    // rows, so only NV12 needs an even top and height.
    if ((pairs && ((destination.left | destination.width) & 1)) ||
        (format == DXGI_FORMAT_NV12 && ((destination.top | destination.height) & 1))) {
        return E_INVALIDARG;
    }
    // BGRA input is read in place; other formats are converted to BGRA first.
    const std::uint32_t slice = streams[0].pInputSurface->arraySlice();
    // This buffer and `rotated` live to the end of the call because `picture` is only a view and
    // may point into either.
    BgraPixels converted;
    BgraView picture;
    if (input.desc().Format == DXGI_FORMAT_B8G8R8A8_UNORM) {
        // The rectangle is applied by moving the start pointer and keeping the texture's pitch:
        // with a pitch of 256, top 2 and left 3 start at byte 2 * 256 + 4 * 3 = 524.
        picture = {input.sliceData(slice) + std::uint64_t{input.rowPitch()} * source.top + 4ull * source.left,
                   input.rowPitch(), source.width, source.height};
    } else {
        converted = convertSource(input, slice, source);
        picture = viewOf(converted);
    }
    BgraPixels rotated;
    // Turning comes before scaling, so the destination is compared with the turned size: a 1920 x
    // 1080 source turned by 90 degrees becomes 1080 x 1920 and fills a destination of that size
    // without scaling.
    if (state.rotationEnabled && state.rotation != D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY) {
        // The enumeration runs from 0 for identity to 3 for 270 degrees, so its value is already
        // the number of quarter turns.
        rotated = rotateBgra(picture, static_cast<std::uint32_t>(state.rotation));
        picture = viewOf(rotated);
    }
    // A refusal by libswscale is reported as an invalid argument, and the blit is not counted.
    if (!renderInto(processor->converter, picture, target, destination)) {
        return E_INVALIDARG;
    }
    device_.counters().blits++;
    return S_OK;
}

}  // namespace Platform::Gpu
