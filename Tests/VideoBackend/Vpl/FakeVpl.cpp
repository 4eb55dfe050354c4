// A scriptable stand-in for the oneVPL dispatcher, exporting the functions the program
// resolves. It applies the configured filters the way the real dispatcher does, so an
// implementation that does not match them is never enumerated.

#include <cstring>
#include <string>

#include "FakeVplControl.h"

namespace {

FakeVplControl control = [] {
    FakeVplControl initial{};
    initial.failEnumerationAt = -1;
    initial.queryImpl = MFX_IMPL_HARDWARE;
    return initial;
}();

struct Filters {
    bool hasImpl = false;
    mfxU32 impl = 0;
    bool hasAcceleration = false;
    mfxU32 acceleration = 0;
    bool hasVendor = false;
    mfxU32 vendor = 0;
} filters;

int loaderToken;
int configToken;
mfxImplDescription descriptions[8];
mfxEncoderDescription::encoder encoderCodecs[8];
mfxDecoderDescription::decoder decoderCodecs[8];
int sessionTokens[64];
int syncToken;

bool passes(const FakeVplImplementation& implementation) {
    return (!filters.hasImpl || implementation.impl == filters.impl) &&
           (!filters.hasAcceleration || implementation.accelerationMode == filters.acceleration) &&
           (!filters.hasVendor || implementation.vendorId == filters.vendor);
}

// Index among the implementations that pass the filters, or -1.
int filtered(mfxU32 index) {
    mfxU32 seen = 0;
    for (int i = 0; i < control.implementationCount && i < 8; ++i) {
        if (!passes(control.implementations[i])) continue;
        if (seen == index) return i;
        ++seen;
    }
    return -1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) FakeVplControl* FakeVplGetControl() { return &control; }

mfxLoader MFXLoad() {
    ++control.loads;
    filters = Filters{};
    return reinterpret_cast<mfxLoader>(&loaderToken);
}

void MFXUnload(mfxLoader) { ++control.unloads; }

mfxConfig MFXCreateConfig(mfxLoader) {
    ++control.configs;
    return reinterpret_cast<mfxConfig>(&configToken);
}

mfxStatus MFXSetConfigFilterProperty(mfxConfig, const mfxU8* name, mfxVariant value) {
    ++control.filtersSet;
    const std::string property(reinterpret_cast<const char*>(name));
    if (value.Type != MFX_VARIANT_TYPE_U32) return MFX_ERR_UNSUPPORTED;
    if (property == "mfxImplDescription.Impl") {
        filters.hasImpl = true;
        filters.impl = value.Data.U32;
    } else if (property == "mfxImplDescription.AccelerationMode") {
        filters.hasAcceleration = true;
        filters.acceleration = value.Data.U32;
    } else if (property == "mfxImplDescription.VendorID") {
        filters.hasVendor = true;
        filters.vendor = value.Data.U32;
    } else {
        return MFX_ERR_NOT_FOUND;
    }
    return MFX_ERR_NONE;
}

mfxStatus MFXEnumImplementations(mfxLoader, mfxU32 index, mfxImplCapsDeliveryFormat, mfxHDL* description) {
    if (control.failEnumerationAt >= 0 && index == static_cast<mfxU32>(control.failEnumerationAt)) {
        return control.enumerationStatus;
    }
    const int slot = filtered(index);
    if (slot < 0) return MFX_ERR_NOT_FOUND;
    const FakeVplImplementation& implementation = control.implementations[slot];
    ++control.descriptionsGiven;
    if (implementation.nullDescription) {
        *description = nullptr;
        return MFX_ERR_NONE;
    }
    mfxImplDescription& out = descriptions[slot];
    std::memset(&out, 0, sizeof out);
    out.Impl = implementation.impl;
    out.AccelerationMode = implementation.accelerationMode;
    out.VendorID = implementation.vendorId;
    std::memcpy(out.ImplName, implementation.implName, sizeof out.ImplName);
    std::memcpy(out.Dev.DeviceID, implementation.deviceId, sizeof out.Dev.DeviceID);
    if (implementation.encoderCodec != 0) {
        encoderCodecs[slot] = {};
        encoderCodecs[slot].CodecID = implementation.encoderCodec;
        out.Enc.NumCodecs = 1;
        out.Enc.Codecs = &encoderCodecs[slot];
    }
    if (implementation.decoderCodec != 0) {
        decoderCodecs[slot] = {};
        decoderCodecs[slot].CodecID = implementation.decoderCodec;
        out.Dec.NumCodecs = 1;
        out.Dec.Codecs = &decoderCodecs[slot];
    }
    *description = &out;
    return MFX_ERR_NONE;
}

mfxStatus MFXDispReleaseImplDescription(mfxLoader, mfxHDL) {
    ++control.descriptionsReleased;
    return MFX_ERR_NONE;
}

mfxStatus MFXCreateSession(mfxLoader, mfxU32 index, mfxSession* session) {
    const int slot = filtered(index);
    if (slot < 0) return MFX_ERR_NOT_FOUND;
    const mfxStatus status = control.implementations[slot].createSessionStatus;
    if (status < MFX_ERR_NONE) {
        *session = nullptr;
        return status;
    }
    ++control.sessionsCreated;
    *session = reinterpret_cast<mfxSession>(&sessionTokens[index % 64]);
    return status;
}

mfxStatus MFXClose(mfxSession) {
    ++control.sessionsClosed;
    return MFX_ERR_NONE;
}

mfxStatus MFXQueryIMPL(mfxSession, mfxIMPL* impl) {
    *impl = control.queryImpl;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_SyncOperation(mfxSession, mfxSyncPoint, mfxU32) {
    ++control.syncCalls;
    return control.syncStatus;
}

mfxStatus MFXVideoENCODE_Query(mfxSession, mfxVideoParam* in, mfxVideoParam* out) {
    if (in == nullptr || out == nullptr) return MFX_ERR_NULL_PTR;
    if (in->mfx.CodecId != MFX_CODEC_HEVC) return MFX_ERR_UNSUPPORTED;
    if (control.queryProfile != 0) out->mfx.CodecProfile = control.queryProfile;
    // The library may touch the shared extension buffers, as the real one does.
    for (mfxU16 i = 0; i < out->NumExtParam; ++i) {
        if (out->ExtParam[i]->BufferId == MFX_EXTBUFF_CODING_OPTION3) {
            reinterpret_cast<mfxExtCodingOption3*>(out->ExtParam[i])->GPB = MFX_CODINGOPTION_OFF;
        }
    }
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_Init(mfxSession, mfxVideoParam* params) {
    ++control.encodeInits;
    control.initParams = *params;
    for (mfxU16 i = 0; i < params->NumExtParam && i < 3; ++i) control.extensionSizes[i] = static_cast<mfxU16>(params->ExtParam[i]->BufferSz);
    control.outputs = 0;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession, mfxVideoParam* params) {
    *params = control.initParams;
    params->mfx.BufferSizeInKB = control.bufferSizeInKB != 0 ? control.bufferSizeInKB : 512;
    if (control.actualGopRefDist != 0) params->mfx.GopRefDist = control.actualGopRefDist;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_Reset(mfxSession, mfxVideoParam* params) {
    ++control.encodeResets;
    if (control.resetStatus < MFX_ERR_NONE) return control.resetStatus;
    control.resetTargetKbps = params->mfx.TargetKbps;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_Close(mfxSession) {
    ++control.encodeCloses;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface,
                                          mfxBitstream* bitstream, mfxSyncPoint* syncPoint) {
    const int call = control.encodeCalls++;
    control.lastMaxLength = bitstream->MaxLength;
    control.surfacePitch = surface->Data.Pitch;
    if (call < control.encodeStatusCount || (control.repeatLastEncodeStatus && control.encodeStatusCount > 0)) {
        const int index = call < control.encodeStatusCount ? call : control.encodeStatusCount - 1;
        const mfxStatus status = control.encodeStatuses[index];
        if (status != MFX_ERR_NONE) return status;
    }
    const mfxU16 frameType = ctrl != nullptr ? ctrl->FrameType : 0;
    const bool key = (control.keyOnSecondPicture && control.outputs == 1) ||
                     (!control.ignoreIdrRequest && (frameType & MFX_FRAMETYPE_IDR) != 0);
    const unsigned char* unit = key ? control.keyUnit : control.predictedUnit;
    const mfxU32 size = key ? control.keyUnitSize : control.predictedUnitSize;
    if (unit == nullptr) return MFX_ERR_UNDEFINED_BEHAVIOR;
    if (bitstream->MaxLength < size) return MFX_ERR_NOT_ENOUGH_BUFFER;
    std::memcpy(bitstream->Data, unit, size);
    bitstream->DataOffset = control.forcedDataOffset;
    bitstream->DataLength = control.forcedDataLength != 0 ? control.forcedDataLength : size;
    bitstream->TimeStamp = surface->Data.TimeStamp + control.timestampShift;
    bitstream->FrameType = key ? static_cast<mfxU16>(MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR)
                               : static_cast<mfxU16>(MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF);
    if (control.outputs < 256) control.frameTypes[control.outputs] = frameType;
    ++control.outputs;
    *syncPoint = reinterpret_cast<mfxSyncPoint>(&syncToken);
    return MFX_ERR_NONE;
}
}  // extern "C"
