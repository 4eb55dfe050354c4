#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Guid.h"
#include "MediaResult.h"

// Stands in for IMFAttributes.
// An attribute store: typed values under keys, read with the result codes of the
// original platform (MF_E_ATTRIBUTENOTFOUND, MF_E_INVALIDTYPE). Safe to share between
// threads.
namespace Platform::Media {

// Keys are compared by name; the names are the platform's own attribute names.
struct AttributeKey {
    std::string_view name;
    friend bool operator==(const AttributeKey& a, const AttributeKey& b) { return a.name == b.name; }
};

inline constexpr AttributeKey MF_MT_MAJOR_TYPE{"MF_MT_MAJOR_TYPE"};
inline constexpr AttributeKey MF_MT_SUBTYPE{"MF_MT_SUBTYPE"};
inline constexpr AttributeKey MF_MT_FRAME_SIZE{"MF_MT_FRAME_SIZE"};
inline constexpr AttributeKey MF_MT_FRAME_RATE{"MF_MT_FRAME_RATE"};
inline constexpr AttributeKey MF_MT_PIXEL_ASPECT_RATIO{"MF_MT_PIXEL_ASPECT_RATIO"};
inline constexpr AttributeKey MF_MT_INTERLACE_MODE{"MF_MT_INTERLACE_MODE"};
inline constexpr AttributeKey MF_MT_VIDEO_PRIMARIES{"MF_MT_VIDEO_PRIMARIES"};
inline constexpr AttributeKey MF_MT_TRANSFER_FUNCTION{"MF_MT_TRANSFER_FUNCTION"};
inline constexpr AttributeKey MF_MT_YUV_MATRIX{"MF_MT_YUV_MATRIX"};
inline constexpr AttributeKey MF_MT_VIDEO_NOMINAL_RANGE{"MF_MT_VIDEO_NOMINAL_RANGE"};
inline constexpr AttributeKey MF_MT_AVG_BITRATE{"MF_MT_AVG_BITRATE"};
inline constexpr AttributeKey MF_MT_MPEG2_PROFILE{"MF_MT_MPEG2_PROFILE"};
inline constexpr AttributeKey MF_MT_MPEG2_LEVEL{"MF_MT_MPEG2_LEVEL"};
inline constexpr AttributeKey MF_MT_DEFAULT_STRIDE{"MF_MT_DEFAULT_STRIDE"};
inline constexpr AttributeKey MF_MT_MPEG_SEQUENCE_HEADER{"MF_MT_MPEG_SEQUENCE_HEADER"};
// Bytes of each unit's length prefix in an H.264 input (4: the avcC form).
inline constexpr AttributeKey MF_NALU_LENGTH_SET{"MF_NALU_LENGTH_SET"};
inline constexpr AttributeKey MF_MT_MINIMUM_DISPLAY_APERTURE{"MF_MT_MINIMUM_DISPLAY_APERTURE"};
inline constexpr AttributeKey MF_MT_SAMPLE_SIZE{"MF_MT_SAMPLE_SIZE"};
inline constexpr AttributeKey MF_MT_ALL_SAMPLES_INDEPENDENT{"MF_MT_ALL_SAMPLES_INDEPENDENT"};
inline constexpr AttributeKey MF_TRANSFORM_ASYNC{"MF_TRANSFORM_ASYNC"};
inline constexpr AttributeKey MF_TRANSFORM_ASYNC_UNLOCK{"MF_TRANSFORM_ASYNC_UNLOCK"};
inline constexpr AttributeKey MF_SA_D3D11_AWARE{"MF_SA_D3D11_AWARE"};
inline constexpr AttributeKey MFT_FRIENDLY_NAME_Attribute{"MFT_FRIENDLY_NAME_Attribute"};
inline constexpr AttributeKey MFSampleExtension_CleanPoint{"MFSampleExtension_CleanPoint"};
inline constexpr AttributeKey MFSampleExtension_Discontinuity{"MFSampleExtension_Discontinuity"};

// MF_MT_INTERLACE_MODE, primaries, transfer, matrix and range values used here.
inline constexpr std::uint32_t MFVideoInterlace_Progressive = 2;
inline constexpr std::uint32_t MFVideoPrimaries_BT709 = 2;
inline constexpr std::uint32_t MFVideoTransFunc_709 = 5;
inline constexpr std::uint32_t MFVideoTransferMatrix_BT709 = 1;
inline constexpr std::uint32_t MFNominalRange_0_255 = 1;
inline constexpr std::uint32_t MFNominalRange_16_235 = 2;

class Attributes {
public:
    Attributes() = default;
    virtual ~Attributes() = default;
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    HRESULT SetUINT32(AttributeKey key, std::uint32_t value);
    HRESULT GetUINT32(AttributeKey key, std::uint32_t* value) const;
    HRESULT SetUINT64(AttributeKey key, std::uint64_t value);
    HRESULT GetUINT64(AttributeKey key, std::uint64_t* value) const;
    HRESULT SetGUID(AttributeKey key, const Guid& value);
    HRESULT GetGUID(AttributeKey key, Guid* value) const;
    // Wide text, UTF-16 as the platform stores it.
    HRESULT SetString(AttributeKey key, std::u16string_view value);
    HRESULT GetString(AttributeKey key, std::u16string* value) const;
    HRESULT SetBlob(AttributeKey key, std::span<const std::uint8_t> value);
    HRESULT GetBlobSize(AttributeKey key, std::uint32_t* size) const;
    // MF_E_BUFFERTOOSMALL when the blob does not fit; `written` gets its size.
    HRESULT GetBlob(AttributeKey key, std::span<std::uint8_t> out, std::uint32_t* written) const;
    HRESULT SetUnknown(AttributeKey key, std::shared_ptr<void> value);
    HRESULT GetUnknown(AttributeKey key, std::shared_ptr<void>* value) const;

    bool Has(AttributeKey key) const;
    HRESULT DeleteItem(AttributeKey key);
    std::uint32_t Count() const;
    // Copies every item into `target`, replacing items of the same key.
    HRESULT CopyAllItems(Attributes& target) const;

private:
    using Value = std::variant<std::uint32_t, std::uint64_t, Guid, std::u16string, std::vector<std::uint8_t>,
                               std::shared_ptr<void>>;

    template <class T>
    HRESULT get(AttributeKey key, T* value) const;
    void set(AttributeKey key, Value value);

    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> items_;
};

// Sizes and ratios packed as the platform packs them: high 32 bits first value.
HRESULT MFSetAttributeSize(Attributes& attributes, AttributeKey key, std::uint32_t width, std::uint32_t height);
HRESULT MFGetAttributeSize(const Attributes& attributes, AttributeKey key, std::uint32_t* width,
                           std::uint32_t* height);
HRESULT MFSetAttributeRatio(Attributes& attributes, AttributeKey key, std::uint32_t numerator,
                            std::uint32_t denominator);
HRESULT MFGetAttributeRatio(const Attributes& attributes, AttributeKey key, std::uint32_t* numerator,
                            std::uint32_t* denominator);

HRESULT MFCreateAttributes(std::shared_ptr<Attributes>* out);

}  // namespace Platform::Media
