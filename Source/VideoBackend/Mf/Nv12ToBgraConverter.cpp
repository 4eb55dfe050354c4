// Decoded pictures to BGRA: 4:2:0 through the video processor, other chromas on the CPU.
#include "Nv12ToBgraConverter.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "VideoBackend/Color/NativeSize.h"
#include "VideoBackend/Color/YuvToBgra.h"

namespace VideoBackend::windows::video {

namespace {

// A picture slower than about two frames at 60 Hz counts as slow; eight in a row make
// the CPU path worth timing, and it must beat the GPU by a quarter to take over.
constexpr double kSlowPictureMs = 33.0;
constexpr std::uint32_t kSlowPicturesBeforeCheck = 8;
constexpr double kCpuAdvantage = 0.75;

double millisecondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

struct Nv12ToBgraConverter::Impl {
    ColorConversionMode mode;
    LogFunction log;
    std::unique_ptr<VideoProcessorMftConverter> gpu;
    bool cpuOnly = false;
    bool logged = false;
    std::uint32_t slowCount = 0;
    ColorClock clock;

    void write(const std::string& line) const {
        if (log) {
            log(line);
        }
    }
    BgraImage convertOnGpu(const Nv12Image& picture);
};

BgraImage Nv12ToBgraConverter::Impl::convertOnGpu(const Nv12Image& picture) {
    const bool replace = !gpu || gpu->width() != picture.width || gpu->height() != picture.height ||
                         (picture.gpu && picture.gpu->device != gpu->device());
    if (replace) {
        gpu.reset();
        gpu = std::make_unique<VideoProcessorMftConverter>(packNativeSize(picture.width, picture.height), log,
                                                           picture.gpu ? picture.gpu->device : nullptr, clock);
        logged = false;
    }
    const auto start = clock();
    BgraImage result = gpu->convertToBgra(picture);
    const double gpuMs = millisecondsBetween(start, clock());
    if (mode == ColorConversionMode::Automatic && logged && !picture.gpu) {
        slowCount = gpuMs > kSlowPictureMs ? slowCount + 1 : 0;
        if (slowCount >= kSlowPicturesBeforeCheck) {
            slowCount = 0;
            const auto cpuStart = clock();
            BgraImage cpuResult = convertYuvToBgra(picture);
            const double cpuMs = millisecondsBetween(cpuStart, clock());
            if (cpuMs < kCpuAdvantage * gpuMs) {
                cpuOnly = true;
                gpu.reset();
                char line[160];
                std::snprintf(line, sizeof line,
                              "Color conversion: CPU fallback; sustained GPU readback slowdown, gpuMs=%.6f cpuMs=%.6f",
                              gpuMs, cpuMs);
                write(line);
                return cpuResult;
            }
        }
    }
    if (!logged) {
        write(picture.gpu ? "Color conversion: explicit diagnostic GPU NV12 to CPU BGRA readback"
                          : "Color conversion: D3D11 hardware Video Processor MFT, verified GPU output; includes NV12 "
                            "upload and BGRA readback");
        logged = true;
    }
    return result;
}

Nv12ToBgraConverter::Nv12ToBgraConverter(ColorConversionMode mode, LogFunction log, ColorClock clock)
    : impl_(std::make_unique<Impl>()) {
    impl_->mode = mode;
    impl_->log = std::move(log);
    impl_->cpuOnly = mode == ColorConversionMode::CpuOnly;
    impl_->clock = std::move(clock);
}

Nv12ToBgraConverter::~Nv12ToBgraConverter() = default;

BgraImage Nv12ToBgraConverter::convert(const Nv12Image& picture) {
    Impl& d = *impl_;
    if (picture.chroma != ChromaFormat::Chroma420) {
        return convertYuvToBgra(picture);
    }
    validateNativeSize(packNativeSize(picture.width, picture.height));
    const bool bytesMatch = picture.gpu ? picture.pixels.empty()
                                        : picture.pixels.size() == std::uint64_t{picture.width} * picture.height * 3 / 2;
    if (!bytesMatch) {
        throw std::runtime_error("Invalid color NV12 image size");
    }
    if (d.cpuOnly) {
        return convertYuvToBgra(picture);
    }
    try {
        return d.convertOnGpu(picture);
    } catch (const std::exception& error) {
        d.gpu.reset();
        if (d.mode == ColorConversionMode::GpuOnly) {
            throw;
        }
        d.cpuOnly = true;
        d.write(std::string("Color conversion: CPU fallback; GPU unavailable: ") + error.what());
        return convertYuvToBgra(picture);
    }
}

bool Nv12ToBgraConverter::hardwareVerified() const {
    return impl_->gpu && impl_->gpu->verified();
}

}  // namespace VideoBackend::windows::video
