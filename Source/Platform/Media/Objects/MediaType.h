#pragma once

#include <memory>

#include "Attributes.h"

namespace Platform::Media {

// Stands in for IMFMediaType.
// A media type is an attribute store (major type, subtype, frame size, ...).
class MediaType : public Attributes {};

HRESULT MFCreateMediaType(std::shared_ptr<MediaType>* out);

// A copy of every attribute of `source` in a new type.
std::shared_ptr<MediaType> CloneMediaType(const MediaType& source);

}  // namespace Platform::Media
