#pragma once

#include <cstdint>

// A picture size packed into one u64: width in the low 32 bits, height in the high 32.
// Every size argument of the encoders, decoders and converters has this form.
namespace VideoBackend::windows::video {

constexpr std::uint64_t packNativeSize(std::uint32_t width, std::uint32_t height) {
    return (std::uint64_t{height} << 32) | width;
}

constexpr std::uint32_t nativeWidth(std::uint64_t size) {
    return static_cast<std::uint32_t>(size & 0xFFFFFFFFu);
}

constexpr std::uint32_t nativeHeight(std::uint64_t size) {
    return static_cast<std::uint32_t>(size >> 32);
}

// The one size rule of every encoded, decoded or converted picture: both sides even
// and 2..8192, at most 8,294,400 pixels. Throws std::runtime_error otherwise.
void validateNativeSize(std::uint64_t size);

}  // namespace VideoBackend::windows::video
