// The transforms' media types: video attributes, H.264 levels and the decoder's NV12 output.
#include <algorithm>
#include <array>

#include "MftPlumbing.h"

namespace ShareScreen::Mft {
namespace {

namespace Media = Platform::Media;

constexpr std::uint32_t kMainProfile = 77;  // eAVEncH264VProfile_Main

// A level fits only when both its frame size and its macroblock rate are large enough.
struct LevelLimits {
    std::uint32_t level;
    std::uint32_t maxFrameMacroblocks;
    std::uint32_t maxMacroblocksPerSecond;
};

// Must stay in ascending order, because SelectH264Level takes the first row that fits. Small
// pictures also get 41, as there is no lower row.
constexpr std::array<LevelLimits, 5> kLevels{{
    {41, 8192, 245760},
    {42, 8704, 522240},
    {50, 22080, 589824},
    {51, 36864, 983040},
    {52, 36864, 2073600},
}};

bool IsH264(const Media::Guid& subtype) {
    return subtype == Media::MFVideoFormat_H264 || subtype == Media::MFVideoFormat_H264_ES;
}

// Only labels the picture as BT.709 with limited range; no pixel is converted, so the samples must
// already be in that form.
void SetBt709ColorAttributes(Media::MediaType& type) {
    type.SetUINT32(Media::MF_MT_VIDEO_PRIMARIES, Media::MFVideoPrimaries_BT709);
    type.SetUINT32(Media::MF_MT_TRANSFER_FUNCTION, Media::MFVideoTransFunc_709);
    type.SetUINT32(Media::MF_MT_YUV_MATRIX, Media::MFVideoTransferMatrix_BT709);
    type.SetUINT32(Media::MF_MT_VIDEO_NOMINAL_RANGE, Media::MFNominalRange_16_235);
}

// Size, rate, aspect, scan and colour; the stride for NV12; bit rate, profile and level
// for H.264. Attribute results are not acted on.
void SetVideoAttributes(Media::MediaType& type, const Media::Guid& subtype, std::uint32_t width,
                        std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate, bool withSampleSize) {
    Media::MFSetAttributeSize(type, Media::MF_MT_FRAME_SIZE, width, height);
    Media::MFSetAttributeRatio(type, Media::MF_MT_FRAME_RATE, std::max<std::uint32_t>(1, fps), 1);
    Media::MFSetAttributeRatio(type, Media::MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    type.SetUINT32(Media::MF_MT_INTERLACE_MODE, Media::MFVideoInterlace_Progressive);
    if (subtype == Media::MFVideoFormat_NV12 || IsH264(subtype)) {
        SetBt709ColorAttributes(type);
    }
    if (subtype == Media::MFVideoFormat_NV12) {
        // Rows are declared without padding, so the stride in bytes equals the width.
        type.SetUINT32(Media::MF_MT_DEFAULT_STRIDE, width);
        if (withSampleSize) {
            // Full-size luma plus half as much chroma: 1920 x 1080 gives 3,110,400 bytes. The
            // 64-bit product cannot wrap at ordinary sizes, and the result is capped to fit the
            // 32-bit attribute.
            const std::uint64_t size = std::uint64_t{width} * height * 3 / 2;
            type.SetUINT32(Media::MF_MT_SAMPLE_SIZE,
                           static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFFu)));
        }
    }
    // Zero means that no bit rate is stated, as for NV12 types.
    if (bitrate != 0) {
        type.SetUINT32(Media::MF_MT_AVG_BITRATE, bitrate);
    }
    if (IsH264(subtype)) {
        type.SetUINT32(Media::MF_MT_MPEG2_PROFILE, kMainProfile);
        type.SetUINT32(Media::MF_MT_MPEG2_LEVEL, SelectH264Level(width, height, fps));
    }
}

// Used for log lines only, so a type without a size gives a placeholder instead of an error.
std::string FrameSizeText(const Media::MediaType& type) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (Media::Failed(Media::MFGetAttributeSize(type, Media::MF_MT_FRAME_SIZE, &width, &height))) {
        return "(none)";
    }
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

// Returns null when the type cannot be created, which callers have to check.
std::shared_ptr<Media::MediaType> CreateVideoMediaType(const Media::Guid& subtype, std::uint32_t width,
                                                       std::uint32_t height, std::uint32_t fps,
                                                       std::uint32_t bitrate) {
    std::shared_ptr<Media::MediaType> type;
    if (Media::Failed(Media::MFCreateMediaType(&type)) || !type) {
        return nullptr;
    }
    type->SetGUID(Media::MF_MT_MAJOR_TYPE, Media::MFMediaType_Video);
    type->SetGUID(Media::MF_MT_SUBTYPE, subtype);
    SetVideoAttributes(*type, subtype, width, height, fps, bitrate, true);
    return type;
}

// Counts 16 x 16 macroblocks, rounding each side up. 1920 x 1080 is 120 x 68 = 8160. At 30 fps the
// rate is 244,800, which fits level 41; at 60 fps it is 489,600, which needs 42.
std::uint32_t SelectH264Level(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    const std::uint64_t frameMacroblocks = (std::uint64_t{width} + 15) / 16 * ((std::uint64_t{height} + 15) / 16);
    const std::uint64_t rate = std::max<std::uint64_t>(1, fps) * frameMacroblocks;
    for (const LevelLimits& limits : kLevels) {
        if (limits.maxFrameMacroblocks >= frameMacroblocks && limits.maxMacroblocksPerSecond >= rate) {
            return limits.level;
        }
    }
    // Also the answer for what no row covers: 3840 x 2160 at 120 fps needs 3,888,000 macroblocks a
    // second, above the last row.
    return 52;
}

// Tries each type the transform offers with this subtype, adjusted to the requested size and rate,
// and builds a type from nothing once the offers run out. `error` is written only when that last
// attempt fails or the transform is null.
bool SetOutputTypeForSubtype(Media::Transform* transform, std::uint32_t streamId, const Media::Guid& subtype,
                             std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
                             std::string& error) {
    if (transform == nullptr) {
        error = "SetOutputType failed: MFT is null";
        return false;
    }
    for (std::uint32_t index = 0;; ++index) {
        std::shared_ptr<Media::MediaType> offered;
        // Reaching the index limit is treated as the end of the list, so the loop ends even for a
        // transform that never reports it, and the built type still gets its turn.
        const HRESULT hr = index < kMaxAvailableTypeIndex ? transform->GetOutputAvailableType(streamId, index, &offered)
                                                          : Media::MF_E_NO_MORE_TYPES;
        if (hr == Media::MF_E_NO_MORE_TYPES) {
            auto type = CreateVideoMediaType(subtype, width, height, fps, bitrate);
            if (!type) {
                error = "MFCreateMediaType failed for output subtype=" + SubtypeName(subtype);
                return false;
            }
            const HRESULT set = transform->SetOutputType(streamId, type, 0);
            if (Media::Failed(set)) {
                error = "SetOutputType failed subtype=" + SubtypeName(subtype) + " hr=" + FormatHresult(set);
                return false;
            }
            LogH264("H264 MFT output type set subtype=" + SubtypeName(subtype));
            return true;
        }
        Media::Guid offeredSubtype;
        // A type that cannot be read is skipped like one of another subtype, and the search goes
        // on.
        if (Media::Failed(hr) || !offered || Media::Failed(offered->GetGUID(Media::MF_MT_SUBTYPE, &offeredSubtype)) ||
            offeredSubtype != subtype) {
            continue;
        }
        // Changes the offered type itself. Its sample size is left as the transform gave it, while
        // the stride is overwritten with the width.
        SetVideoAttributes(*offered, subtype, width, height, fps, bitrate, false);
        if (Media::Succeeded(transform->SetOutputType(streamId, offered, 0))) {
            LogH264("H264 MFT output type accepted subtype=" + SubtypeName(subtype));
            return true;
        }
    }
}

// Prefers an NV12 type exactly as the decoder offers it, because its frame size and stride may be
// larger than the visible picture: 1080 lines are commonly coded as 1088. `width` and `height`
// serve only the log and the fallback at the end.
bool NegotiateDecoderOutputNv12(Media::Transform* transform, std::uint32_t streamId, std::uint32_t width,
                                std::uint32_t height, std::string& error) {
    if (transform == nullptr) {
        error = "decoder output type failed: MFT is null";
        return false;
    }
    bool offeredNv12 = false;
    for (std::uint32_t index = 0; index < kMaxAvailableTypeIndex; ++index) {
        std::shared_ptr<Media::MediaType> type;
        const HRESULT hr = transform->GetOutputAvailableType(streamId, index, &type);
        if (hr == Media::MF_E_NO_MORE_TYPES) {
            break;
        }
        if (Media::Failed(hr) || !type) {
            LogH264("H264 decoder output candidate read failed index=" + std::to_string(index) +
                    " hr=" + FormatHresult(hr));
            continue;
        }
        Media::Guid subtype = Media::GUID_NULL;
        if (Media::Failed(type->GetGUID(Media::MF_MT_SUBTYPE, &subtype))) {
            // A type whose subtype cannot be read then fails the NV12 comparison below and is
            // passed over.
            subtype = Media::GUID_NULL;
        }
        std::uint32_t stride = 0;
        if (Media::Failed(type->GetUINT32(Media::MF_MT_DEFAULT_STRIDE, &stride))) {
            stride = 0;
        }
        const std::string frameSize = FrameSizeText(*type);
        // Limits the log to the first eight candidates; later ones are still tried.
        if (index < 8) {
            LogH264("H264 decoder output candidate index=" + std::to_string(index) + " subtype=" +
                    SubtypeName(subtype) + " frameSize=" + frameSize + " stride=" + std::to_string(stride));
        }
        if (subtype != Media::MFVideoFormat_NV12) {
            continue;
        }
        offeredNv12 = true;
        const HRESULT set = transform->SetOutputType(streamId, type, 0);
        if (Media::Succeeded(set)) {
            LogH264("H264 decoder output type accepted offered subtype=NV12 frameSize=" + frameSize + " visible=" +
                    std::to_string(width) + "x" + std::to_string(height) + " stride=" + std::to_string(stride));
            return true;
        }
        LogH264("H264 decoder output type rejected offered NV12 index=" + std::to_string(index) +
                " hr=" + FormatHresult(set));
    }
    if (!offeredNv12) {
        LogH264("H264 decoder output candidates did not include NV12; trying explicit NV12 type");
    }
    // Goes through the offers once more, this time writing the visible size into them, before
    // building a type. The 30 fps is a nominal rate and 0 leaves the bit rate out.
    return SetOutputTypeForSubtype(transform, streamId, Media::MFVideoFormat_NV12, width, height, 30, 0, error);
}

}  // namespace ShareScreen::Mft
