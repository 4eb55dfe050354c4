#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Media/Objects/Guid.h"
#include "Platform/Media/Transforms/Transform.h"
#include "DecodeOutcome.h"
#include "H264Decoder.h"
#include "ShareScreen/Codec/Mft/MftPlumbing.h"

namespace ShareScreen {

enum class DecodeStatus {
    Decoded = 0,        // a picture was produced
    NeedMoreInput = 1,  // input taken, or waiting for parameter sets; no picture
    Failed = 2,         // lastError says why
};

// One decoder's state; every member below the mutex is guarded by it.
class H264Decoder::Impl {
public:
    ~Impl();

    bool Decode(const std::uint8_t* bytes, std::size_t size, std::uint32_t width, std::uint32_t height,
                Nv12Frame& out);
    // Releases the transform; `full` also forgets the sequence header and the counters.
    void Stop(bool full);

    mutable std::mutex mutex;
    std::shared_ptr<Platform::Media::Transform> transform;
    Mft::MftD3D11Device device;
    std::string name;
    std::string lastError;
    DecodeOutcome lastOutcome = DecodeOutcome::NoOutputYet;
    Platform::Media::Guid inputSubtype = Platform::Media::MFVideoFormat_H264_ES;
    Platform::Media::Guid activeSubtype = Platform::Media::GUID_NULL;
    std::vector<std::uint8_t> sequenceHeader;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t packetCount = 0;
    std::uint64_t decodedFrames = 0;
    std::uint64_t packetsWithoutOutput = 0;
    std::int64_t frameDuration = 0;  // 100 ns
    std::int64_t nextSampleTime = 0;
    std::uint32_t inputStreamId = 0;
    std::uint32_t outputStreamId = 0;
    bool async = false;
    bool hardwareTransform = false;
    bool gpuManagerAttached = false;
    bool pendingInput = false;
    bool primed = false;
    bool unsupportedStreamLogged = false;

private:
    struct Packet {
        const std::vector<std::uint8_t>& annexB;
        bool hasSps = false;
        bool hasPps = false;
        bool hasIdr = false;
    };

    DecodeStatus DecodeWithSubtype(const Packet& packet, std::uint32_t pictureWidth, std::uint32_t pictureHeight,
                                   const Platform::Media::Guid& subtype, Nv12Frame& out);
    // The length-prefixed payload of the avcC form; NeedMoreInput or Failed leave it empty.
    DecodeStatus PrepareAvccPayload(const Packet& packet, const Platform::Media::Guid& subtype,
                                    std::vector<std::uint8_t>& payload);
    DecodeStatus Process(const Packet& packet, const std::vector<std::uint8_t>& payload, Nv12Frame& out);
    bool Start(std::uint32_t pictureWidth, std::uint32_t pictureHeight, const Platform::Media::Guid& subtype,
               const std::vector<std::uint8_t>& header);
    bool CreateTransform(const Platform::Media::Guid& subtype);
    void AttachDevice();
    bool SetInputType(std::uint32_t pictureWidth, std::uint32_t pictureHeight, const Platform::Media::Guid& subtype,
                      const std::vector<std::uint8_t>& header);
};

}  // namespace ShareScreen
