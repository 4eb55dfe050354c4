#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Gpu/Texture2D.h"
#include "Platform/Media/Objects/MediaResult.h"

struct AVFrame;

// A libavcodec frame over one NV12 texture slice of the stand-in device: the planes are
// the texture's own rows at its row pitch, nothing is copied, and the frame's buffer holds
// the texture until libavcodec lets go of it. Readers hold the device lock.
namespace Platform::Media {

// `frame` must be empty (unreferenced). E_INVALIDARG unless the texture is NV12 of
// exactly width x height and the slice exists.
HRESULT WrapNv12TextureSlice(const std::shared_ptr<Gpu::Texture2D>& texture, std::uint32_t subresource,
                             int width, int height, AVFrame& frame);

}  // namespace Platform::Media
