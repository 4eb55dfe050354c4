// Whether GL can only be a software rasterizer, decided from device nodes and Mesa's switch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Render/GlDevices.h"
#include "Support/TempFolder.h"

namespace Platform::Render {
namespace {

// The reason is just a prefix, because the full text contains temporary paths that differ from run
// to run.
struct Case {
    const char* name;
    std::vector<std::string> drmNodes;  // made in the DRM folder
    bool driverNode;                    // the driver's control node exists
    const char* alwaysSoftware;
    const char* reason;  // the start of the answer; null for "a GPU may serve GL"
};

// "1" and "True" decide the answer even where nodes exist, and the reason quotes the value as it
// was given. "0" and "false" leave the decision to the nodes, so "false" without nodes still ends
// in the no-node reason. Entries such as by-path do not count as GPU nodes.
TEST(GlDevices, SoftwareOnlyWhereNoGpuNodeExistsOrMesaIsToldSo) {
    const Case cases[] = {
        {"no nodes", {}, false, nullptr, "no GPU device node ("},
        {"only other entries", {"by-path", "by-id"}, false, nullptr, "no GPU device node ("},
        {"a card node", {"card0"}, false, nullptr, nullptr},
        {"a render node", {"renderD128"}, false, nullptr, nullptr},
        {"the driver's control node", {}, true, nullptr, nullptr},
        {"switch on", {"card0", "renderD128"}, true, "1", "LIBGL_ALWAYS_SOFTWARE=1"},
        {"switch on in words", {"renderD128"}, false, "True", "LIBGL_ALWAYS_SOFTWARE=True"},
        {"switch off", {"renderD128"}, false, "0", nullptr},
        {"switch off, no nodes", {}, false, "false", "no GPU device node ("},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so nodes made for an earlier one cannot change the answer.
        TestSupport::TempFolder folder("pondrell-gl-nodes");
        std::filesystem::create_directory(folder / "dri");
        // Empty regular files stand in for device nodes, so the search must go by name and
        // existence, not by file type. The temporary stream closes at the end of the statement,
        // before the search.
        for (const std::string& node : c.drmNodes) std::ofstream(folder / "dri" / node) << "";
        if (c.driverNode) std::ofstream(folder / "gpuctl") << "";
        // The second DRM folder is not created: a missing folder has to be passed over without
        // spoiling what the first one yields.
        const GlDeviceNodes nodes{{(folder / "dri").string(), (folder / "missing").string()},
                                  {(folder / "gpuctl").string()}};
        const std::optional<std::string> answer = SoftwareOnlyGl(nodes, c.alwaysSoftware);
        if (c.reason == nullptr) {
            EXPECT_FALSE(answer.has_value()) << c.name << ": " << answer.value_or("");
            continue;
        }
        ASSERT_TRUE(answer.has_value()) << c.name;
        // rfind with position 0 can match only at the start, so a result of 0 means the answer
        // begins with the reason.
        EXPECT_EQ(answer->rfind(c.reason, 0), 0u) << c.name << ": " << *answer;
    }
}

// Neither path is created here. The reason lists each DRM folder with its name pattern first, then
// the control nodes, joined by commas.
TEST(GlDevices, TheReasonNamesEveryPlaceSearched) {
    TestSupport::TempFolder folder("pondrell-gl-nodes");
    const GlDeviceNodes nodes{{(folder / "dri").string()}, {(folder / "ctl").string()}};
    EXPECT_EQ(SoftwareOnlyGl(nodes, nullptr),
              "no GPU device node (" + (folder / "dri").string() + "/{card,renderD}*, " + (folder / "ctl").string() +
                  ")");
}

}  // namespace
}  // namespace Platform::Render
