// Loading the oneVPL dispatcher from the program's folder or the fixed system folders.
#include "VplLibrary.h"

#include <stdexcept>
#include <string>

namespace VideoBackend::windows::video {

namespace {

constexpr const char* kLibraryFile = "libvpl.so.2";

template <typename Function>
void resolve(const Platform::SharedLibrary& module, Function& target, const char* name) {
    void* address = module.Symbol(name);
    if (address == nullptr) throw std::runtime_error(std::string("oneVPL missing ") + name);
    target = reinterpret_cast<Function>(address);
}

}  // namespace

// Only absolute paths are tried, and never the working folder. What the dispatcher then
// loads itself (its runtime implementations, found through its own environment-driven
// search) is outside this program's control and left as the dispatcher defines it.
Platform::SharedLibrary loadVplLibrary() {
    const Platform::LibraryFolders folders = Platform::CurrentLibraryFolders();
    if (!folders.programFolder.empty()) {
        if (auto beside = Platform::SharedLibrary::Open(folders.programFolder / kLibraryFile)) return beside;
    }
    for (const auto& folder : folders.systemFolders) {
        if (auto system = Platform::SharedLibrary::Open(folder / kLibraryFile)) return system;
    }
    return {};
}

std::mutex& vplSetupMutex() {
    static std::mutex mutex;
    return mutex;
}

VplLibrary::VplLibrary() {
    module = loadVplLibrary();
    if (!module) {
        throw std::runtime_error("Intel oneVPL hardware dispatcher unavailable beside application or in System32");
    }
    // On a missing name the half-built object is discarded and the module handle with it.
    resolve(module, MFXLoad, "MFXLoad");
    resolve(module, MFXUnload, "MFXUnload");
    resolve(module, MFXCreateConfig, "MFXCreateConfig");
    resolve(module, MFXSetConfigFilterProperty, "MFXSetConfigFilterProperty");
    resolve(module, MFXEnumImplementations, "MFXEnumImplementations");
    resolve(module, MFXDispReleaseImplDescription, "MFXDispReleaseImplDescription");
    resolve(module, MFXCreateSession, "MFXCreateSession");
    resolve(module, MFXClose, "MFXClose");
    resolve(module, MFXQueryIMPL, "MFXQueryIMPL");
    resolve(module, MFXVideoENCODE_Query, "MFXVideoENCODE_Query");
    resolve(module, MFXVideoENCODE_Init, "MFXVideoENCODE_Init");
    resolve(module, MFXVideoENCODE_GetVideoParam, "MFXVideoENCODE_GetVideoParam");
    resolve(module, MFXVideoENCODE_Reset, "MFXVideoENCODE_Reset");
    resolve(module, MFXVideoENCODE_Close, "MFXVideoENCODE_Close");
    resolve(module, MFXVideoENCODE_EncodeFrameAsync, "MFXVideoENCODE_EncodeFrameAsync");
    resolve(module, MFXVideoDECODE_DecodeHeader, "MFXVideoDECODE_DecodeHeader");
    resolve(module, MFXVideoDECODE_QueryIOSurf, "MFXVideoDECODE_QueryIOSurf");
    resolve(module, MFXVideoDECODE_Init, "MFXVideoDECODE_Init");
    resolve(module, MFXVideoDECODE_Close, "MFXVideoDECODE_Close");
    resolve(module, MFXVideoDECODE_DecodeFrameAsync, "MFXVideoDECODE_DecodeFrameAsync");
    resolve(module, MFXVideoCORE_SyncOperation, "MFXVideoCORE_SyncOperation");
    resolve(module, MFXVideoCORE_SetHandle, "MFXVideoCORE_SetHandle");
}

}  // namespace VideoBackend::windows::video
