#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Platform::Render {

// Where a GPU that could serve GL shows itself to programs.
struct GlDeviceNodes {
    // A DRM card or render node (card*, renderD*) in any of these folders.
    std::vector<std::string> drmFolders = {"/dev/dri"};
    // A GPU driver's own control node, for drivers that need no DRM node.
    std::vector<std::string> driverNodes = {"/dev/nvidiactl"};
};

// Why GL on this machine can only be a software rasterizer, known without making a GL
// context: no GPU node at all, or Mesa told to render in software (`alwaysSoftware` is
// LIBGL_ALWAYS_SOFTWARE's value, null when unset). Nothing when a GPU may serve GL.
std::optional<std::string> SoftwareOnlyGl(const GlDeviceNodes& nodes, const char* alwaysSoftware);

}  // namespace Platform::Render
