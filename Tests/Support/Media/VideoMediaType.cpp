// Video media types as the codec tests need them.
#include "Support/Media/VideoMediaType.h"

namespace TestSupport {

using namespace Platform::Media;

// The rate's denominator is fixed at 1, so `fps` = 30 gives 30/1 and fractional rates such as
// 30000/1001 cannot be made here. Further attributes, such as a profile, are the caller's to add.
std::shared_ptr<MediaType> VideoMediaType(const Guid& subtype, std::uint32_t width, std::uint32_t height,
                                          std::uint32_t fps, std::uint32_t bitrate) {
    std::shared_ptr<MediaType> type;
    MFCreateMediaType(&type);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    MFSetAttributeSize(*type, MF_MT_FRAME_SIZE, width, height);
    MFSetAttributeRatio(*type, MF_MT_FRAME_RATE, fps, 1);
    type->SetUINT32(MF_MT_AVG_BITRATE, bitrate);
    return type;
}

}  // namespace TestSupport
