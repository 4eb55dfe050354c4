#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Gpu/Formats.h"
#include "Platform/Gpu/GpuResult.h"
#include "Platform/Gpu/PixelConversion.h"

// The video processor of the stand-in device: colour conversion between BGRA and the
// YUV formats (BT.709, RGB full range <-> YCbCr studio range), rotation and scaling,
// from an input view (a texture slice) into an output view.
//   BGRA -> NV12 / YUY2   libswscale, bilinear when scaling
//   BGRA -> AYUV, BGRA    our own code (libswscale has no packed 8-bit AYUV)
//   YUV  -> BGRA          our own fixed-point code, exact to the limited-range matrix
// Rotation is applied first, then scaling to the destination rectangle.
namespace Platform::Gpu {

class Device;
class Texture2D;

enum D3D11_VIDEO_FRAME_FORMAT : std::uint32_t { D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE = 0 };
enum D3D11_VIDEO_USAGE : std::uint32_t {
    D3D11_VIDEO_USAGE_PLAYBACK_NORMAL = 0,
    D3D11_VIDEO_USAGE_OPTIMAL_SPEED = 1,
    D3D11_VIDEO_USAGE_OPTIMAL_QUALITY = 2,
};
enum D3D11_VIDEO_PROCESSOR_ROTATION : std::uint32_t {
    D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY = 0,
    D3D11_VIDEO_PROCESSOR_ROTATION_90 = 1,
    D3D11_VIDEO_PROCESSOR_ROTATION_180 = 2,
    D3D11_VIDEO_PROCESSOR_ROTATION_270 = 3,
};
enum DXGI_COLOR_SPACE_TYPE : std::uint32_t {
    DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709 = 0,
    DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709 = 8,
};

inline constexpr std::uint32_t D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT = 0x1;
inline constexpr std::uint32_t D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT = 0x2;

struct Rational {
    std::uint32_t Numerator = 0;
    std::uint32_t Denominator = 0;
};

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

struct VideoProcessorContentDesc {
    D3D11_VIDEO_FRAME_FORMAT InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    Rational InputFrameRate;
    std::uint32_t InputWidth = 0;
    std::uint32_t InputHeight = 0;
    Rational OutputFrameRate;
    std::uint32_t OutputWidth = 0;
    std::uint32_t OutputHeight = 0;
    D3D11_VIDEO_USAGE Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
};

struct VideoProcessorCaps {
    std::uint32_t DeviceCaps = 0;
    std::uint32_t FeatureCaps = 0;
    std::uint32_t MaxInputStreams = 1;
    std::uint32_t MaxStreamStates = 1;
};

// Answers come from the device's options. It is also the "enumerator 1" face: the query
// returns the same object.
class VideoProcessorEnumerator : public std::enable_shared_from_this<VideoProcessorEnumerator> {
public:
    VideoProcessorEnumerator(std::shared_ptr<Device> device, const VideoProcessorContentDesc& desc)
        : device_(std::move(device)), desc_(desc) {}

    HRESULT CheckVideoProcessorFormat(DXGI_FORMAT format, std::uint32_t* flags) const;
    HRESULT QueryEnumerator1(std::shared_ptr<VideoProcessorEnumerator>* enumerator1);
    HRESULT CheckVideoProcessorFormatConversion(DXGI_FORMAT inputFormat, DXGI_COLOR_SPACE_TYPE inputColorSpace,
                                                DXGI_FORMAT outputFormat, DXGI_COLOR_SPACE_TYPE outputColorSpace,
                                                bool* supported) const;
    HRESULT GetVideoProcessorCaps(VideoProcessorCaps* caps) const;
    const VideoProcessorContentDesc& contentDesc() const { return desc_; }

private:
    std::shared_ptr<Device> device_;
    VideoProcessorContentDesc desc_;
};

// The stream 0 state and output state a video context sets on a processor.
struct VideoProcessorState {
    D3D11_VIDEO_FRAME_FORMAT frameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
    bool sourceRectEnabled = false;
    Rect sourceRect;
    bool destRectEnabled = false;
    Rect destRect;
    bool targetRectEnabled = false;
    Rect targetRect;
    bool autoProcessing = true;
    bool alphaEnabled = false;
    float alpha = 1.0f;
    DXGI_COLOR_SPACE_TYPE streamColorSpace = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
    DXGI_COLOR_SPACE_TYPE outputColorSpace = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
    bool rotationEnabled = false;
    D3D11_VIDEO_PROCESSOR_ROTATION rotation = D3D11_VIDEO_PROCESSOR_ROTATION_IDENTITY;
};

class VideoProcessor {
public:
    explicit VideoProcessor(std::shared_ptr<VideoProcessorEnumerator> enumerator)
        : enumerator_(std::move(enumerator)) {}
    VideoProcessorState state;
    // Pixel work of the blits, kept between pictures; used under the device lock.
    SwsConverter converter;

private:
    std::shared_ptr<VideoProcessorEnumerator> enumerator_;
};

struct VideoProcessorInputViewDesc {
    std::uint32_t MipSlice = 0;
    std::uint32_t ArraySlice = 0;
};

struct VideoProcessorOutputViewDesc {
    std::uint32_t MipSlice = 0;
};

class VideoProcessorInputView {
public:
    VideoProcessorInputView(std::shared_ptr<Texture2D> texture, std::uint32_t arraySlice)
        : texture_(std::move(texture)), arraySlice_(arraySlice) {}
    Texture2D* texture() const { return texture_.get(); }
    std::uint32_t arraySlice() const { return arraySlice_; }

private:
    std::shared_ptr<Texture2D> texture_;
    std::uint32_t arraySlice_;
};

class VideoProcessorOutputView {
public:
    explicit VideoProcessorOutputView(std::shared_ptr<Texture2D> texture) : texture_(std::move(texture)) {}
    Texture2D* texture() const { return texture_.get(); }

private:
    std::shared_ptr<Texture2D> texture_;
};

class VideoDevice {
public:
    explicit VideoDevice(Device& device) : device_(device) {}

    HRESULT CreateVideoProcessorEnumerator(const VideoProcessorContentDesc& desc,
                                           std::shared_ptr<VideoProcessorEnumerator>* enumerator);
    HRESULT CreateVideoProcessor(const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                 std::uint32_t rateConversionIndex, std::shared_ptr<VideoProcessor>* processor);
    // E_INVALIDARG for a texture of another device, a mip other than 0, a slice at or
    // beyond the array size, or a format the processor does not take as input.
    HRESULT CreateVideoProcessorInputView(const std::shared_ptr<Texture2D>& texture,
                                          const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                          const VideoProcessorInputViewDesc& desc,
                                          std::shared_ptr<VideoProcessorInputView>* view);
    // The texture must be a render target of this device in an output format.
    HRESULT CreateVideoProcessorOutputView(const std::shared_ptr<Texture2D>& texture,
                                           const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                           const VideoProcessorOutputViewDesc& desc,
                                           std::shared_ptr<VideoProcessorOutputView>* view);

private:
    Device& device_;
};

struct VideoProcessorStream {
    bool Enable = false;
    std::uint32_t OutputIndex = 0;
    std::uint32_t InputFrameOrField = 0;
    VideoProcessorInputView* pInputSurface = nullptr;
};

class VideoContext {
public:
    explicit VideoContext(Device& device) : device_(device) {}

    void VideoProcessorSetStreamFrameFormat(VideoProcessor* processor, std::uint32_t stream,
                                            D3D11_VIDEO_FRAME_FORMAT format);
    void VideoProcessorSetStreamSourceRect(VideoProcessor* processor, std::uint32_t stream, bool enable,
                                           const Rect* rect);
    void VideoProcessorSetStreamDestRect(VideoProcessor* processor, std::uint32_t stream, bool enable,
                                         const Rect* rect);
    void VideoProcessorSetOutputTargetRect(VideoProcessor* processor, bool enable, const Rect* rect);
    void VideoProcessorSetStreamAutoProcessingMode(VideoProcessor* processor, std::uint32_t stream, bool enable);
    void VideoProcessorSetStreamAlpha(VideoProcessor* processor, std::uint32_t stream, bool enable, float alpha);
    void VideoProcessorSetStreamColorSpace1(VideoProcessor* processor, std::uint32_t stream,
                                            DXGI_COLOR_SPACE_TYPE colorSpace);
    void VideoProcessorSetOutputColorSpace1(VideoProcessor* processor, DXGI_COLOR_SPACE_TYPE colorSpace);
    void VideoProcessorSetStreamRotation(VideoProcessor* processor, std::uint32_t stream, bool enable,
                                         D3D11_VIDEO_PROCESSOR_ROTATION rotation);

    // One enabled stream. E_INVALIDARG for missing views, rectangles outside the
    // surfaces or odd YUV placement.
    HRESULT VideoProcessorBlt(VideoProcessor* processor, VideoProcessorOutputView* output,
                              std::uint32_t outputFrame, std::uint32_t streamCount,
                              const VideoProcessorStream* streams);

private:
    Device& device_;
};

}  // namespace Platform::Gpu
