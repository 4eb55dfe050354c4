#pragma once

#include <array>
#include <cstdint>

// Stands in for GUID.
// Class ids, categories, major types and subtypes keep their GUID values, so a type
// reads the same as on the original platform and FourCC subtypes stay comparable.
namespace Platform::Media {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    friend bool operator==(const Guid&, const Guid&) = default;
};

constexpr std::uint32_t MakeFourCc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24);
}

// Video subtypes are the FourCC behind a fixed base GUID.
constexpr Guid VideoFormatGuid(std::uint32_t fourCc) {
    return Guid{fourCc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

inline constexpr Guid GUID_NULL{};
inline constexpr Guid MFMediaType_Video = VideoFormatGuid(0x73646976);  // 'vids'
inline constexpr Guid MFVideoFormat_NV12 = VideoFormatGuid(MakeFourCc('N', 'V', '1', '2'));
inline constexpr Guid MFVideoFormat_YUY2 = VideoFormatGuid(MakeFourCc('Y', 'U', 'Y', '2'));
inline constexpr Guid MFVideoFormat_AYUV = VideoFormatGuid(MakeFourCc('A', 'Y', 'U', 'V'));
inline constexpr Guid MFVideoFormat_H264 = VideoFormatGuid(MakeFourCc('H', '2', '6', '4'));
// H.264 elementary stream: Annex-B bytes without the container's sample boundaries.
inline constexpr Guid MFVideoFormat_H264_ES{
    0x3f40f4f0, 0x5622, 0x4ff8, {0xb6, 0xd8, 0xa1, 0x7a, 0x58, 0x4b, 0xee, 0x5e}};
inline constexpr Guid MFVideoFormat_HEVC = VideoFormatGuid(MakeFourCc('H', 'E', 'V', 'C'));
inline constexpr Guid MFVideoFormat_ARGB32 = VideoFormatGuid(21);  // D3DFMT_A8R8G8B8

inline constexpr Guid MFT_CATEGORY_VIDEO_ENCODER{
    0xf79eac7d, 0xe545, 0x4387, {0xbd, 0xee, 0xd6, 0x47, 0xd7, 0xbd, 0xe4, 0x2a}};
inline constexpr Guid MFT_CATEGORY_VIDEO_DECODER{
    0xd6c02d4b, 0x6833, 0x45b4, {0x97, 0x1a, 0x05, 0xa4, 0xb0, 0x4b, 0xab, 0x91}};
inline constexpr Guid MFT_CATEGORY_VIDEO_PROCESSOR{
    0x302ea3fc, 0xaa5f, 0x47f9, {0x9f, 0x7a, 0xc2, 0x18, 0x8b, 0xb1, 0x63, 0x02}};

// The H.264 decoder transform created by class id.
inline constexpr Guid CLSID_CMSH264DecoderMFT{
    0x62ce7e72, 0x4c71, 0x4d20, {0xb1, 0x5d, 0x45, 0x28, 0x31, 0xa8, 0x7d, 0x9d}};

}  // namespace Platform::Media
