#pragma once

#include <memory>

namespace Platform::Media {

// A VA-API device (an AVBufferRef) on the first DRM render node that opens, or empty.
std::shared_ptr<void> OpenVaapiDevice();

}  // namespace Platform::Media
