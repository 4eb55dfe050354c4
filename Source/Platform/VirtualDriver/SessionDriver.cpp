// The virtual display driver's session half: its thread, the registry watch and what it
// offers on the display while the device is started.
#include "Platform/VirtualDriver/SessionDriver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Platform/Devices/DeviceRecord.h"
#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SetupApi.h"
#include "Platform/Settings/MachineConfiguration.h"
#include "Platform/VirtualDriver/DriverScreen.h"

namespace Platform::VirtualDriver {

namespace {

using Platform::Devices::StoredDevice;

constexpr char kHardwareId[] = "Root\\ZelVDD";
constexpr char kShortHardwareId[] = "ZelVDD";
// Bounds how late a registry folder made after the start is noticed.
constexpr int kRecheckMilliseconds = 1000;

void LogDriver(const SessionDriverOptions& options, const std::string& text) {
    if (options.log) options.log("[Pondrell Screen][VirtualDisplayDriver] " + text);
}

// Closes the descriptor on each way out of its scope, exceptions included; a negative value means
// none was opened.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The first device of the driver's hardware ID with a driver installed, and whether it is
// started; none when there is no such device.
struct DeviceState {
    std::string instanceId;
    std::uint32_t enableCount = 0;
    bool started = false;
};

// The first matching device decides, even when it is stopped: a later match that is started is not
// looked at. Records that could not be read or have no driver key are passed over.
std::optional<DeviceState> ReadDevice(Platform::Devices::FileDeviceStore& store) {
    std::vector<StoredDevice> devices;
    if (store.List(devices) != 0) return std::nullopt;
    for (const StoredDevice& device : devices) {
        const auto& record = device.record;
        if (device.readError == 0 && !record.driverKey.empty() &&
            (Platform::Devices::HasHardwareId(record, kHardwareId) ||
             Platform::Devices::HasHardwareId(record, kShortHardwareId))) {
            return DeviceState{device.instanceId, record.enableCount,
                               (record.status & Platform::Devices::kDnStarted) != 0 &&
                                   (record.status & Platform::Devices::kDnHasProblem) == 0};
        }
    }
    return std::nullopt;
}

class Driver {
public:
    // Opening the display may throw; then no Driver exists, its destructor does not run, and Run
    // logs the reason. Leftovers are cleared before the first offer, because a process that ended
    // abruptly never got to its own TakeDown.
    explicit Driver(const SessionDriverOptions& options)
        : options_(options), screen_(options.display), store_(options.registryFolder) {
        if (const std::string found = screen_.TakeDownAll(); !found.empty()) {
            LogDriver(options_, "took down what an earlier run offered: " + found);
        }
    }
    // The body runs before the members are destroyed, so the display connection is still open for
    // the teardown.
    ~Driver() { TakeDown(); }

    // Compares the registry with what is running rather than following single events, so it may be
    // called at any time and does nothing when the two agree.
    void Reconcile() {
        const std::optional<DeviceState> device = ReadDevice(store_);
        const bool wanted = device && device->started;
        // The count catches a restart that happened between two looks: with the same instance
        // started both times but a count of 3 then 4, the offer is taken down and made again,
        // which also rereads the settings.
        if (running_ && (!wanted || device->instanceId != active_.instanceId ||
                         device->enableCount != active_.enableCount)) {
            LogDriver(options_, "stopped instance=" + active_.instanceId);
            TakeDown();
        }
        if (wanted && !running_) Start(*device);
    }

    bool Broken() const { return screen_.Broken(); }

private:
    void Start(const DeviceState& device) {
        std::string folder;
        if (const int error = Platform::Settings::ReadVirtualDisplayDriverFolder(options_.machineConfiguration, folder)) {
            LogDriver(options_, "cannot read VDDPATH result=" + std::to_string(error));
        }
        std::string problem;
        // A reported problem leaves the list empty, yet the start goes on and running_ becomes
        // true. The file is therefore not tried again on each look, only at the device's next
        // start.
        const std::vector<OfferedSize> sizes = ReadSizesAt60Hz(folder + "/vdd_settings.xml", problem);
        if (!problem.empty()) LogDriver(options_, "settings file offers nothing: " + problem);
        if (const std::optional<SpareOutput> output = screen_.FindSpareOutput()) {
            const std::string offered = screen_.OfferOnOutput(*output, sizes);
            // A nonzero id records that the output way was taken; TakeDown relies on it.
            output_ = output->id;
            LogDriver(options_, "started instance=" + device.instanceId + " way=output output=" + output->name +
                      " modes=" + offered);
        } else {
            const std::string offered = screen_.OfferOnRoot(sizes);
            LogDriver(options_, "started instance=" + device.instanceId + " way=monitor monitor=" + kMonitorAreaName +
                      " modes=" + offered + " (no spare output with a free CRTC)");
        }
        active_ = device;
        running_ = true;
    }

    void TakeDown() {
        if (output_ != 0) screen_.TakeDownOutput(output_);
        // Runs after an output offer as well, since its round trip is what waits for the output's
        // removal requests.
        screen_.TakeDownRoot();
        output_ = 0;
        running_ = false;
    }

    SessionDriverOptions options_;
    DriverScreen screen_;
    Platform::Devices::FileDeviceStore store_;
    // The device the driver started for, while running_.
    DeviceState active_;
    bool running_ = false;
    xcb_randr_output_t output_ = 0;
};

}  // namespace

SessionDriver::SessionDriver(SessionDriverOptions options) : options_(std::move(options)) {
    // Stays unreadable until the destructor adds to its counter, which makes it a stop signal that
    // poll can wait on.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        // A thread that could not be told to stop would hold the program's exit for ever.
        LogDriver(options_, "not running: no stop descriptor (eventfd: " +
                                std::system_category().message(errno) + ")");
        return;
    }
    // Started last, as Run reads options_ and stopFd_ from the new thread.
    thread_ = std::thread([this] { Run(); });
}

// Order matters: signal, join, then close. Closing before the join could leave the thread polling
// a descriptor number that has since been given to something else.
SessionDriver::~SessionDriver() {
    const std::uint64_t one = 1;
    if (stopFd_ >= 0 && ::write(stopFd_, &one, sizeof one) < 0) {
        LogDriver(options_, "cannot signal the stop");
    }
    if (thread_.joinable()) thread_.join();
    if (stopFd_ >= 0) ::close(stopFd_);
}

// The Driver lives on this thread's stack, so the display connection is used from this thread
// alone, and each return takes the offer down through its destructor.
void SessionDriver::Run() {
    try {
        Driver driver(options_);
        const char* session = std::getenv("DISPLAY");
        LogDriver(options_, "watching registry=" + options_.registryFolder + " display=" +
                  (options_.display.empty() && session != nullptr ? session : options_.display));
        // If this fails, the descriptor is -1, which poll ignores; the loop then works by its
        // one-second timeout. Non-blocking mode is needed for the draining read below.
        const Fd watch{::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
        bool watching = false;
        for (;;) {
            // The watch is set before the registry is read, so a change made during Reconcile is
            // queued and wakes the next poll. While the folder does not exist, this is retried on
            // each pass.
            if (!watching && watch.fd >= 0) {
                watching = ::inotify_add_watch(watch.fd, options_.registryFolder.c_str(),
                                               IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                                   IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF) >= 0;
            }
            driver.Reconcile();
            if (options_.reconciled) options_.reconciled();
            if (driver.Broken()) {
                LogDriver(options_, "the display connection is gone; the driver stops");
                return;
            }
            pollfd waiters[2] = {{stopFd_, POLLIN, 0}, {watch.fd, POLLIN, 0}};
            // An interrupted wait just leads to another look at the registry.
            if (::poll(waiters, 2, kRecheckMilliseconds) < 0) continue;
            if ((waiters[0].revents & POLLIN) != 0) return;
            if ((waiters[1].revents & POLLIN) != 0) {
                alignas(inotify_event) char events[4096];
                ssize_t got = 0;
                // Drains the queue until read has nothing more, so a burst of changes leads to one
                // Reconcile.
                while ((got = ::read(watch.fd, events, sizeof events)) > 0) {
                    for (ssize_t at = 0; at < got;) {
                        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                        // The kernel sends this when the watch is gone, for example because the
                        // folder was deleted; the next pass then tries to add it again.
                        if ((event->mask & IN_IGNORED) != 0) watching = false;
                        // Records vary in length: a file name of event->len bytes, padding
                        // included, follows the fixed part.
                        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    }
                }
            }
        }
    } catch (const std::exception& error) {
        LogDriver(options_, std::string("not running: ") + error.what());
    }
}

std::unique_ptr<SessionDriver> StartSessionDriver(std::function<void(const std::string&)> log) {
    return std::make_unique<SessionDriver>(SessionDriverOptions{.display = "",
                                                                .registryFolder = Platform::Devices::kDefaultRegistryFolder,
                                                                .machineConfiguration =
                                                                    Platform::Settings::kMachineConfigurationPath,
                                                                .log = std::move(log),
                                                                .reconciled = {}});
}

}  // namespace Platform::VirtualDriver
