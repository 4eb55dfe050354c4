#pragma once

#include <cstdint>
#include <string>

#include "VideoFormat.h"

namespace VideoBackend {

// The format an encoder actually runs with.
struct EncoderFormat {
    std::uint32_t width = 0;  // native picture size in pixels
    std::uint32_t height = 0;
    bool hardware = false;      // the encoder runs on a hardware engine
    std::string encoderName;    // display name, UTF-8
    std::uint32_t bitrate = 0;  // current target in bit/s; follows successful bit-rate changes
    VideoFormat format;         // what the encoder was asked for and produces
};

}  // namespace VideoBackend
