/*
 * Provides the decoder's GPU steps for a build where no GPU device can be made: attaching runs its
 * preparations and then reports a fixed failure code, and reading a hardware picture throws.
 */
#include <stdexcept>

#include "Platform/Media/MediaResult.h"
#include "VideoBackend/CheckStep.h"
#include "VideoBackend/H264Decoder.h"

namespace VideoBackend::windows::video {

namespace {

// DXGI_ERROR_UNSUPPORTED: no device of the GPU stand-in can be made in this build.
constexpr Platform::Media::HRESULT kNoDevice = Platform::Media::MakeHResult(0x887A0004);

}  // namespace

void H264Decoder::Impl::attachGpu() {
    if (output_ == DecoderOutput::Gpu && !mediaLifetime_) {
        mediaLifetime_ = std::make_shared<FrameMediaLifetime>();
    }
    if (beforeHardwareUse_) {
        beforeHardwareUse_();
    }
    // The code passed here is constant, so any hook has already run by the time this step is
    // reported as failed.
    checkStep(kNoDevice, "Create H264 decoder D3D11 device");
}

void H264Decoder::Impl::readHardware(Platform::Media::Sample& sample, Nv12Image& picture) {
    (void)sample;
    (void)picture;
    throw std::runtime_error("Invalid H264 hardware decoder surface");
}

}  // namespace VideoBackend::windows::video
