#pragma once

// Script and counters of the test-only oneVPL dispatcher (libvpl.so.2 built in the test
// tree). Tests reach it through FakeVplGetControl after loading the same file.

#include <vpl/mfx.h>

struct FakeVplImplementation {
    mfxU32 vendorId;
    mfxImplType impl;
    mfxAccelerationMode accelerationMode;
    mfxU32 encoderCodec;  // 0: none listed
    mfxU32 decoderCodec;
    int nullDescription;
    mfxStatus createSessionStatus;
    mfxChar implName[MFX_IMPL_NAME_LEN];
    mfxChar deviceId[MFX_STRFIELD_LEN];
};

struct FakeVplControl {
    int implementationCount;
    FakeVplImplementation implementations[8];
    int failEnumerationAt;  // -1: never
    mfxStatus enumerationStatus;
    mfxIMPL queryImpl;
    mfxStatus syncStatus;  // what MFXVideoCORE_SyncOperation answers

    int loads;
    int unloads;
    int configs;
    int filtersSet;
    int descriptionsGiven;
    int descriptionsReleased;
    int sessionsCreated;
    int sessionsClosed;
    int syncCalls;
};

extern "C" FakeVplControl* FakeVplGetControl();
