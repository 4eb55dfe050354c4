// Media types: attribute stores with their copies and comparisons.
#include "MediaType.h"

namespace Platform::Media {

HRESULT MFCreateMediaType(std::shared_ptr<MediaType>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = std::make_shared<MediaType>();
    return S_OK;
}

std::shared_ptr<MediaType> CloneMediaType(const MediaType& source) {
    auto copy = std::make_shared<MediaType>();
    source.CopyAllItems(*copy);
    return copy;
}

}  // namespace Platform::Media
