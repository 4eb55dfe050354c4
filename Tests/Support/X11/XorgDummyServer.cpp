// An Xorg server on the dummy video driver for tests that need RandR outputs.
#include "XorgDummyServer.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "RandrOutputs.h"

namespace TestSupport {

namespace {

constexpr char kDummyDriver[] = "/usr/lib/xorg/modules/drivers/dummy_drv.so";
constexpr int kStartAttempts = 3;
constexpr std::chrono::seconds kStartWait{20};

// VideoRam is in KiB: the driver's default 4 MiB cannot hold even the first screen.
constexpr char kConfig[] = R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoAddGPU" "false"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5-1000
    VertRefresh 5-200
    Modeline "1920x1080" 148.5 1920 2008 2052 2200 1080 1084 1089 1125
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Modes "1920x1080"
        Virtual 7680 4320
    EndSubSection
EndSection
)";

std::optional<std::string> FindXorg() {
    for (const char* path : {"/usr/lib/xorg/Xorg", "/usr/bin/Xorg"}) {
        if (::access(path, X_OK) == 0) return std::string(path);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> XorgDummyServer::Unavailable() {
    if (::geteuid() != 0) return std::string("not root");
    if (!FindXorg()) return std::string("Xorg is not installed");
    if (::access(kDummyDriver, R_OK) != 0) return std::string("the dummy video driver is not installed");
    return std::nullopt;
}

XorgDummyServer::XorgDummyServer() {
    if (const auto unavailable = Unavailable()) throw std::runtime_error(*unavailable);
    const std::string folder = folder_.Path().string();
    std::ofstream(folder + "/xorg.conf") << kConfig;
    std::filesystem::create_directory(folder + "/xorg.conf.d");
    // The dummy driver needs no console, so root runs it without a VT of its own.
    // A server that neither names its display nor ends on a loaded machine is started again.
    std::optional<std::string> number;
    for (int attempt = 1; attempt <= kStartAttempts && !number; ++attempt) {
        server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            *FindXorg(), "-config", folder + "/xorg.conf", "-configdir", folder + "/xorg.conf.d", "-logfile",
            folder + "/Xorg.log", "-noreset", "-nolisten", "tcp", "-displayfd", "1"});
        number = server_->ReadLine(kStartWait);
        if (!number || number->empty()) {
            number.reset();
            server_->Terminate();
        }
    }
    if (!number) throw std::runtime_error("Xorg dummy server did not start:\n" + ErrorLines());
    display_ = ":" + *number;

    // The configured virtual size is the room outputs may take, not the start.
    const XConnection x(display_);
    const auto primary = FindOutput(x, "DUMMY0");
    if (!primary || !SetScreenSize(x, 1920, 1080)) {
        server_->Terminate();
        throw std::runtime_error("Xorg dummy server: cannot set the screen to 1920x1080");
    }
}

XorgDummyServer::~XorgDummyServer() {
    if (server_) server_->Terminate();
}

std::string XorgDummyServer::ErrorLines() const {
    std::ifstream log(folder_.Path() / "Xorg.log");
    std::string line;
    std::ostringstream lines;
    while (std::getline(log, line)) {
        if (line.find("(EE)") != std::string::npos) lines << line << '\n';
    }
    return lines.str();
}

}  // namespace TestSupport
