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

    // Loader, configuration, enumeration and session create and close calls: how many began
    // while another of them was still inside the fake, each staying setupPauseUs inside.
    int setupPauseUs;
    int setupOverlaps;

    int loads;
    int unloads;
    int configs;
    int filtersSet;
    int descriptionsGiven;
    int descriptionsReleased;
    int sessionsCreated;
    int sessionsClosed;
    int syncCalls;

    // Encode side, over libx265 through libavcodec: each session encodes the cropped
    // picture of the surfaces it is given, an IDR where one is asked for.
    char encoderParams[160];       // appended to the x265 parameters ("key=value:...")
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

    // Decode side, over libavcodec's HEVC decoder. Video-memory output lives in textures
    // the test makes through these hooks, on the device given with SetHandle; `packed`
    // holds the picture's rows tightly packed in the surface layout.
    void* textureHookContext;
    void* (*makeTexture)(void* context, void* device, mfxU32 fourCc, mfxU16 textureWidth, mfxU16 textureHeight,
                         const unsigned char* packed, mfxU16 width, mfxU16 height);
    void (*releaseTexture)(void* context, void* texture);
    mfxStatus decodeStatuses[16];  // answered in turn before any work
    int decodeStatusCount;
    int withholdOutputs;           // this many decoded pictures never come out (MORE_DATA)
    int corruptOutput;             // Data.Corrupted set on every output
    mfxU16 cropShrink;             // taken off the output's CropW
    mfxU64 decodeTimestampShift;   // added to the output time stamp
    int tenBitHeader;              // the header says P010, 10 bits
    mfxU16 suggestedSurfaces;      // 0: 4
    void* foreignDevice;           // non-null: textures are made on this device instead
    int nativeResourceType;        // non-zero: GetNativeHandle reports this type
    int withoutNativeHandle;       // surfaces have no GetNativeHandle
    int holdAllSurfaces;           // every work surface stays locked for good
    mfxU16 outputPitch;            // non-zero: written into the output surface's Pitch
    int outputOutsidePool;         // system memory: hand back a surface of the fake's own
    int queueOutputs;              // pictures wait inside until the caller drains

    int setHandleCalls;
    mfxHandleType handleType;
    void* handle;
    int decodeHeaders;
    int decodeInits;
    int decodeCloses;
    int decodeCalls;               // DecodeFrameAsync calls
    int decodeInputs;              // bitstreams passed to libavcodec
    int surfacesOut;               // library surfaces handed out in video memory
    int surfacesReleased;
    unsigned long closeThread;     // pthread_self() of the last DECODE_Close
    mfxVideoParam decodeInitParams;
};

extern "C" FakeVplControl* FakeVplGetControl();
