/*
 * Drives one systemd unit with blocking D-Bus calls to the manager and turns each outcome into a
 * Win32 code, 0 meaning success. The public operations begin with Connect, which opens the shared
 * bus_ once; the private helpers use bus_ unchecked, so they may run only after Connect has
 * returned 0. State is read in two steps: UnitPath asks the manager for the unit's object path,
 * then UnitProperty or ServiceExitStatus reads from that object. Failed calls on the open bus go
 * through CodeOf.
 */
#include "DisplayService/SystemdServiceManager.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "DisplayService/UnitFile.h"
#include "Platform/Errors/Win32Errors.h"

namespace DisplayService {
namespace {

constexpr char kDestination[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManager[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnit[] = "org.freedesktop.systemd1.Unit";
constexpr char kService[] = "org.freedesktop.systemd1.Service";
constexpr std::uint32_t kServiceDoesNotExist = 1060;
constexpr std::uint32_t kServiceNotActive = 1062;
constexpr int kExitedNormally = 1;  // CLD_EXITED as ExecMainCode reports it

// Frees what sd-bus put into the error on each way out of a scope. Use a new one for each call,
// since sd-bus expects the error to be unset when a call begins.
struct BusError {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&error); }
};

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The manager's errors as the service control manager's codes.
std::uint32_t CodeOf(int result, const sd_bus_error& error) {
    // The error's name says more than the errno, so it is looked at first. An error that was never
    // filled in matches no name and falls through to the errno below.
    if (sd_bus_error_has_name(&error, "org.freedesktop.systemd1.NoSuchUnit") ||
        sd_bus_error_has_name(&error, "org.freedesktop.systemd1.LoadFailed")) {
        return kServiceDoesNotExist;
    }
    if (sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED) ||
        sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired")) {
        return Platform::Errors::kErrorAccessDenied;
    }
    // sd-bus returns errno values negated: a result of -5 is passed on as 5. EIO only covers a
    // result that is not negative, which the callers here do not pass.
    return Platform::Errors::Win32FromErrno(result < 0 ? -result : EIO);
}

}  // namespace

SystemdServiceManager::SystemdServiceManager(std::string unitFolder) : unitFolder_(std::move(unitFolder)) {}

// Accepts null, so an object that never connected can be destroyed too.
SystemdServiceManager::~SystemdServiceManager() { sd_bus_flush_close_unref(bus_); }

std::uint32_t SystemdServiceManager::Connect() {
    if (bus_ != nullptr) return 0;
    const int result = sd_bus_open_system(&bus_);
    if (result < 0) {
        // Back to null, so that the next operation tries to open the bus again and does not take
        // the failed attempt for a connection.
        bus_ = nullptr;
        return Platform::Errors::Win32FromErrno(-result);
    }
    return 0;
}

std::uint32_t SystemdServiceManager::UnitPath(std::string& path) {
    BusError error;
    sd_bus_message* reply = nullptr;
    // LoadUnit brings the unit into memory if it is not there yet, so a stopped unit also gets an
    // object path. It succeeds even when no unit file exists; Open therefore checks LoadState as
    // well.
    const int result = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "LoadUnit", &error.error,
                                          &reply, "s", kUnitName);
    Message owner(reply);
    if (result < 0) return CodeOf(result, error.error);
    const char* text = nullptr;
    if (const int read = sd_bus_message_read(reply, "o", &text); read < 0) return CodeOf(read, error.error);
    // The text lies inside the reply, so it has to be copied before owner releases the message.
    path = text;
    return 0;
}

std::uint32_t SystemdServiceManager::UnitProperty(const char* interface, const char* name, std::string& value) {
    std::string path;
    if (const std::uint32_t result = UnitPath(path); result != 0) return result;
    BusError error;
    char* text = nullptr;
    const int result = sd_bus_get_property_string(bus_, kDestination, path.c_str(), interface, name, &error.error, &text);
    if (result < 0) return CodeOf(result, error.error);
    value = text;
    // sd-bus allocates this string with malloc and hands it to the caller.
    std::free(text);
    return 0;
}

std::uint32_t SystemdServiceManager::ServiceExitStatus(std::uint32_t& exitCode) {
    exitCode = 0;
    std::string path;
    if (const std::uint32_t result = UnitPath(path); result != 0) return result;
    std::int32_t code = 0;
    std::int32_t status = 0;
    // Both properties are signed 32-bit integers, the type 'i'. An exit with 3 reads as code 1,
    // status 3 and gives exitCode 3; a kill by signal 9 reads as code 2, status 9 and leaves
    // exitCode at 0. A failed read also leaves it at 0.
    for (auto [name, target] : {std::pair{"ExecMainCode", &code}, std::pair{"ExecMainStatus", &status}}) {
        BusError error;
        const int result =
            sd_bus_get_property_trivial(bus_, kDestination, path.c_str(), kService, name, &error.error, 'i', target);
        if (result < 0) return CodeOf(result, error.error);
    }
    // Only an exit of its own carries the service's code; a signal leaves none.
    if (code == kExitedNormally) exitCode = static_cast<std::uint32_t>(status);
    return 0;
}

std::uint32_t SystemdServiceManager::Reload() {
    BusError error;
    // The manager keeps units in memory and sees a written or removed file only after this call.
    // The empty signature means no arguments, and the null reply pointer drops the answer.
    const int result =
        sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "Reload", &error.error, nullptr, "");
    return result < 0 ? CodeOf(result, error.error) : 0;
}

std::uint32_t SystemdServiceManager::Open() {
    if (const std::uint32_t result = Connect(); result != 0) return result;
    std::string loadState;
    if (const std::uint32_t result = UnitProperty(kUnit, "LoadState", loadState); result != 0) return result;
    // Any other load state, such as "not-found" or "masked", counts as a service that is not
    // installed.
    return loadState == "loaded" ? 0 : kServiceDoesNotExist;
}

std::uint32_t SystemdServiceManager::Install(const std::string& programPath) {
    if (const std::uint32_t result = Connect(); result != 0) return result;
    // The file must be in place before the manager is asked to reload and enable it. A failure at
    // a later step leaves the written file where it is.
    if (const std::uint32_t result = WriteUnitFile(unitFolder_, programPath); result != 0) return result;
    if (const std::uint32_t result = Reload(); result != 0) return result;
    BusError error;
    // The arguments are an array of one name, then runtime = 0, which makes the enabling outlast a
    // reboot, and force = 1, which replaces conflicting links.
    const int result = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "EnableUnitFiles", &error.error,
                                          nullptr, "asbb", 1, kUnitName, 0, 1);
    return result < 0 ? CodeOf(result, error.error) : 0;
}

std::uint32_t SystemdServiceManager::Start() {
    if (const std::uint32_t result = Connect(); result != 0) return result;
    BusError error;
    // Returns once the start job is queued, not once the service runs; Query shows the progress.
    // "replace" lets this job displace a conflicting one already in the queue.
    const int result = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "StartUnit", &error.error,
                                          nullptr, "ss", kUnitName, "replace");
    return result < 0 ? CodeOf(result, error.error) : 0;
}

std::uint32_t SystemdServiceManager::Stop() {
    if (const std::uint32_t result = Connect(); result != 0) return result;
    std::string activeState;
    if (const std::uint32_t result = UnitProperty(kUnit, "ActiveState", activeState); result != 0) return result;
    // A unit that is already down is reported as 1062 without queuing a job. One that is still
    // activating goes on to StopUnit.
    if (activeState == "inactive" || activeState == "failed") return kServiceNotActive;
    BusError error;
    const int result = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "StopUnit", &error.error,
                                          nullptr, "ss", kUnitName, "replace");
    return result < 0 ? CodeOf(result, error.error) : 0;
}

std::uint32_t SystemdServiceManager::Delete() {
    if (const std::uint32_t result = Connect(); result != 0) return result;
    BusError error;
    // Disabling comes first: if it fails, the unit file is still there and Delete can be called
    // again.
    const int result = sd_bus_call_method(bus_, kDestination, kManagerPath, kManager, "DisableUnitFiles", &error.error,
                                          nullptr, "asb", 1, kUnitName, 0);
    if (result < 0) return CodeOf(result, error.error);
    const std::string unit = unitFolder_ + "/" + kUnitName;
    // A file that is already gone is no failure, so a repeated Delete still reaches the reload.
    if (::unlink(unit.c_str()) != 0 && errno != ENOENT) return Platform::Errors::Win32FromErrno(errno);
    return Reload();
}

std::uint32_t SystemdServiceManager::Query(ServiceRunState& state, std::uint32_t& exitCode) {
    exitCode = 0;
    if (const std::uint32_t result = Connect(); result != 0) return result;
    std::string activeState;
    if (const std::uint32_t result = UnitProperty(kUnit, "ActiveState", activeState); result != 0) return result;
    if (activeState == "active" || activeState == "reloading") {
        state = ServiceRunState::Running;
    } else if (activeState == "activating") {
        // A unit waiting out its restart delay is also "activating", so it shows as StartPending
        // and not as Stopped.
        state = ServiceRunState::StartPending;
    } else if (activeState == "deactivating") {
        state = ServiceRunState::StopPending;
    } else {
        // Takes in "inactive", "failed" and any state not named above. Only here is the exit code
        // looked up; in the other states it stays 0.
        state = ServiceRunState::Stopped;
        return ServiceExitStatus(exitCode);
    }
    return 0;
}

}  // namespace DisplayService
