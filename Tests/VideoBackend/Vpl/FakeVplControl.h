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

    // Encode side. Output units are supplied by the test: the key unit answers a
    // requested IDR (and the first picture), the predicted unit everything else.
    const unsigned char* keyUnit;
    mfxU32 keyUnitSize;
    const unsigned char* predictedUnit;
    mfxU32 predictedUnitSize;
    mfxStatus encodeStatuses[16];  // answered in turn before any output
    int encodeStatusCount;
    int repeatLastEncodeStatus;  // keep answering the last scripted status
    mfxU16 queryProfile;         // non-zero: the query reports this profile
    mfxU16 actualGopRefDist;     // non-zero: GetVideoParam reports this
    mfxU16 bufferSizeInKB;
    mfxStatus resetStatus;
    int ignoreIdrRequest;       // a predicted picture where an IDR was asked for
    int keyOnSecondPicture;     // the second output is a key picture
    mfxU64 timestampShift;      // added to the output time stamp
    mfxU32 forcedDataOffset;    // non-zero: reported as they stand
    mfxU32 forcedDataLength;

    int encodeInits;
    int encodeCloses;
    int encodeResets;
    int encodeCalls;
    int outputs;
    mfxU16 frameTypes[256];  // the control's FrameType per output
    mfxVideoParam initParams;
    mfxU16 extensionSizes[3];
    mfxU16 resetTargetKbps;
    mfxU32 lastMaxLength;
    mfxU16 surfacePitch;
};

extern "C" FakeVplControl* FakeVplGetControl();
