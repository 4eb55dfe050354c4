/*
 * Runs a real Avahi daemon with its own D-Bus system bus as a separate host inside a given network
 * namespace. The constructor writes the configuration into a temporary folder, starts the bus in
 * new namespaces, waits until it listens, and then starts the daemon. Spawn places further
 * programs in the namespaces of the bus process, so the bus has to live as long as anything
 * started through it. Run collects a program's output and exit code, while WaitStarted and
 * DaemonLog read the daemon's output and keep it in one shared log. AvahiUnavailableReason tells
 * beforehand whether the machine can do this.
 */
#include "Platform/Dnssd/AvahiHost.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Support/Command.h"

namespace TestSupport {

namespace {

using namespace std::chrono_literals;

// An absolute path of a program, looked up in PATH and in the sbin folders (which a
// non-login PATH may lack); empty when it is not installed.
std::string FindProgram(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    // Appended last, so a program found in PATH wins over these folders. With PATH unset the text
    // begins with ':', which gives an empty first entry that the loop skips.
    folders += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream stream(folders);
    std::string folder;
    while (std::getline(stream, folder, ':')) {
        if (folder.empty()) {
            // An empty PATH entry would mean the current directory, and the candidate would
            // wrongly become "/" plus the name.
            continue;
        }
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::string RequireProgram(const std::string& name) {
    std::string found = FindProgram(name);
    if (found.empty()) {
        throw std::runtime_error("AvahiHost: " + name + " is not installed");
    }
    return found;
}

// A path as a D-Bus address value: every byte outside the optionally-escaped set is %XX.
std::string DbusAddressEscape(const std::string& text) {
    std::string escaped;
    // Unsigned, so that bytes from 0x80 up are not sign-extended when printed: a space becomes
    // "%20" and 0xC3 becomes "%c3", each three characters plus the terminator in hex.
    for (const unsigned char c : text) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
        if (plain) {
            escaped += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02x", c);
            escaped += hex;
        }
    }
    return escaped;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    // Flushes before testing, because a write error may appear only when the buffered text goes to
    // the file.
    if (!file.flush()) {
        throw std::runtime_error("AvahiHost: cannot write " + path.string());
    }
}

std::filesystem::path MakeTemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pondrell-avahi-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "AvahiHost: mkdtemp");
    }
    return pattern;
}

// Runs in the bus's new mount namespace: the temporary folders replace the host's run
// directories and daemon configuration there only (propagation is private), then the
// shell becomes the bus. The directory comes in as $1, never as part of the script.
constexpr const char* kBusScript =
    "mount --bind \"$1/run\" /run && "
    "mount --bind \"$1/run/dbus\" /var/run/dbus && "
    "mount --bind \"$1/etc-avahi\" /etc/avahi && "
    "exec \"$2\" --nofork --nopidfile --print-address --config-file=\"$1/dbus.conf\" 2>\"$1/dbus.log\"";

std::string ProbeAvahi() {
    for (const char* program : {"avahi-daemon", "avahi-browse", "avahi-publish", "dbus-daemon", "dbus-send",
                                "unshare", "nsenter", "mount"}) {
        if (FindProgram(program).empty()) {
            return std::string(program) +
                   " is not installed (scripts/packages/dnssd-interop.txt lists the packages)";
        }
    }
    // Having the tools is not enough, since the system may refuse new namespaces to this user;
    // running "true" in one finds out without side effects.
    const CommandResult probe = RunCommand({FindProgram("unshare"), "--mount", "--uts", "--", "true"});
    if (probe.exitCode != 0) {
        return "mount or UTS namespaces are refused: " + probe.errors;
    }
    return {};
}

}  // namespace

std::string AvahiUnavailableReason() {
    // The probe runs once per process, on the first call, and later calls return the same answer;
    // an empty text means that Avahi can be used.
    static const std::string reason = ProbeAvahi();
    return reason;
}

AvahiHost::AvahiHost(const NetNamespace& ns, std::string hostName)
    : hostName_(std::move(hostName)), directory_(MakeTemporaryDirectory()) {
    try {
        WriteConfiguration();
        // After the script, "sh" becomes $0, the folder $1 and the bus program $2. Both unshare
        // and the script end in an exec, so the process id stays the same and later names the bus
        // itself.
        bus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{RequireProgram("unshare"), "--mount", "--propagation", "private", "--", "sh",
                                     "-c", kBusScript, "sh", directory_.string(), RequireProgram("dbus-daemon")},
            ChildOptions{ns.Path(), hostName_});
        StartBus();
        daemon_ = Spawn({RequireProgram("avahi-daemon"), "--no-drop-root", "--no-chroot", "--no-rlimits"});
    } catch (...) {
        // The destructor does not run when a constructor throws, so the same cleanup is done here
        // before the exception goes on.
        daemon_.reset();
        bus_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

AvahiHost::~AvahiHost() {
    // The daemon stops before the bus it is connected to, and the folder goes last because both
    // use files in it. The error code overload keeps remove_all from throwing in a destructor.
    daemon_.reset();
    bus_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void AvahiHost::WriteConfiguration() const {
    // The script bind-mounts these folders, so they must exist before the bus is started.
    std::filesystem::create_directories(directory_ / "run" / "dbus");
    std::filesystem::create_directories(directory_ / "etc-avahi" / "services");
    // IPv6 only, as our responder; nothing published but what the tests ask for.
    WriteFile(directory_ / "etc-avahi" / "avahi-daemon.conf",
              "[server]\n"
              "use-ipv4=no\n"
              "use-ipv6=yes\n"
              "enable-dbus=yes\n"
              "[wide-area]\n"
              "enable-wide-area=no\n"
              "[publish]\n"
              "publish-hinfo=no\n"
              "publish-workstation=no\n");
    // A system bus only the processes of this host reach; everyone may talk to everyone.
    const std::string socket = (directory_ / "run" / "dbus" / "system_bus_socket").string();
    // The bus listens on the path in the temporary folder. Inside its mount namespace the same
    // socket also appears as /run/dbus/system_bus_socket, where programs look for the system bus
    // by default.
    WriteFile(directory_ / "dbus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>system</type>\n"
              "  <listen>unix:path=" +
                  DbusAddressEscape(socket) +
                  "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow user=\"*\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");
}

void AvahiHost::StartBus() {
    // The bus prints its address once it listens.
    const auto address = bus_->ReadLine(10s);
    if (!address || address->find("unix:") != 0) {
        // The script sends the bus's error output to this file and not to the pipe, so the cause
        // of a failed start has to be read from here.
        std::ifstream log(directory_ / "dbus.log");
        std::stringstream text;
        text << log.rdbuf();
        throw std::runtime_error("AvahiHost: the bus of " + hostName_ + " did not start: " + text.str());
    }
}

std::optional<std::string> AvahiHost::WaitStarted(std::chrono::milliseconds timeout) {
    static const std::string kReady = "Server startup complete. Host name is ";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Computed again for each line against one fixed deadline, so a daemon that keeps logging
        // cannot stretch the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto line = daemon_->ReadLine(left);
        if (!line) {
            return std::nullopt;
        }
        daemonLog_.push_back(*line);
        if (line->compare(0, kReady.size(), kReady) == 0) {
            const std::string rest = line->substr(kReady.size());
            // Cuts at a dot followed by a space, so dots within the name stay: "alpha.local. Local
            // service" gives "alpha.local". Without such a dot the whole rest is returned.
            return rest.substr(0, rest.find(". "));
        }
    }
}

const std::vector<std::string>& AvahiHost::DaemonLog() {
    // Takes lines until none arrives for 20 ms. The returned reference is to the member itself, so
    // later calls can add to what the caller sees.
    while (const auto line = daemon_->ReadLine(20ms)) {
        daemonLog_.push_back(*line);
    }
    return daemonLog_;
}

std::unique_ptr<ChildProcess> AvahiHost::Spawn(const std::vector<std::string>& argv) const {
    // Joins the mount, host name and network namespaces of the bus process, so the program sees
    // its /run and /etc/avahi. The shell receives the program as $0 and its arguments as "$@", and
    // merges error output into the output that is read line by line.
    std::vector<std::string> command{RequireProgram("nsenter"),
                                     "--target",
                                     std::to_string(bus_->Pid()),
                                     "--mount",
                                     "--uts",
                                     "--net",
                                     "--",
                                     "sh",
                                     "-c",
                                     "exec \"$0\" \"$@\" 2>&1"};
    command.insert(command.end(), argv.begin(), argv.end());
    const std::size_t program = command.size() - argv.size();
    // A bare name is looked up here, and one with a slash is kept as given. The test for an empty
    // argv comes first because front() needs an element.
    if (!argv.empty() && argv.front().find('/') == std::string::npos) {
        command[program] = RequireProgram(argv.front());
    }
    return std::make_unique<ChildProcess>(command);
}

AvahiHost::Output AvahiHost::Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto child = Spawn(argv);
    Output output;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto line = child->ReadLine(left);
        if (!line) {
            break;
        }
        output.lines.push_back(*line);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left can be zero or negative after a slow program, so at least 100 ms are given for
    // collecting the exit code.
    output.exitCode = child->Wait(std::max(left, std::chrono::milliseconds(100)));
    return output;
}

}  // namespace TestSupport
