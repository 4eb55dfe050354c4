#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Media/Objects/Guid.h"
#include "Platform/Media/Objects/MediaType.h"

namespace TestSupport {

// A video type of `subtype` with frame size, rate (fps/1) and mean bit rate set.
std::shared_ptr<Platform::Media::MediaType> VideoMediaType(const Platform::Media::Guid& subtype, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t fps,
                                                           std::uint32_t bitrate);

}  // namespace TestSupport
