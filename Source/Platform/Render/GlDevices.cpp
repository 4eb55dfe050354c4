// Whether GL here can only be a software rasterizer, from the device nodes and Mesa's switch.
#include "Platform/Render/GlDevices.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace Platform::Render {

namespace {

bool IsTrue(std::string value) {
    // Works on the by-value copy, so "TRUE" and "Yes" match too; unsigned char because tolower is
    // undefined for negative values.
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value == "1" || value == "true" || value == "yes" || value == "y";
}

bool HasDrmNode(const std::string& folder) {
    std::error_code error;
    // With the error_code overloads a missing or unreadable folder ends the loop instead of
    // throwing, and counts as having no node.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.starts_with("card") || name.starts_with("renderD")) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> SoftwareOnlyGl(const GlDeviceNodes& nodes, const char* alwaysSoftware) {
    // Checked before the nodes: the switch decides even where a GPU is present.
    if (alwaysSoftware != nullptr && IsTrue(alwaysSoftware)) {
        return std::string("LIBGL_ALWAYS_SOFTWARE=") + alwaysSoftware;
    }
    if (std::any_of(nodes.drmFolders.begin(), nodes.drmFolders.end(), HasDrmNode)) return std::nullopt;
    std::error_code error;
    for (const std::string& node : nodes.driverNodes) {
        if (std::filesystem::exists(node, error)) return std::nullopt;
    }
    // The reason names each place searched, by default "no GPU device node
    // (/dev/dri/{card,renderD}*, /dev/nvidiactl)"; the separator is left out while the list is
    // empty.
    std::string searched;
    for (const std::string& folder : nodes.drmFolders) searched += (searched.empty() ? "" : ", ") + folder + "/{card,renderD}*";
    for (const std::string& node : nodes.driverNodes) searched += (searched.empty() ? "" : ", ") + node;
    return "no GPU device node (" + searched + ")";
}

}  // namespace Platform::Render
