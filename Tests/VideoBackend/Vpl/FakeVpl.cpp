// A scriptable stand-in for the oneVPL dispatcher: loader, sessions and sync here, the
// encode and decode calls beside it. It applies the configured filters the way the real
// dispatcher does, so an implementation that does not match them is never enumerated.

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "FakeVplControl.h"

namespace {

// Plays the oneVPL loader and session calls from one scripted control block, which a test fills in
// before the code under test runs and whose counters it reads afterwards. Loading clears the
// filters, setting properties narrows them, and enumeration and session creation both resolve
// their index through the same filtered walk, so an index means the same implementation in both.
// All loaders share this one set of filters. Setup calls also pass through a scope guard that
// notices when two of them overlap.
FakeVplControl control = [] {
    FakeVplControl initial{};
    // Zero would stand for index 0 and make the first enumeration take the scripted status.
    initial.failEnumerationAt = -1;
    initial.queryImpl = MFX_IMPL_HARDWARE;
    return initial;
}();

// Each flag separates a filter that was never set from one set to zero; an unset filter lets
// everything pass.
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

bool passes(const FakeVplImplementation& implementation) {
    return (!filters.hasImpl || implementation.impl == filters.impl) &&
           (!filters.hasAcceleration || implementation.accelerationMode == filters.acceleration) &&
           (!filters.hasVendor || implementation.vendorId == filters.vendor);
}

std::atomic<int> setupCallsInside{0};

// Marks one setup call: the real dispatcher's runtimes change process-wide state there.
class SetupCall {
public:
    // The call enters the count before it pauses, so a longer setupPauseUs widens the window in
    // which another thread is caught. With one call inside, a second one gets 1 back from
    // fetch_add and records one overlap.
    SetupCall() {
        if (setupCallsInside.fetch_add(1) > 0) __atomic_fetch_add(&control.setupOverlaps, 1, __ATOMIC_SEQ_CST);
        if (control.setupPauseUs > 0) usleep(static_cast<useconds_t>(control.setupPauseUs));
    }
    ~SetupCall() { setupCallsInside.fetch_sub(1); }
    SetupCall(const SetupCall&) = delete;
    SetupCall& operator=(const SetupCall&) = delete;
};

// Index among the implementations that pass the filters, or -1.
int filtered(mfxU32 index) {
    // Counts only matching entries. With a vendor filter that entries 0 and 2 pass, index 1 skips
    // entry 1 and returns slot 2.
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

// Exported by default visibility so that a test can find it with dlsym. The pointer refers to this
// module's own data and dies when the module is unloaded.
__attribute__((visibility("default"))) FakeVplControl* FakeVplGetControl() { return &control; }

mfxLoader MFXLoad() {
    const SetupCall call;
    ++control.loads;
    filters = Filters{};
    return reinterpret_cast<mfxLoader>(&loaderToken);
}

void MFXUnload(mfxLoader) {
    const SetupCall call;
    ++control.unloads;
}

mfxConfig MFXCreateConfig(mfxLoader) {
    const SetupCall call;
    ++control.configs;
    return reinterpret_cast<mfxConfig>(&configToken);
}

mfxStatus MFXSetConfigFilterProperty(mfxConfig, const mfxU8* name, mfxVariant value) {
    const SetupCall call;
    ++control.filtersSet;
    const std::string property(reinterpret_cast<const char*>(name));
    // The type is checked before the name, so an unknown property with another type answers
    // MFX_ERR_UNSUPPORTED. Rejected calls have already been counted in filtersSet.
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
    const SetupCall call;
    // Compared with the caller's index, before any filtering, so the scripted status comes back
    // even where no implementation would match.
    if (control.failEnumerationAt >= 0 && index == static_cast<mfxU32>(control.failEnumerationAt)) {
        return control.enumerationStatus;
    }
    const int slot = filtered(index);
    if (slot < 0) return MFX_ERR_NOT_FOUND;
    const FakeVplImplementation& implementation = control.implementations[slot];
    ++control.descriptionsGiven;
    // Success with a null description, which still counts as given.
    if (implementation.nullDescription) {
        *description = nullptr;
        return MFX_ERR_NONE;
    }
    // Descriptions live in static storage, one per slot, and hold until the same slot is
    // enumerated again.
    mfxImplDescription& out = descriptions[slot];
    std::memset(&out, 0, sizeof out);
    out.Impl = implementation.impl;
    out.AccelerationMode = implementation.accelerationMode;
    out.VendorID = implementation.vendorId;
    std::memcpy(out.ImplName, implementation.implName, sizeof out.ImplName);
    std::memcpy(out.Dev.DeviceID, implementation.deviceId, sizeof out.Dev.DeviceID);
    // A codec of 0 leaves the count at zero and the list null, as memset made them.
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
    const SetupCall call;
    // Static storage leaves nothing to free; the count lets a test pair releases with descriptions
    // given.
    ++control.descriptionsReleased;
    return MFX_ERR_NONE;
}

mfxStatus MFXCreateSession(mfxLoader, mfxU32 index, mfxSession* session) {
    const SetupCall call;
    const int slot = filtered(index);
    if (slot < 0) return MFX_ERR_NOT_FOUND;
    const mfxStatus status = control.implementations[slot].createSessionStatus;
    // Only negative statuses are errors. A positive one is a warning, so the session is still
    // created and counted and the warning is returned with it.
    if (status < MFX_ERR_NONE) {
        *session = nullptr;
        return status;
    }
    // Each session gets a handle of its own: the encode side keeps its state per session.
    *session = reinterpret_cast<mfxSession>(&sessionTokens[control.sessionsCreated % 64]);
    ++control.sessionsCreated;
    return status;
}

mfxStatus MFXClose(mfxSession) {
    const SetupCall call;
    ++control.sessionsClosed;
    return MFX_ERR_NONE;
}

mfxStatus MFXQueryIMPL(mfxSession, mfxIMPL* impl) {
    *impl = control.queryImpl;
    return MFX_ERR_NONE;
}

mfxStatus MFXVideoCORE_SyncOperation(mfxSession, mfxSyncPoint, mfxU32) {
    // The encode and decode calls finish their work before they return a sync point, so there is
    // nothing to wait for here.
    ++control.syncCalls;
    return control.syncStatus;
}

}  // extern "C"
