// The transforms this machine offers, by acceleration policy.
#include "SystemTransforms.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "AvDecoderTransform.h"
#include "AvEncoderTransform.h"
#include "Platform/Media/Libav/VaapiDevice.h"
#include "VideoProcessorTransform.h"

namespace Platform::Media {
namespace {

// Derives the advertised types from the same config that later builds the encoder, so the two
// cannot disagree. Each input subtype becomes one video type, in config order: three subtypes for
// libx265 give three input types and one output type.
TransformEntry EncoderEntry(std::string friendlyName, std::uint32_t kind, AvEncoderConfig config) {
    TransformEntry entry;
    entry.category = MFT_CATEGORY_VIDEO_ENCODER;
    entry.friendlyName = std::move(friendlyName);
    entry.kind = kind;
    for (const Guid& subtype : config.inputSubtypes) {
        entry.inputTypes.push_back({MFMediaType_Video, subtype});
    }
    entry.outputTypes.push_back({MFMediaType_Video, config.outputSubtype});
    // The capture is a copy, so the entry outlives this call and can create any number of
    // encoders. For a VA-API config the copy also holds a reference that keeps the device alive.
    entry.create = [config] { return MakeAvEncoderTransform(config); };
    return entry;
}

void RegisterVaapiEncoders(TransformRegistry& registry, const std::shared_ptr<void>& device) {
    struct Codec {
        const char* name;
        const char* friendlyName;
        Guid subtype;
    };
    for (const Codec& codec : {Codec{"h264_vaapi", "VA-API H.264 encoder (h264_vaapi)", MFVideoFormat_H264},
                               Codec{"hevc_vaapi", "VA-API HEVC encoder (hevc_vaapi)", MFVideoFormat_HEVC}}) {
        // A libavcodec build may lack either encoder; that one is skipped, so this function can
        // register two, one or no entries.
        if (avcodec_find_encoder_by_name(codec.name) == nullptr) {
            continue;
        }
        AvEncoderConfig config;
        config.codecName = codec.name;
        config.outputSubtype = codec.subtype;
        config.inputSubtypes = {MFVideoFormat_NV12};
        // Both entries share the one device; only its reference count grows.
        config.hardwareDevice = device;
        registry.Register(EncoderEntry(codec.friendlyName, MFT_ENUM_FLAG_HARDWARE, config));
    }
}

}  // namespace

TransformEntry Libx264EncoderEntry(std::uint32_t kind, int threads) {
    AvEncoderConfig config;
    config.codecName = "libx264";
    config.outputSubtype = MFVideoFormat_H264;
    config.inputSubtypes = {MFVideoFormat_NV12};
    // Never "ultrafast": it turns CABAC off and writes a Baseline SPS whatever the profile.
    config.preset = "superfast";
    // Passed on unchanged, so 0 leaves the thread count to the codec, unlike the libx265 entry
    // below, which turns 0 into 1.
    config.threads = threads;
    return EncoderEntry("libx264 H.264 encoder", kind, config);
}

TransformEntry Libx265EncoderEntry(std::uint32_t kind, int threads) {
    AvEncoderConfig config;
    config.codecName = "libx265";
    config.outputSubtype = MFVideoFormat_HEVC;
    config.inputSubtypes = {MFVideoFormat_NV12, MFVideoFormat_YUY2, MFVideoFormat_AYUV};
    config.preset = "ultrafast";
    // Automatic threading gives x265 frame threads, which hold pictures back.
    config.threads = threads > 0 ? threads : 1;
    return EncoderEntry("libx265 HEVC encoder", kind, config);
}

TransformEntry H264DecoderEntry(AvDecoderConfig config) {
    TransformEntry entry;
    entry.category = MFT_CATEGORY_VIDEO_DECODER;
    entry.classId = CLSID_CMSH264DecoderMFT;
    entry.friendlyName = "libavcodec H.264 decoder";
    entry.kind = MFT_ENUM_FLAG_SYNCMFT;
    entry.inputTypes = {{MFMediaType_Video, MFVideoFormat_H264}};
    entry.outputTypes = {{MFMediaType_Video, MFVideoFormat_NV12}};
    entry.create = [config] { return MakeAvH264DecoderTransform(config); };
    return entry;
}

// Starts from the software entry and keeps its create function, so the decoder built is the same;
// only the class id, kind and accepted inputs differ.
TransformEntry HardwareH264DecoderEntry(AvDecoderConfig config) {
    TransformEntry entry = H264DecoderEntry(config);
    // Clears the class id copied from the base entry, leaving that id to the synchronous decoder
    // alone.
    entry.classId = GUID_NULL;
    entry.kind = MFT_ENUM_FLAG_HARDWARE;
    entry.inputTypes = {{MFMediaType_Video, MFVideoFormat_H264_ES}, {MFMediaType_Video, MFVideoFormat_H264}};
    return entry;
}

// Builds a new registry on each call. The last three entries are registered whatever the policy or
// device; the hardware-flagged ones depend on both.
std::shared_ptr<TransformRegistry> MakeSystemTransformRegistry(AccelerationPolicy policy) {
    // Senders write one slice per encoder thread; decoding two at once keeps a 1080p60
    // picture within the receiver's few milliseconds on two cores.
    AvDecoderConfig decoderConfig;
    decoderConfig.sliceThreads = 2;
    auto registry = std::make_shared<TransformRegistry>();
    // An opened device rules out the branch below, even when libavcodec has no VA-API encoder to
    // register.
    if (std::shared_ptr<void> device = OpenVaapiDevice()) {
        RegisterVaapiEncoders(*registry, device);
    } else if (policy == AccelerationPolicy::PlatformEngines) {
        // Without a device, the software encoders are listed under the hardware flag, so a search
        // for hardware encoders still finds H.264 and HEVC. This is the only place libx265 is
        // registered.
        registry->Register(Libx264EncoderEntry(MFT_ENUM_FLAG_HARDWARE));
        registry->Register(Libx265EncoderEntry(MFT_ENUM_FLAG_HARDWARE));
    }
    // Separate from the encoder choice above: this decoder is added under PlatformEngines with or
    // without a VA-API device.
    if (policy == AccelerationPolicy::PlatformEngines) {
        registry->Register(HardwareH264DecoderEntry(decoderConfig));
    }
    registry->Register(Libx264EncoderEntry(MFT_ENUM_FLAG_SYNCMFT));
    registry->Register(H264DecoderEntry(decoderConfig));
    registry->Register(VideoProcessorEntry());
    return registry;
}

}  // namespace Platform::Media
