// A test-only stand-in for the outside virtual display driver; never installed. While the
// device with hardware ID "Root\ZelVDD" is enabled in the simulated device registry, it offers
// the resolutions of the driver's vdd_settings.xml as 60 Hz modes on the Xorg dummy server's
// spare output DUMMY1 and marks the output as the driver's; when the device is disabled it
// takes all of that away again. The "never start" knob holds it back, as the simulated
// registry then holds back the device's start.
//
// Each state change is reported on stdout ("ready", "started <id> <modes>", "stopped <id>",
// "not starting <id>") so tests can wait for it.

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Devices/DeviceRecord.h"
#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Settings/MachineConfiguration.h"
#include "Support/X11/RandrOutputs.h"

namespace {

using namespace Platform::Devices;
using TestSupport::XConnection;

constexpr char kHardwareId[] = "Root\\ZelVDD";
constexpr char kShortHardwareId[] = "ZelVDD";
constexpr char kOutput[] = "DUMMY1";
// RandR refuses a second mode of a name in use, so the driver's modes have names of their own.
constexpr char kModePrefix[] = "VDD ";
constexpr char kAdapterProperty[] = "PONDRELL_ADAPTER";
constexpr char kMonitorProperty[] = "PONDRELL_MONITOR";
constexpr char kAdapterName[] = "Virtual Display Driver";
constexpr char kMonitorPath[] = "\\\\?\\DISPLAY#ZEL1337#1&0&UID256#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";

std::atomic<bool> stopRequested{false};

void Log(const std::string& text) {
    std::fprintf(stderr, "[Pondrell Screen][FakeDriver] %s\n", text.c_str());
}

void Report(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::optional<unsigned> Number(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    if (content == nullptr) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(content));
    xmlFree(content);
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    text = text.substr(first, last - first + 1);
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<unsigned>(std::stoul(text));
}

xmlNode* Child(xmlNode* parent, const char* name) {
    for (xmlNode* node = parent->children; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE &&
            std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0) {
            return node;
        }
    }
    return nullptr;
}

// The resolutions the settings file lists; nothing network-bound, no DTD.
std::vector<std::pair<unsigned, unsigned>> ReadResolutions(const std::string& path) {
    std::vector<std::pair<unsigned, unsigned>> sizes;
    xmlDoc* doc =
        xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        Log("cannot read " + path);
        return sizes;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
        Log("settings file with a DOCTYPE refused: " + path);
    } else if (root != nullptr &&
               std::strcmp(reinterpret_cast<const char*>(root->name), "vdd_settings") == 0) {
        if (xmlNode* resolutions = Child(root, "resolutions")) {
            for (xmlNode* node = resolutions->children; node != nullptr; node = node->next) {
                if (node->type != XML_ELEMENT_NODE ||
                    std::strcmp(reinterpret_cast<const char*>(node->name), "resolution") != 0) {
                    continue;
                }
                xmlNode* width = Child(node, "width");
                xmlNode* height = Child(node, "height");
                const auto w = width ? Number(width) : std::nullopt;
                const auto h = height ? Number(height) : std::nullopt;
                if (w && h && *w >= 2 && *h >= 2 && *w <= 16384 && *h <= 16384) sizes.emplace_back(*w, *h);
            }
        }
    }
    xmlFreeDoc(doc);
    return sizes;
}

class FakeDriver {
public:
    FakeDriver(const std::string& display, const std::string& folder, std::string machineConfiguration)
        : x_(display), store_(folder), machineConfiguration_(std::move(machineConfiguration)) {
        const auto output = TestSupport::FindOutput(x_, kOutput);
        if (!output) throw std::runtime_error(std::string("no output ") + kOutput);
        output_ = *output;
        TakeDown();  // whatever an earlier run left behind
    }

    ~FakeDriver() { TakeDown(); }

    // Brings the output in line with the device's record.
    void Reconcile() {
        std::vector<StoredDevice> devices;
        if (store_.List(devices) != 0) return;
        const StoredDevice* device = nullptr;
        for (const auto& candidate : devices) {
            if (candidate.readError == 0 && !candidate.record.driverKey.empty() &&
                (HasHardwareId(candidate.record, kHardwareId) ||
                 HasHardwareId(candidate.record, kShortHardwareId))) {
                device = &candidate;
                break;
            }
        }
        const bool wanted = device != nullptr && (device->record.status & kDnHasProblem) == 0;
        // A changed enable count under an active output: the device was switched off and on
        // between two looks; start afresh, rereading the settings file.
        if (!active_.empty() &&
            (!wanted || device->instanceId != active_ || device->record.enableCount != activeCount_)) {
            Stop();
        }
        if (!wanted) {
            refused_.clear();
            return;
        }
        if (active_.empty()) Start(device->instanceId, device->record.enableCount);
    }

private:
    void Start(const std::string& instanceId, std::uint32_t enableCount) {
        SimulationKnobs knobs;
        store_.LoadKnobs(knobs);
        if (const auto knob = knobs.devices.find(instanceId);
            knob != knobs.devices.end() && knob->second.neverStart) {
            if (refused_ != instanceId) Report("not starting " + instanceId);
            refused_ = instanceId;
            return;
        }
        std::string folder;
        if (const int error =
                Platform::Settings::ReadVirtualDisplayDriverFolder(machineConfiguration_, folder)) {
            Log("cannot read VDDPATH: result=" + std::to_string(error));
        }
        std::string offered;
        for (const auto& [width, height] : ReadResolutions(folder + "/vdd_settings.xml")) {
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            const auto mode =
                TestSupport::CreateMode(x_,
                                        TestSupport::Exact60HzMode(static_cast<std::uint16_t>(width),
                                                                   static_cast<std::uint16_t>(height)),
                                        kModePrefix + size);
            if (!mode || !TestSupport::AddOutputMode(x_, output_, *mode)) {
                Log("cannot offer " + size);
                continue;
            }
            offered += (offered.empty() ? "" : ",") + size;
        }
        TestSupport::SetOutputStringProperty(x_, output_, kAdapterProperty, kAdapterName);
        TestSupport::SetOutputStringProperty(x_, output_, kMonitorProperty, kMonitorPath);
        active_ = instanceId;
        activeCount_ = enableCount;
        Log("started " + instanceId + " modes=" + offered);
        Report("started " + instanceId + " " + offered);
    }

    void Stop() {
        TakeDown();
        Log("stopped " + active_);
        Report("stopped " + active_);
        active_.clear();
    }

    void TakeDown() {
        if (const xcb_randr_crtc_t crtc = TestSupport::OutputCrtc(x_, output_); crtc != 0) {
            TestSupport::SetCrtc(x_, crtc, 0, output_, 0, 0);
        }
        for (const auto& mode : TestSupport::OutputModes(x_, output_)) {
            if (mode.name.rfind(kModePrefix, 0) != 0) continue;
            TestSupport::DeleteOutputMode(x_, output_, mode.id);
            TestSupport::DestroyMode(x_, mode.id);
        }
        TestSupport::DeleteOutputProperty(x_, output_, kAdapterProperty);
        TestSupport::DeleteOutputProperty(x_, output_, kMonitorProperty);
    }

    XConnection x_;
    FileDeviceStore store_;
    std::string machineConfiguration_;
    xcb_randr_output_t output_ = 0;
    std::string active_;   // the started device
    std::uint32_t activeCount_ = 0;  // its enable count when started
    std::string refused_;  // the enabled device its "never start" knob holds back
};

void OnSignal(int) {
    stopRequested = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: %s <X display> <device registry folder> <machine configuration file>\n"
                     "A test-only stand-in for the outside virtual display driver; never installed.\n",
                     argv[0]);
        return 2;
    }
    const std::string folder = argv[2];
    Log("test-only fake driver, never installed: display=" + std::string(argv[1]) + " registry=" + folder);
    struct sigaction action {};
    action.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    xmlInitParser();

    ::mkdir(folder.c_str(), 0755);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 ||
        ::inotify_add_watch(watch, folder.c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE) < 0) {
        Log("cannot watch " + folder);
        return 1;
    }
    try {
        FakeDriver driver(argv[1], folder, argv[3]);
        Report("ready");
        while (!stopRequested) {
            driver.Reconcile();
            pollfd waiter{watch, POLLIN, 0};
            // The time-out only bounds how late a stop request is seen.
            if (::poll(&waiter, 1, 200) > 0) {
                char events[4096];
                while (::read(watch, events, sizeof events) > 0) {
                }
            }
        }
    } catch (const std::exception& error) {
        Log(error.what());
        ::close(watch);
        return 1;
    }
    ::close(watch);
    xmlCleanupParser();
    return 0;
}
