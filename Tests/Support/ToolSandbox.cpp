/*
 * Runs a program with private folders in place of its machine-wide ones. The constructor makes a
 * subfolder for each table row and ensures that its target exists; Start then binds the subfolders
 * over those targets for the child process.
 */
#include "Support/ToolSandbox.h"

#include <sys/stat.h>

#include "Support/SystemFolder.h"

namespace TestSupport {

namespace {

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
        // EnsureSystemFolder makes a single level, so the parent must exist first; a bind mount in
        // turn needs an existing target.
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        EnsureSystemFolder(target, 0755);
    }
}

std::unique_ptr<ChildProcess> ToolSandbox::Start(const std::vector<std::string>& argv) const {
    ChildOptions options;
    for (const auto& [name, target] : kMachineFolders) {
        options.bindMounts.emplace_back((folder_ / name).string(), target);
    }
    return std::make_unique<ChildProcess>(argv, options);
}

}  // namespace TestSupport
