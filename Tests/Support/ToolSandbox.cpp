#include "Support/ToolSandbox.h"

#include <sys/stat.h>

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
        if (!std::filesystem::exists(target)) {
            std::filesystem::create_directories(target);
            ::chmod(target, 0755);
        }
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
