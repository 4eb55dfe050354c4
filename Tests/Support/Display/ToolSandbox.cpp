// Runs the driver tools in a private mount namespace with the test's own folders.
#include "ToolSandbox.h"

#include <sys/stat.h>

#include "Support/SystemFolder.h"

namespace TestSupport {

namespace {

// Pairs a subfolder of the sandbox with the machine path it covers. The constructor and BindMounts
// both walk this table, so a new row gets its folder and its mount; the header's accessors repeat
// the first names and must match.
const char* const kMachineFolders[][2] = {
    {"etc", "/etc/PondrellScreen"},
    {"lib", "/var/lib/PondrellScreen"},
    {"run", "/run/PondrellScreen"},
    {"vdd", "/var/lib/VirtualDisplayDriver"},
};

}  // namespace

ToolSandbox::ToolSandbox() {
    for (const auto& [name, target] : kMachineFolders) {
        std::filesystem::create_directory(folder_ / name);
        ::chmod((folder_ / name).c_str(), 0755);
        // A bind mount needs an existing target, so the parents are made before the target folder
        // itself.
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        EnsureSystemFolder(target, 0755);
    }
}

std::vector<std::pair<std::string, std::string>> ToolSandbox::BindMounts() const {
    std::vector<std::pair<std::string, std::string>> mounts;
    for (const auto& [name, target] : kMachineFolders) {
        // The sandbox folder is the source, the machine path the target.
        mounts.emplace_back((folder_ / name).string(), target);
    }
    return mounts;
}

std::unique_ptr<ChildProcess> ToolSandbox::Start(const std::vector<std::string>& argv) const {
    ChildOptions options;
    options.bindMounts = BindMounts();
    return std::make_unique<ChildProcess>(argv, options);
}

}  // namespace TestSupport
