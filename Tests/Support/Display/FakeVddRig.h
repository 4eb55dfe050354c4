#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"
#include "Support/X11/XorgDummyServer.h"

namespace TestSupport {

// An Xorg dummy server with the fake display driver watching a device registry folder of
// its own; the machine configuration points the driver at `vddFolder` for its settings
// file, and `inf` is an INF file to install from. The driver is stopped first, then the
// server, then the folder goes.
class FakeVddRig {
public:
    // Throws std::runtime_error when the server or the driver does not come up.
    FakeVddRig(const std::string& driverProgram, const std::string& folderPrefix);
    ~FakeVddRig();
    FakeVddRig(const FakeVddRig&) = delete;
    FakeVddRig& operator=(const FakeVddRig&) = delete;

    const std::string& Display() const { return server_->Display(); }
    // The driver's report lines ("started <id> <modes>", "stopped <id>", ...).
    ChildProcess& Driver() { return *driver_; }

private:
    TempFolder folder_;

public:
    const std::filesystem::path devices = folder_ / "devices";
    const std::filesystem::path vddFolder = folder_ / "vdd";
    const std::filesystem::path conf = folder_ / "machine.conf";
    const std::filesystem::path inf = folder_ / "vdd.inf";

private:
    std::unique_ptr<XorgDummyServer> server_;
    std::unique_ptr<ChildProcess> driver_;
};

// Replaces the file with `text`, readable by all as the driver's files are.
void WriteReadableFile(const std::filesystem::path& path, const std::string& text);

}  // namespace TestSupport
