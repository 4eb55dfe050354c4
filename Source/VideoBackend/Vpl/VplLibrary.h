#pragma once

#include <vpl/mfx.h>

#include <mutex>

#include "Platform/Library/SharedLibrary.h"

namespace VideoBackend::windows::video {

// The oneVPL dispatcher from the program's own folder, else from the fixed system
// library folders; an empty handle when neither has it.
Platform::SharedLibrary loadVplLibrary();

// The dispatcher, and the runtimes it loads behind it, keep process-wide state that their
// loader, configuration, enumeration, session creation and close functions change with no
// lock of their own (two threads opening sessions at once corrupted the heap). Every call of
// those is made under this one lock; a session's own encode and decode calls are not.
std::mutex& vplSetupMutex();

// The loaded dispatcher and the 22 functions the encoder and decoder call. The
// dispatcher is never linked, so the program runs without it.
struct VplLibrary {
    VplLibrary();  // throws std::runtime_error
    ~VplLibrary() = default;
    VplLibrary(const VplLibrary&) = delete;
    VplLibrary& operator=(const VplLibrary&) = delete;

    Platform::SharedLibrary module;
    decltype(&::MFXLoad) MFXLoad = nullptr;
    decltype(&::MFXUnload) MFXUnload = nullptr;
    decltype(&::MFXCreateConfig) MFXCreateConfig = nullptr;
    decltype(&::MFXSetConfigFilterProperty) MFXSetConfigFilterProperty = nullptr;
    decltype(&::MFXEnumImplementations) MFXEnumImplementations = nullptr;
    decltype(&::MFXDispReleaseImplDescription) MFXDispReleaseImplDescription = nullptr;
    decltype(&::MFXCreateSession) MFXCreateSession = nullptr;
    decltype(&::MFXClose) MFXClose = nullptr;
    decltype(&::MFXQueryIMPL) MFXQueryIMPL = nullptr;
    decltype(&::MFXVideoENCODE_Query) MFXVideoENCODE_Query = nullptr;
    decltype(&::MFXVideoENCODE_Init) MFXVideoENCODE_Init = nullptr;
    decltype(&::MFXVideoENCODE_GetVideoParam) MFXVideoENCODE_GetVideoParam = nullptr;
    decltype(&::MFXVideoENCODE_Reset) MFXVideoENCODE_Reset = nullptr;
    decltype(&::MFXVideoENCODE_Close) MFXVideoENCODE_Close = nullptr;
    decltype(&::MFXVideoENCODE_EncodeFrameAsync) MFXVideoENCODE_EncodeFrameAsync = nullptr;
    decltype(&::MFXVideoDECODE_DecodeHeader) MFXVideoDECODE_DecodeHeader = nullptr;
    decltype(&::MFXVideoDECODE_QueryIOSurf) MFXVideoDECODE_QueryIOSurf = nullptr;
    decltype(&::MFXVideoDECODE_Init) MFXVideoDECODE_Init = nullptr;
    decltype(&::MFXVideoDECODE_Close) MFXVideoDECODE_Close = nullptr;
    decltype(&::MFXVideoDECODE_DecodeFrameAsync) MFXVideoDECODE_DecodeFrameAsync = nullptr;
    decltype(&::MFXVideoCORE_SyncOperation) MFXVideoCORE_SyncOperation = nullptr;
    decltype(&::MFXVideoCORE_SetHandle) MFXVideoCORE_SetHandle = nullptr;
};

}  // namespace VideoBackend::windows::video
