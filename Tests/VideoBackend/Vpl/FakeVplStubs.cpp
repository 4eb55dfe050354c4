// The encode and decode calls of the dispatcher variant that lacks DecodeFrameAsync. It
// links nothing else: a dependency exporting the oneVPL names (libavcodec pulls one in)
// would hand the loader the missing function after all.

#include "FakeVplControl.h"

extern "C" {

mfxStatus MFXVideoENCODE_Query(mfxSession, mfxVideoParam*, mfxVideoParam*) { return MFX_ERR_UNSUPPORTED; }
mfxStatus MFXVideoENCODE_Init(mfxSession, mfxVideoParam*) { return MFX_ERR_UNSUPPORTED; }
mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession, mfxVideoParam*) { return MFX_ERR_UNSUPPORTED; }
mfxStatus MFXVideoENCODE_Reset(mfxSession, mfxVideoParam*) { return MFX_ERR_UNSUPPORTED; }
mfxStatus MFXVideoENCODE_Close(mfxSession) { return MFX_ERR_NONE; }
mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession, mfxEncodeCtrl*, mfxFrameSurface1*, mfxBitstream*,
                                          mfxSyncPoint*) {
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus MFXVideoCORE_SetHandle(mfxSession, mfxHandleType, mfxHDL) { return MFX_ERR_NONE; }
mfxStatus MFXVideoDECODE_DecodeHeader(mfxSession, mfxBitstream*, mfxVideoParam*) { return MFX_ERR_UNSUPPORTED; }
mfxStatus MFXVideoDECODE_QueryIOSurf(mfxSession, mfxVideoParam*, mfxFrameAllocRequest*) {
    return MFX_ERR_UNSUPPORTED;
}
mfxStatus MFXVideoDECODE_Init(mfxSession, mfxVideoParam*) { return MFX_ERR_UNSUPPORTED; }
mfxStatus MFXVideoDECODE_Close(mfxSession) { return MFX_ERR_NONE; }

}  // extern "C"
