/*
 * Counts Media Foundation start-ups for the whole process behind one mutex. MFStartup adds a
 * reference, MFShutdown takes one away, and a test hook can plant a failure that the next
 * MFStartup returns instead. The count and the planted failure share the lock, so exactly one
 * caller consumes the failure.
 */
#include "Platform/Com/MediaFoundation.h"

#include <mutex>

#include "Platform/Com/TestHooks.h"

namespace Platform::Com {
namespace {

struct StartupState {
    std::mutex mutex;
    std::uint64_t references = 0;
    HRESULT injectedFailure = S_OK;
};

StartupState& State() {
    static StartupState state;
    return state;
}

}  // namespace

HRESULT MFStartup(std::uint32_t version, std::uint32_t flags) {
    StartupState& state = State();
    std::lock_guard lock(state.mutex);
    // Tested before the arguments, so a call with a wrong version also uses up the planted
    // failure. Success codes do not count as failures, so planting S_OK cancels one that is still
    // pending.
    if (Failed(state.injectedFailure)) {
        const HRESULT failure = state.injectedFailure;
        state.injectedFailure = S_OK;
        return failure;
    }
    if (version != MF_VERSION) {
        return MF_E_BAD_STARTUP_VERSION;
    }
    if (flags != MFSTARTUP_FULL && flags != MFSTARTUP_LITE) {
        return E_INVALIDARG;
    }
    ++state.references;
    return S_OK;
}

HRESULT MFShutdown() {
    StartupState& state = State();
    std::lock_guard lock(state.mutex);
    if (state.references == 0) {
        return MF_E_SHUTDOWN;
    }
    --state.references;
    return S_OK;
}

std::uint64_t MediaFoundationStartupCount() {
    StartupState& state = State();
    std::lock_guard lock(state.mutex);
    return state.references;
}

void TestHooks::FailNextMFStartup(HRESULT failure) {
    StartupState& state = State();
    std::lock_guard lock(state.mutex);
    state.injectedFailure = failure;
}

}  // namespace Platform::Com
