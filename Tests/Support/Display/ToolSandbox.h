#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"

namespace TestSupport {

// Runs the driver tools as children in a private mount namespace, with the test's own
// folders mounted over /etc/PondrellScreen, /var/lib/PondrellScreen, /run/PondrellScreen and
// the driver's fallback folder /var/lib/VirtualDisplayDriver,
// so process tests never touch the machine's state and no tool needs a path override. The
// only trace on the machine is an empty mount point made where one was missing.
class ToolSandbox {
public:
    ToolSandbox();
    ToolSandbox(const ToolSandbox&) = delete;
    ToolSandbox& operator=(const ToolSandbox&) = delete;

    // What the tools see as /etc/PondrellScreen, /var/lib/PondrellScreen, /run/PondrellScreen.
    std::filesystem::path Etc() const { return folder_ / "etc"; }
    std::filesystem::path Lib() const { return folder_ / "lib"; }
    std::filesystem::path Run() const { return folder_ / "run"; }
    // The device registry's folder as the tools see it (/var/lib/PondrellScreen/devices).
    std::filesystem::path Devices() const { return Lib() / "devices"; }
    // What the tools see as the driver's fallback folder /var/lib/VirtualDisplayDriver.
    std::filesystem::path DriverFolder() const { return folder_ / "vdd"; }

    // The sandbox's folders over the machine's, for a child started some other way.
    std::vector<std::pair<std::string, std::string>> BindMounts() const;

    // Starts argv inside the sandbox; throws as ChildProcess does.
    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv) const;

private:
    TempFolder folder_{"pondrell-sandbox"};
};

}  // namespace TestSupport
