// Decodes arbitrary bytes as a peer's cursor PNG, declared at the size its header states
// (so the decoder gets past the size check and into the pixels) and at a fixed size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ShareScreen/Render/CursorPng.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::uint32_t BigEndian(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

void Decode(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out;
    if (ShareScreen::DecodeCursorPng(png, width, height, out)) {
        check(out.size() == std::size_t{width} * height * 4);
        // Premultiplied: no colour above its alpha.
        for (std::size_t i = 0; i < out.size(); i += 4) {
            check(out[i] <= out[i + 3] && out[i + 1] <= out[i + 3] && out[i + 2] <= out[i + 3]);
        }
    } else {
        check(out.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> png(data, size);
    // The header's width and height sit at bytes 16 to 23.
    if (size >= 24) {
        const std::uint32_t width = BigEndian(data + 16);
        const std::uint32_t height = BigEndian(data + 20);
        if (width >= 1 && width <= 512 && height >= 1 && height <= 512) Decode(png, width, height);
    }
    Decode(png, 32, 32);
    return 0;
}
