#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/Gpu/Device.h"
#include "Protocol/ShareScreenCodec.h"
#include "Protocol/Negotiation/VideoNegotiationTypes.h"
#include "ShareScreen/Picture/GpuVideoFrame.h"
#include "DecodeOutcome.h"
#include "ShareScreen/Picture/Nv12Frame.h"
#include "ShareScreen/Codec/Parsing/PictureInspection.h"
#include "VideoBackend/Bitstream/AccessUnit.h"
#include "VideoBackend/Mf/CodecPolicy.h"
#include "VideoBackend/Color/Nv12Image.h"

namespace ShareScreen {

// What the session needs of the video backend's decoder front.
class IBackendVideoDecoder {
public:
    virtual ~IBackendVideoDecoder() = default;
    virtual void configure(std::span<const std::uint8_t> parameterSets) = 0;
    // Empty while no picture is ready yet.
    virtual std::optional<VideoBackend::windows::video::Nv12Image> decode(std::span<const std::uint8_t> accessUnit,
                                                                          std::uint64_t timestampNs) = 0;
    // The same with the session's parse of the unit, for a decoder that can use it.
    virtual std::optional<VideoBackend::windows::video::Nv12Image> decodeParsed(
        std::span<const std::uint8_t> accessUnit, const VideoBackend::AccessUnit&, std::uint64_t timestampNs) {
        return decode(accessUnit, timestampNs);
    }
};

struct BackendDecoderRequest {
    VideoBackend::windows::video::AccelerationMode mode = VideoBackend::windows::video::AccelerationMode::HardwareOnly;
    VideoBackend::windows::video::DecoderOutput output = VideoBackend::windows::video::DecoderOutput::SystemMemory;
    std::shared_ptr<Platform::Gpu::Device> device;  // the renderer's, or null
};

// May throw; the session reports the text.
using BackendDecoderFactory = std::function<std::unique_ptr<IBackendVideoDecoder>(const BackendDecoderRequest&)>;

// The backend's VideoDecoder, logging through LogVideo.
std::unique_ptr<IBackendVideoDecoder> MakeBackendVideoDecoder(const BackendDecoderRequest& request);

// The receiver's one entry point to decoding. H.264 from a peer that did not negotiate, on
// a receiver without a renderer device, goes to H264Decoder; everything else to the video
// backend, into textures of the renderer's device when there is one. Parameter sets are
// checked against the negotiated stream, undecodable leading pictures after a random-access
// start are skipped, and each picture carries the frame marker and receive time of its
// access unit. One lock serialises every operation.
class VideoDecoderSession {
public:
    explicit VideoDecoderSession(BackendDecoderFactory factory = MakeBackendVideoDecoder);
    ~VideoDecoderSession();
    VideoDecoderSession(const VideoDecoderSession&) = delete;
    VideoDecoderSession& operator=(const VideoDecoderSession&) = delete;

    // Throws std::runtime_error for a device that is not a D3D11VideoDevice. A new device
    // drops the backend decoder.
    void SetRendererDevice(std::shared_ptr<IGpuVideoDevice> device);
    void SetNegotiatedFormat(const VideoStreamConfiguration& stream, bool negotiated);
    bool Decode(const std::uint8_t* bytes, std::size_t size, std::uint32_t width, std::uint32_t height,
                ShareScreenCodec codec, Nv12Frame& out, std::uint64_t receivedAt);
    // The same for an access unit the receiver has already inspected: its parse and frame
    // marker are taken from `inspected` where the parse succeeded.
    bool Decode(std::span<const std::uint8_t> accessUnit, const ReceivedPicture& inspected, std::uint32_t width,
                std::uint32_t height, ShareScreenCodec codec, Nv12Frame& out, std::uint64_t receivedAt);
    // Drops the decoders and the per-picture records; the format and the device stay.
    void Stop();
    bool IsStarted() const;
    bool IsHardwareAccelerated() const;
    std::string BackendDescription() const;
    std::string LastError() const;
    // What the last Decode came to.
    DecodeOutcome LastOutcome() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ShareScreen
