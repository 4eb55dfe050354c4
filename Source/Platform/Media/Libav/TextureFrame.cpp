// A libavcodec frame over the rows of an NV12 texture slice, nothing copied.
#include "TextureFrame.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

namespace Platform::Media {
namespace {

// Called by libavutil when the last reference to the buffer goes. Deleting the heap-held
// shared_ptr gives up the frame's share of the texture, not the texture itself if others still
// hold it.
void ReleaseTexture(void* opaque, std::uint8_t*) {
    delete static_cast<std::shared_ptr<Gpu::Texture2D>*>(opaque);
}

}  // namespace

HRESULT WrapNv12TextureSlice(const std::shared_ptr<Gpu::Texture2D>& texture, std::uint32_t subresource, int width,
                             int height, AVFrame& frame) {
    if (!texture || texture->desc().Format != Gpu::DXGI_FORMAT_NV12 || width <= 0 || height <= 0 ||
        texture->desc().Width != static_cast<std::uint32_t>(width) ||
        texture->desc().Height != static_cast<std::uint32_t>(height)) {
        return E_INVALIDARG;
    }
    std::uint8_t* slice = texture->sliceData(subresource);
    if (slice == nullptr) {
        return E_INVALIDARG;
    }
    // The release callback receives just a raw pointer, so the share has to live on the heap.
    auto* holder = new std::shared_ptr<Gpu::Texture2D>(texture);
    // The read-only flag makes libav copy the data before writing, rather than alter the texture.
    AVBufferRef* buffer = av_buffer_create(slice, static_cast<std::size_t>(texture->bytesPerSlice()), ReleaseTexture,
                                           holder, AV_BUFFER_FLAG_READONLY);
    // A failed av_buffer_create does not run the callback, so the holder is freed here.
    if (buffer == nullptr) {
        delete holder;
        return E_OUTOFMEMORY;
    }
    const auto pitch = static_cast<int>(texture->rowPitch());
    frame.buf[0] = buffer;
    frame.format = AV_PIX_FMT_NV12;
    frame.width = width;
    frame.height = height;
    frame.data[0] = slice;
    frame.linesize[0] = pitch;
    // Chroma follows the luma rows: pitch 2048 and height 1080 give offset 2,211,840.
    frame.data[1] = slice + static_cast<std::size_t>(pitch) * static_cast<std::size_t>(height);
    frame.linesize[1] = pitch;
    return S_OK;
}

}  // namespace Platform::Media
