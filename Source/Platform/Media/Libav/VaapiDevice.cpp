// Opening a VA-API device on the first DRM render node that opens.
#include "VaapiDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "LibavSupport.h"

namespace Platform::Media {

std::shared_ptr<void> OpenVaapiDevice() {
    // DRM render nodes are numbered from 128 (at most 64 of them).
    for (int node = 128; node < 192; ++node) {
        const std::string path = "/dev/dri/renderD" + std::to_string(node);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ::close(fd);
        EnsureLibavQuiet();
        AVBufferRef* device = nullptr;
        if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, path.c_str(), nullptr, 0) == 0) {
            return std::shared_ptr<void>(device, [](void* ref) {
                auto* buffer = static_cast<AVBufferRef*>(ref);
                av_buffer_unref(&buffer);
            });
        }
    }
    return {};
}

}  // namespace Platform::Media
