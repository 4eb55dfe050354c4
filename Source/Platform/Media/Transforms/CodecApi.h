/*
 * Passes codec settings as a key and a tagged value, so callers need no codec-specific interface.
 * A caller builds the value with Ui4 or Bool and hands it to a CodecApi, which picks the property
 * by the key's text. The HRESULT tells whether the codec took it.
 */
#pragma once

#include <cstdint>
#include <string_view>

#include "Platform/Media/Objects/MediaResult.h"

// Stands in for ICodecAPI and PROPVARIANT.
// Codec controls: named properties set with typed values.
namespace Platform::Media {

inline constexpr std::uint16_t VT_BOOL = 11;
inline constexpr std::uint16_t VT_UI4 = 19;
// True is -1, not 1, so compare boolVal with VARIANT_FALSE, never with 1.
inline constexpr std::int16_t VARIANT_TRUE = -1;
inline constexpr std::int16_t VARIANT_FALSE = 0;

// vt tells which field counts. The fields are not a union, so the other one stays zero: Bool(true)
// gives vt 11, ulVal 0, boolVal -1.
struct PropVariant {
    std::uint16_t vt = 0;
    std::uint32_t ulVal = 0;
    std::int16_t boolVal = VARIANT_FALSE;

    static PropVariant Ui4(std::uint32_t value) { return PropVariant{VT_UI4, value, VARIANT_FALSE}; }
    static PropVariant Bool(bool value) { return PropVariant{VT_BOOL, 0, value ? VARIANT_TRUE : VARIANT_FALSE}; }
};

// The view does not own its text, which must outlive the key, as the literals below do.
struct CodecApiKey {
    std::string_view name;
    friend bool operator==(const CodecApiKey& a, const CodecApiKey& b) { return a.name == b.name; }
};

inline constexpr CodecApiKey CODECAPI_AVLowLatencyMode{"AVLowLatencyMode"};
inline constexpr CodecApiKey CODECAPI_AVEncMPVDefaultBPictureCount{"AVEncMPVDefaultBPictureCount"};
inline constexpr CodecApiKey CODECAPI_AVEncMPVGOPSize{"AVEncMPVGOPSize"};
inline constexpr CodecApiKey CODECAPI_AVEncCommonRateControlMode{"AVEncCommonRateControlMode"};
inline constexpr CodecApiKey CODECAPI_AVEncCommonMeanBitRate{"AVEncCommonMeanBitRate"};
inline constexpr CodecApiKey CODECAPI_AVEncCommonMaxBitRate{"AVEncCommonMaxBitRate"};
inline constexpr CodecApiKey CODECAPI_AVEncVideoForceKeyFrame{"AVEncVideoForceKeyFrame"};
inline constexpr CodecApiKey CODECAPI_AVDecVideoAcceleration_H264{"AVDecVideoAcceleration_H264"};

inline constexpr std::uint32_t eAVEncCommonRateControlMode_CBR = 0;

class CodecApi {
public:
    virtual ~CodecApi() = default;
    // E_NOTIMPL for a property the codec does not have, E_INVALIDARG for a wrong type.
    virtual HRESULT SetValue(CodecApiKey key, const PropVariant& value) = 0;
    virtual HRESULT GetValue(CodecApiKey key, PropVariant* value) = 0;
};

}  // namespace Platform::Media
