// The H.264 encoder's trial encode of an I and three P pictures before a transform is taken for GPU input.
#include "Platform/Gpu/RenderTarget.h"
#include "ShareScreen/Picture/GpuBgraToNv12.h"
#include "H264EncoderImpl.h"
#include "ShareScreen/Codec/Parsing/H264Framing.h"
#include "ShareScreen/Codec/Parsing/H264SpsParser.h"

namespace ShareScreen {
namespace {

namespace Gpu = Platform::Gpu;

constexpr int kProbePictures = 4;  // an I picture and three P pictures
constexpr std::uint32_t kMainProfile = 77;
constexpr std::uint32_t kChroma420 = 1;

}  // namespace

// Black through the GPU converter, then four pictures that must come back as I + 3P of
// H.264 Main 4:2:0 at exactly the encoder's size.
bool H264Encoder::Impl::RunGpuEncoderProbe() {
    Gpu::Texture2DDesc desc;
    desc.Width = width;
    desc.Height = height;
    desc.Format = Gpu::DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.BindFlags = Gpu::D3D11_BIND_SHADER_RESOURCE | Gpu::D3D11_BIND_RENDER_TARGET;
    std::shared_ptr<Gpu::Texture2D> texture;
    std::shared_ptr<Gpu::RenderTargetView> view;
    Gpu::HRESULT hr = device.device->CreateTexture2D(desc, nullptr, &texture);
    if (hr >= 0) {
        hr = Gpu::CreateRenderTargetView(*device.device, texture, &view);
    }
    if (hr < 0) {
        lastError = "GPU encoder capability probe texture failed hr=" + Mft::FormatHresult(hr);
        return false;
    }
    Gpu::ClearRenderTargetView(*device.device, view.get(), {0.0f, 0.0f, 0.0f, 1.0f});

    const std::unique_ptr<IGpuBgraToNv12> converter = CreateGpuBgraToNv12();
    std::shared_ptr<IGpuVideoFrame> nv12;
    if (!converter->Convert(std::make_shared<D3D11VideoFrame>(texture), static_cast<int>(width),
                            static_cast<int>(height), nv12)) {
        lastError = "GPU encoder capability probe conversion failed: " + converter->LastError();
        return false;
    }
    for (int picture = 0; picture < kProbePictures; ++picture) {
        H264EncodedFrame encoded;
        if (!EncodeNv12Unlocked({}, width, height, width, encoded, nv12)) {
            return false;
        }
        if (encoded.keyFrame != (picture == 0)) {
            lastError = "GPU encoder capability probe did not produce I+3P";
            return false;
        }
        if (picture == 0) {
            const SpsInfo sps = FindSpsInfo(SplitAnnexB(encoded.data.data(), encoded.data.size()));
            if (!sps.sizeValid || sps.profileIdc != kMainProfile || sps.chromaFormatIdc != kChroma420 ||
                sps.width != width || sps.height != height) {
                lastError = "GPU encoder capability probe requires exact H264 Main 4:2:0 dimensions";
                return false;
            }
        }
    }
    keyFrameSent = false;
    keyFrameRequested.store(true);
    LogH264("H264 GPU capability probe passed resolution=" + std::to_string(width) + "x" + std::to_string(height));
    return true;
}

}  // namespace ShareScreen
