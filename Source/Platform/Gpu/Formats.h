#pragma once

#include <cstdint>

// Texture descriptions with the DXGI and Direct3D 11 numbers, so code written against
// the platform's descriptions reads the same here.
namespace Platform::Gpu {

enum DXGI_FORMAT : std::uint32_t {
    DXGI_FORMAT_UNKNOWN = 0,
    DXGI_FORMAT_R8G8B8A8_UNORM = 28,
    DXGI_FORMAT_B8G8R8A8_UNORM = 87,
    DXGI_FORMAT_AYUV = 100,
    DXGI_FORMAT_NV12 = 103,
    DXGI_FORMAT_YUY2 = 107,
};

enum D3D11_USAGE : std::uint32_t {
    D3D11_USAGE_DEFAULT = 0,
    D3D11_USAGE_IMMUTABLE = 1,
    D3D11_USAGE_DYNAMIC = 2,
    D3D11_USAGE_STAGING = 3,
};

inline constexpr std::uint32_t D3D11_BIND_SHADER_RESOURCE = 0x8;
inline constexpr std::uint32_t D3D11_BIND_RENDER_TARGET = 0x20;
inline constexpr std::uint32_t D3D11_BIND_DECODER = 0x200;

inline constexpr std::uint32_t D3D11_CPU_ACCESS_WRITE = 0x10000;
inline constexpr std::uint32_t D3D11_CPU_ACCESS_READ = 0x20000;

inline constexpr std::uint32_t D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
inline constexpr std::uint32_t D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800;

// Direct3D's largest 2D texture side and array size (feature level 11).
inline constexpr std::uint32_t kMaxTextureSide = 16384;
inline constexpr std::uint32_t kMaxArraySize = 2048;

struct Texture2DDesc {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
    std::uint32_t MipLevels = 1;
    std::uint32_t ArraySize = 1;
    DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
    std::uint32_t SampleCount = 1;
    std::uint32_t SampleQuality = 0;
    D3D11_USAGE Usage = D3D11_USAGE_DEFAULT;
    std::uint32_t BindFlags = 0;
    std::uint32_t CPUAccessFlags = 0;
    std::uint32_t MiscFlags = 0;
};

// Top, left inclusive; right, bottom exclusive, in pixels.
struct Box {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t front = 0;
    std::uint32_t right = 0;
    std::uint32_t bottom = 0;
    std::uint32_t back = 1;
};

// Bytes of one row of the first plane, for the formats the stand-in stores.
std::uint64_t formatRowBytes(DXGI_FORMAT format, std::uint32_t width);
// Rows of all planes together: NV12 adds height / 2 chroma rows after the luma rows.
std::uint32_t formatRowCount(DXGI_FORMAT format, std::uint32_t height);
// Bytes of one pixel in the first plane (NV12 1, YUY2 2, the others 4); 0 when unknown.
std::uint32_t formatPixelBytes(DXGI_FORMAT format);
bool isYuvFormat(DXGI_FORMAT format);

}  // namespace Platform::Gpu
