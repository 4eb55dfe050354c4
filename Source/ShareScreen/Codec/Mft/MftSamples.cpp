// Samples in and out of a transform: from bytes, and NV12 copied out of memory or texture buffers.
#include <algorithm>
#include <cstring>

#include "Platform/Media/Objects/Buffer2D.h"
#include "Platform/Media/Objects/QueryInterface.h"
#include "MftSampleProcessing.h"

namespace ShareScreen::Mft {
namespace {

namespace Gpu = Platform::Gpu;
namespace Media = Platform::Media;

// MFCreateAlignedMemoryBuffer takes the alignment minus one, so 15 gives 16-byte alignment.
constexpr std::uint32_t kAlignment16 = 15;

// A full-size luma plane plus half as many chroma bytes: 1920 x 1080 gives 3110400. The first
// factor is widened so that the product is computed in 64 bits.
std::uint64_t Nv12Size(std::uint32_t width, std::uint32_t height) {
    return std::uint64_t{width} * height * 3 / 2;
}

bool CopyNv12FromOne2DBuffer(const std::shared_ptr<Media::MediaBuffer>& buffer, std::uint32_t width,
                             std::uint32_t height, std::uint32_t rows, std::vector<std::uint8_t>& bytes) {
    std::shared_ptr<Media::Buffer2D> buffer2D;
    if (Media::Failed(Media::QueryInterface(buffer, &buffer2D))) {
        return false;
    }
    std::uint8_t* scanline0 = nullptr;
    std::int32_t pitch = 0;
    std::uint32_t length = 0;
    if (Media::Failed(buffer2D->Lock2D(&scanline0, &pitch, &length))) {
        return false;
    }
    // A negative pitch marks a bottom-up image, and the cast would turn it into a huge unsigned
    // value, so only positive ones go on. The result is kept in a variable because Unlock2D must
    // run whether or not the copy worked.
    const bool copied = scanline0 != nullptr && pitch > 0 &&
                        CopyNv12Planes({scanline0, length}, static_cast<std::uint32_t>(pitch), width, height, rows,
                                       bytes);
    buffer2D->Unlock2D();
    return copied;
}

// One DXGI buffer read back through a staging texture made for this picture.
bool CopyNv12FromOneDxgiBuffer(const std::shared_ptr<Media::MediaBuffer>& buffer, const MftD3D11Device& device,
                               std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& bytes) {
    std::shared_ptr<Media::DxgiBuffer> dxgi;
    std::shared_ptr<Gpu::Texture2D> texture;
    // The texture may be an array with one picture per slice; the index says which slice belongs
    // to this sample.
    std::uint32_t subresource = 0;
    if (Media::Failed(Media::QueryInterface(buffer, &dxgi)) || Media::Failed(dxgi->GetResource(&texture)) ||
        !texture || Media::Failed(dxgi->GetSubresourceIndex(&subresource))) {
        return false;
    }
    Gpu::Texture2DDesc desc;
    texture->GetDesc(&desc);
    if (desc.Format != Gpu::DXGI_FORMAT_NV12) {
        LogH264("H264 decoder DXGI output skipped: expected NV12 texture");
        return false;
    }
    // The CPU cannot map a default-usage decoder texture for reading, so the slice goes through a
    // staging copy. Size, format and sample settings follow the source because the copy needs
    // matching resources, while one mip level and one slice are enough for one picture.
    Gpu::Texture2DDesc stagingDesc;
    stagingDesc.Width = desc.Width;
    stagingDesc.Height = desc.Height;
    stagingDesc.MipLevels = 1;
    stagingDesc.ArraySize = 1;
    stagingDesc.Format = desc.Format;
    stagingDesc.SampleCount = desc.SampleCount;
    stagingDesc.SampleQuality = desc.SampleQuality;
    stagingDesc.Usage = Gpu::D3D11_USAGE_STAGING;
    stagingDesc.CPUAccessFlags = Gpu::D3D11_CPU_ACCESS_READ;
    std::shared_ptr<Gpu::Texture2D> staging;
    const HRESULT created = device.device->CreateTexture2D(stagingDesc, nullptr, &staging);
    if (Media::Failed(created)) {
        LogH264("H264 decoder CreateTexture2D staging failed hr=" + FormatHresult(created));
        return false;
    }
    // The null box copies the whole subresource, including padding rows below the visible picture.
    device.context->CopySubresourceRegion(staging.get(), 0, 0, 0, 0, texture.get(), subresource, nullptr);
    Gpu::MappedSubresource mapped;
    // Map without flags waits until the GPU has finished the copy queued above, so the bytes are
    // complete when it returns.
    const HRESULT map = device.context->Map(staging.get(), 0, Gpu::D3D11_MAP_READ, 0, &mapped);
    if (Media::Failed(map) || mapped.pData == nullptr) {
        LogH264("H264 decoder Map NV12 staging failed hr=" + FormatHresult(map));
        return false;
    }
    const std::uint64_t mappedLength = std::uint64_t{mapped.RowPitch} * staging->rowCount();
    // Chroma starts below the full texture height, not the picture height, so desc.Height is
    // passed as rows. With a 1080-line picture in a 1088-line texture, using 1080 would read
    // padding as colour.
    const bool copied = CopyNv12Planes({mapped.pData, static_cast<std::size_t>(mappedLength)}, mapped.RowPitch, width,
                                       height, desc.Height, bytes);
    device.context->Unmap(staging.get(), 0);
    return copied;
}

// Tries the buffers in order and stops at the first that copyOne accepts. Buffers are alternatives
// here, not parts to be joined, and a sample with none gives false.
template <class CopyOne>
bool CopyFromFirstBuffer(const std::shared_ptr<Media::Sample>& sample, CopyOne copyOne) {
    std::uint32_t count = 0;
    if (!sample || Media::Failed(sample->GetBufferCount(&count))) {
        return false;
    }
    for (std::uint32_t index = 0; index < count; ++index) {
        std::shared_ptr<Media::MediaBuffer> buffer;
        if (Media::Succeeded(sample->GetBufferByIndex(index, &buffer)) && buffer && copyOne(buffer)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Wraps a copy of the bytes, so the caller may reuse its memory afterwards. Time and duration are
// in the 100-nanosecond units of Media Foundation. Null or empty input gives no sample.
std::shared_ptr<Media::Sample> CreateSampleFromBytes(const std::uint8_t* bytes, std::uint32_t size,
                                                     std::int64_t time, std::int64_t duration, bool cleanPoint) {
    if (bytes == nullptr || size == 0) {
        return nullptr;
    }
    std::shared_ptr<Media::MediaBuffer> buffer;
    if (Media::Failed(Media::MFCreateAlignedMemoryBuffer(size, kAlignment16, &buffer)) || !buffer) {
        return nullptr;
    }
    std::uint8_t* data = nullptr;
    std::uint32_t maxLength = 0;
    if (Media::Failed(buffer->Lock(&data, &maxLength, nullptr))) {
        return nullptr;
    }
    if (data == nullptr || maxLength < size) {
        buffer->Unlock();
        return nullptr;
    }
    std::memcpy(data, bytes, size);
    buffer->Unlock();
    // A new buffer has a current length of 0, and writing through the locked pointer does not
    // change it; without this call the sample would appear empty.
    buffer->SetCurrentLength(size);
    std::shared_ptr<Media::Sample> sample;
    if (Media::Failed(Media::MFCreateSample(&sample)) || !sample) {
        return nullptr;
    }
    sample->AddBuffer(buffer);
    sample->SetSampleTime(time);
    sample->SetSampleDuration(duration);
    // The attribute is written only for key frames, since ProcessOneOutput reads a missing one as
    // false.
    if (cleanPoint) {
        sample->SetUINT32(Media::MFSampleExtension_CleanPoint, 1);
    }
    return sample;
}

// Joins all buffers of the sample into one before copying. An empty sample returns false, and with
// replace set it has cleared the target by then.
bool CopySampleBytes(const std::shared_ptr<Media::Sample>& sample, std::vector<std::uint8_t>& bytes, bool replace) {
    std::shared_ptr<Media::MediaBuffer> buffer;
    if (!sample || Media::Failed(sample->ConvertToContiguousBuffer(&buffer)) || !buffer) {
        return false;
    }
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (Media::Failed(buffer->Lock(&data, nullptr, &length))) {
        return false;
    }
    if (data == nullptr) {
        buffer->Unlock();
        return false;
    }
    // The copy must come before Unlock, because the data pointer is valid only while the buffer is
    // locked.
    if (replace) {
        bytes.assign(data, data + length);
    } else {
        bytes.insert(bytes.end(), data, data + length);
    }
    buffer->Unlock();
    return length != 0;
}

// Strips row and bottom padding, leaving luma and chroma tightly packed. All checks come before
// the resize, so a refused source leaves the target as it was and CopyDecodedNv12 can try another
// way.
bool CopyNv12Planes(std::span<const std::uint8_t> source, std::uint32_t pitch, std::uint32_t width,
                    std::uint32_t height, std::uint32_t rows, std::vector<std::uint8_t>& bytes) {
    // A pitch below the width would make rows overlap, and fewer rows than the height would place
    // chroma inside the luma. For 1920 x 1080 with pitch 2048 and 1088 rows, the source must hold
    // 2048 x (1088 + 540) = 3334144 bytes.
    if (source.data() == nullptr || pitch < width || rows < height ||
        std::uint64_t{pitch} * (std::uint64_t{rows} + height / 2) > source.size()) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(Nv12Size(width, height)));
    std::uint8_t* target = bytes.data();
    for (std::uint32_t row = 0; row < height; ++row, target += width) {
        std::memcpy(target, source.data() + std::size_t{row} * pitch, width);
    }
    // The offset counts the allocated rows, not the visible ones: 2048 x 1088 = 2228224 in the
    // example above.
    const std::uint8_t* chroma = source.data() + std::size_t{pitch} * rows;
    // U and V are interleaved at half resolution, so a chroma row is as many bytes wide as a luma
    // row, but there are half as many rows.
    for (std::uint32_t row = 0; row < height / 2; ++row, target += width) {
        std::memcpy(target, chroma + std::size_t{row} * pitch, width);
    }
    return true;
}

bool CopyNv12From2DBuffer(const std::shared_ptr<Media::Sample>& sample, std::uint32_t width, std::uint32_t height,
                          std::uint32_t rows, std::vector<std::uint8_t>& bytes) {
    return CopyFromFirstBuffer(sample, [&](const std::shared_ptr<Media::MediaBuffer>& buffer) {
        return CopyNv12FromOne2DBuffer(buffer, width, height, rows, bytes);
    });
}

bool CopyNv12FromDxgiBuffer(const std::shared_ptr<Media::Sample>& sample, const MftD3D11Device& device,
                            std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& bytes) {
    if (!device.device || !device.context) {
        return false;
    }
    return CopyFromFirstBuffer(sample, [&](const std::shared_ptr<Media::MediaBuffer>& buffer) {
        return CopyNv12FromOneDxgiBuffer(buffer, device, width, height, bytes);
    });
}

// Goes from the most specific access to the most general: Direct3D texture, 2-D buffer, then plain
// contiguous bytes. The first two know their own pitch; the last has to derive it from the media
// type.
bool CopyDecodedNv12(Media::Transform* transform, std::uint32_t outputId, const std::shared_ptr<Media::Sample>& sample,
                     const MftD3D11Device* device, std::uint32_t width, std::uint32_t height,
                     std::vector<std::uint8_t>& bytes) {
    std::uint32_t rows = height;
    std::shared_ptr<Media::MediaType> current;
    if (transform != nullptr && Media::Succeeded(transform->GetOutputCurrentType(outputId, &current)) && current) {
        std::uint32_t frameWidth = 0;
        std::uint32_t frameHeight = 0;
        // Coded pictures are often taller than the visible ones, for instance 1088 lines for 1080,
        // and the chroma plane follows the coded height. A smaller value is ignored, as
        // CopyNv12Planes would refuse it.
        if (Media::Succeeded(Media::MFGetAttributeSize(*current, Media::MF_MT_FRAME_SIZE, &frameWidth, &frameHeight)) &&
            frameHeight >= height) {
            rows = frameHeight;
        }
    }
    if (device != nullptr && CopyNv12FromDxgiBuffer(sample, *device, width, height, bytes)) {
        return true;
    }
    if (CopyNv12From2DBuffer(sample, width, height, rows, bytes)) {
        return true;
    }
    std::vector<std::uint8_t> scratch;
    if (!CopySampleBytes(sample, scratch, true)) {
        return false;
    }
    const std::uint64_t pictureSize = Nv12Size(width, height);
    // An exact match is taken as tightly packed, so the bytes are moved over without looking at
    // the stride.
    if (scratch.size() == pictureSize) {
        bytes = std::move(scratch);
        return true;
    }
    std::uint32_t stride = 0;
    // Without a usable stride the rows are taken to be unpadded.
    if (!current || Media::Failed(current->GetUINT32(Media::MF_MT_DEFAULT_STRIDE, &stride)) || stride == 0) {
        stride = width;
    }
    // Requires both planes at the coded height: stride 1920 and 1088 rows need 3133440 bytes.
    if (scratch.size() < std::uint64_t{stride} * rows * 3 / 2) {
        LogH264("H264 decoder NV12 output too small bytes=" + std::to_string(scratch.size()) +
                " expected=" + std::to_string(pictureSize));
        return false;
    }
    return CopyNv12Planes(scratch, stride, width, height, rows, bytes);
}

}  // namespace ShareScreen::Mft
