#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "Platform/Media/Objects/Attributes.h"
#include "Platform/Media/Objects/MediaResult.h"
#include "Platform/Media/Objects/MediaType.h"
#include "Platform/Media/Objects/Sample.h"

// Stands in for IMFTransform and its optional facets.
// The transform interface: one object that takes samples of one media type in and gives
// samples of another out, configured through media types and messages. Optional
// facets (codec controls, events, shutdown) are separate interfaces a transform may
// also implement; QueryInterface (QueryInterface.h) finds them.
namespace Platform::Media {

enum MessageType : std::uint32_t {
    MFT_MESSAGE_COMMAND_FLUSH = 0x0,
    MFT_MESSAGE_COMMAND_DRAIN = 0x1,
    MFT_MESSAGE_SET_D3D_MANAGER = 0x2,
    MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
    MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
    MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
    MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
};

inline constexpr std::uint32_t MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;
inline constexpr std::uint32_t MFT_PROCESS_OUTPUT_STATUS_NEW_STREAMS = 0x100;
inline constexpr std::uint32_t MFT_SET_TYPE_TEST_ONLY = 0x1;

inline constexpr HRESULT MF_E_TRANSFORM_ASYNC_LOCKED = MakeHResult(0xC00D6D77);

struct OutputStreamInfo {
    std::uint32_t flags = 0;
    std::uint32_t size = 0;       // bytes a caller-provided sample needs
    std::uint32_t alignment = 0;  // of that buffer, 0 or a power of two
};

struct OutputDataBuffer {
    std::uint32_t streamId = 0;
    std::shared_ptr<Sample> sample;   // in: the caller's sample, if any; out: the result
    std::uint32_t status = 0;
    std::shared_ptr<void> events;     // an event collection the caller releases
};

class Transform {
public:
    virtual ~Transform() = default;

    virtual HRESULT GetAttributes(std::shared_ptr<Attributes>* attributes) {
        (void)attributes;
        return E_NOTIMPL;
    }
    virtual HRESULT GetStreamCount(std::uint32_t* inputs, std::uint32_t* outputs) = 0;
    // E_NOTIMPL: the streams are numbered from 0.
    virtual HRESULT GetStreamIDs(std::span<std::uint32_t> inputIds, std::span<std::uint32_t> outputIds) {
        (void)inputIds;
        (void)outputIds;
        return E_NOTIMPL;
    }
    virtual HRESULT GetInputAvailableType(std::uint32_t stream, std::uint32_t index,
                                          std::shared_ptr<MediaType>* type) = 0;
    virtual HRESULT GetOutputAvailableType(std::uint32_t stream, std::uint32_t index,
                                           std::shared_ptr<MediaType>* type) = 0;
    virtual HRESULT SetInputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type,
                                 std::uint32_t flags) = 0;
    virtual HRESULT SetOutputType(std::uint32_t stream, const std::shared_ptr<MediaType>& type,
                                  std::uint32_t flags) = 0;
    virtual HRESULT GetInputCurrentType(std::uint32_t stream, std::shared_ptr<MediaType>* type) = 0;
    virtual HRESULT GetOutputCurrentType(std::uint32_t stream, std::shared_ptr<MediaType>* type) = 0;
    virtual HRESULT GetOutputStreamInfo(std::uint32_t stream, OutputStreamInfo* info) = 0;
    // `param` carries the device manager of MFT_MESSAGE_SET_D3D_MANAGER.
    virtual HRESULT ProcessMessage(MessageType message, const std::shared_ptr<void>& param) = 0;
    virtual HRESULT ProcessInput(std::uint32_t stream, const std::shared_ptr<Sample>& sample,
                                 std::uint32_t flags) = 0;
    // MF_E_TRANSFORM_NEED_MORE_INPUT when nothing is ready.
    virtual HRESULT ProcessOutput(std::uint32_t flags, std::span<OutputDataBuffer> buffers,
                                  std::uint32_t* status) = 0;

protected:
    Transform() = default;
    Transform(const Transform&) = default;
    Transform& operator=(const Transform&) = default;
};

// The shutdown facet: releases the engine; later calls may answer MF_E_SHUTDOWN.
class Shutdownable {
public:
    virtual ~Shutdownable() = default;
    virtual HRESULT Shutdown() = 0;
};

// The current type of a transform's single stream: what the Get*CurrentType calls answer.
inline HRESULT CurrentStreamType(std::uint32_t stream, const std::shared_ptr<MediaType>& current,
                                 std::shared_ptr<MediaType>* type) {
    if (stream != 0) {
        return MF_E_INVALIDSTREAMNUMBER;
    }
    if (!current) {
        return MF_E_TRANSFORM_TYPE_NOT_SET;
    }
    *type = current;
    return S_OK;
}

}  // namespace Platform::Media
