/*
 * Holds the working state of one HEVC decode session. A unit goes through decode(), which filters
 * it and opens the library on first use, then through submit() to takeOutput(), which checks the
 * finished surface and turns it into a picture. drain() uses the same path without input. The
 * `pending` map joins both ends: decode() enters a tick, and takeOutput() finds the original time
 * by it and erases the entry. Objects must be owned by a shared_ptr, because leases are made from
 * one.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "VideoBackend/Bitstream/VideoFormat.h"
#include "VplDecoder.h"
#include "VplSession.h"
#include "VplSystemSurface.h"

namespace VideoBackend::windows::video {

// The decoder's state, shared by the decoder and by every leased GPU surface: the last
// of them to go closes the decoder and the session, on whichever thread that is.
class VplDecoder::Impl : public std::enable_shared_from_this<VplDecoder::Impl> {
public:
    Impl(std::span<const std::uint8_t> parameterSetBytes, LogFunction logFunction, bool gpu,
         std::shared_ptr<Platform::Gpu::Device> rendererDevice);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    std::optional<Nv12Image> decode(std::span<const std::uint8_t> accessUnit, std::uint64_t timestampNs);
    std::vector<Nv12Image> drain(std::stop_token stop, Clock::time_point deadline);
    void initialize(std::vector<std::uint8_t>& input);
    // `bitstream` is null while draining.
    std::optional<Nv12Image> submit(mfxBitstream* bitstream, std::stop_token stop, Clock::time_point deadline);

    // Declared first, so it is destroyed last, after the surfaces that the library may have used.
    VplSession session;
    mfxVideoParam parameters{};
    VideoFormat format;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Stays empty with GPU output. Pointers into it identify a returned surface, so entries must
    // not move once decoding runs.
    std::vector<std::unique_ptr<VplSystemSurface>> surfacePool;
    LogFunction log;
    bool initialised = false;
    bool started = false;
    // Set while pictures that refer to data from before the starting point have to be dropped.
    bool skipLeading = false;
    std::vector<std::uint8_t> parameterSets;
    std::map<std::uint64_t, std::uint64_t> pending;  // 90 kHz input tick -> wire timestamp (ns)
    bool gpuOutput = false;
    std::shared_ptr<Platform::Gpu::Device> device;

private:
    using Lease = std::shared_ptr<mfxFrameSurface1>;

    void attachDevice(std::shared_ptr<Platform::Gpu::Device> rendererDevice);
    void writeLog(const std::string& line) const;
    mfxFrameSurface1* freeWorkSurface();
    Lease lease(mfxFrameSurface1* surface);
    Nv12Image takeOutput(mfxFrameSurface1& surface, mfxSyncPoint syncPoint, const Lease& leased,
                         const std::stop_token& stop, Clock::time_point deadline);
    void checkOutput(const mfxFrameSurface1& surface) const;
    void attachGpuPicture(mfxFrameSurface1& surface, const Lease& leased, Nv12Image& picture) const;
    void copyPixels(const mfxFrameSurface1& surface, Nv12Image& picture) const;
};

}  // namespace VideoBackend::windows::video
