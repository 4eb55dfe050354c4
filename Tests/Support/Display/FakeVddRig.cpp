// An Xorg dummy server with the fake display driver and its own device registry.
#include "FakeVddRig.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace TestSupport {

void WriteReadableFile(const std::filesystem::path& path, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode changes or a child reads the file.
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), 0644);
}

FakeVddRig::FakeVddRig(const std::string& driverProgram, const std::string& folderPrefix)
    : folder_(folderPrefix) {
    server_ = std::make_unique<XorgDummyServer>();
    std::filesystem::create_directories(vddFolder);
    WriteReadableFile(
        conf, "[SOFTWARE\\Brindlewick\\VirtualDisplayDriver]\nVDDPATH=sz:" + vddFolder.string() + "\n");
    WriteReadableFile(inf, "[Version]\n");
    // Started last: the driver is given the display name and the configuration path, so the server
    // must be up and the file written.
    driver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{driverProgram, server_->Display(), devices.string(), conf.string()});
    // A throw here skips the destructor body; the members unwind in reverse order, driver_ first.
    if (driver_->ReadLine(std::chrono::seconds(20)) != "ready") {
        throw std::runtime_error("the fake driver did not get ready");
    }
}

FakeVddRig::~FakeVddRig() {
    driver_->Terminate();
}

}  // namespace TestSupport
