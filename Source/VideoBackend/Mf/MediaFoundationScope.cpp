// COM plus one Media Foundation start-up for the life of an object.
#include "MediaFoundationScope.h"

#include "Platform/Com/Apartment.h"
#include "Platform/Com/MediaFoundation.h"
#include "VideoBackend/Color/CheckStep.h"

namespace VideoBackend::windows::video {

using namespace Platform::Com;

// Starts COM on the calling thread and then Media Foundation, and stops them in the reverse order
// at destruction. CoUninitialize acts on the calling thread, so the object must be destroyed on
// the thread that built it.
MediaFoundationScope::MediaFoundationScope(bool tolerateChangedMode) {
    const HRESULT comResult = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!(comResult == RPC_E_CHANGED_MODE && tolerateChangedMode)) {
        checkStep(comResult, "Initialize video worker COM");
    }
    comInitialized = Succeeded(comResult);

    const HRESULT startResult = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    if (Failed(startResult)) {
        // A throwing constructor never reaches the destructor, so COM is balanced here before
        // checkStep throws.
        if (comInitialized) {
            CoUninitialize();
        }
        checkStep(startResult, "Start Media Foundation");
    }
}

MediaFoundationScope::~MediaFoundationScope() {
    MFShutdown();
    if (comInitialized) {
        CoUninitialize();
    }
}

}  // namespace VideoBackend::windows::video
