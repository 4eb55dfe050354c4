// A private dbus-daemon with its own configuration for one test.
#include "DBusDaemon.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace TestSupport {

namespace {

void WriteConfiguration(const std::filesystem::path& file, const std::filesystem::path& socket) {
    std::ofstream out(file);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << socket.string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    // The flush forces the buffered text out, so a full disk shows up here. A failed open is
    // caught as well, since the stream stays in its failed state.
    if (!out.flush()) {
        throw std::runtime_error("DBusDaemon: cannot write " + file.string());
    }
}

}  // namespace

DBusDaemon::DBusDaemon(const std::filesystem::path& folder) {
    const std::filesystem::path configuration = folder / "bus.conf";
    WriteConfiguration(configuration, folder / "bus");
    // With --nofork the daemon stays the process that ChildProcess started, so Pid and the final
    // kill reach it. The address goes to descriptor 1, the pipe that ReadLine reads.
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--nofork", "--config-file=" + configuration.string(), "--print-address=1"});
    const auto line = process_->ReadLine(std::chrono::seconds(20));
    // process_ is already a complete member when this throws, so its destructor still kills and
    // reaps the daemon.
    if (!line || line->empty()) {
        throw std::runtime_error("DBusDaemon: dbus-daemon printed no address");
    }
    address_ = *line;
}

}  // namespace TestSupport
