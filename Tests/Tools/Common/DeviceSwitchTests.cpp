/*
 * Runs SetDeviceEnabled against a fake of the device installation API and compares the returned
 * code, the instance id written back, the devices that got a property change and the number of
 * waits. Each table row arranges its own fake, and one shared body then makes a single call and
 * checks all four. The last test instead looks at the device records left behind after an enable
 * and a disable. Waiting is a callback that only counts or does nothing, so long timeouts cost no
 * real time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common/DeviceSwitch.h"
#include "Support/CaseName.h"
#include "Support/Display/FakeSetupApi.h"

namespace {

using namespace Platform::Devices;
using TestSupport::FakeSetupApi;
using TestSupport::NodeStatus;

constexpr char kFirst[] = "ROOT\\DISPLAY\\0000";
constexpr char kSecond[] = "ROOT\\DISPLAY\\0001";
// The first field is the code of the status query itself, 0 for success; the UnreadableStatus row
// puts an error there. The other two are the status flags and the problem number.
const NodeStatus kDisabled{0, kDnHasProblem, kCmProbDisabled};
// Neither started nor showing a problem: an enabled device still on its way up, which makes the
// wait go on.
const NodeStatus kNotStarted{0, 0, 0};

// The default hardware id is one that the search accepts, so a row passes its own list only when
// the matching itself is under test.
DeviceRecord Device(const std::string& id, std::uint32_t status, std::uint32_t problem,
                    std::vector<std::string> hardwareIds = {"Root\\ZelVDD"}) {
    DeviceRecord record;
    record.instanceId = id;
    record.classGuid = kDisplayClassGuid;
    record.hardwareIds = std::move(hardwareIds);
    record.driverKey = std::string(kDisplayClassGuid) + "\\0000";
    record.status = status;
    record.problem = problem;
    return record;
}

DeviceRecord Started(const std::string& id) { return Device(id, kDnStarted, 0); }
DeviceRecord Disabled(const std::string& id) { return Device(id, kDnHasProblem, kCmProbDisabled); }

// One call and what it must leave. An empty instanceIdIn asks for a search by hardware id, a
// filled one names the device. instanceIdOut stays empty when the search takes no device, and
// keeps the given id even when that device is gone.
struct SwitchCase {
    std::string name;
    std::function<void(FakeSetupApi&)> arrange;
    bool enable;
    std::string instanceIdIn;
    std::uint32_t result;
    std::string instanceIdOut;
    std::vector<std::string> switched;  // devices that got a property change
    int sleeps;
};

class SetDeviceEnabledTable : public testing::TestWithParam<SwitchCase> {};

TEST_P(SetDeviceEnabledTable, SwitchesTheFirstMatchingDeviceAndReportsWhatHappened) {
    const SwitchCase& c = GetParam();
    FakeSetupApi api;
    // Set before arrange runs, so that a row can turn it off again.
    api.SetDriverStartsDevices(true);
    c.arrange(api);
    int sleeps = 0;
    std::string instanceId = c.instanceIdIn;
    const std::uint32_t result =
        SetDeviceEnabled(api, c.enable, instanceId, [&](std::chrono::milliseconds interval) {
            // At most 50 waits of this length appear in the table, which makes the limit 50 x 100
            // ms = 5 seconds.
            EXPECT_EQ(interval.count(), 100);
            ++sleeps;
        });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(instanceId, c.instanceIdOut);
    EXPECT_EQ(sleeps, c.sleeps);
    std::vector<std::string> switched;
    for (const std::string& call : api.Calls()) {
        // The prefix is 19 characters long, and the 20th one dropped is the closing bracket. For
        // "CallClassInstaller(ROOT\DISPLAY\0000)", 37 characters, this is substr(19, 17), the bare
        // id.
        if (call.rfind("CallClassInstaller(", 0) == 0) switched.push_back(call.substr(19, call.size() - 20));
    }
    EXPECT_EQ(switched, c.switched);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, SetDeviceEnabledTable,
    testing::Values(
        SwitchCase{"AlreadyStarted", [](FakeSetupApi& api) { api.AddDevice(Started(kFirst)); }, true, "", 0, kFirst,
                   {}, 0},
        SwitchCase{"AlreadyDisabled", [](FakeSetupApi& api) { api.AddDevice(Disabled(kFirst)); }, false, "", 0,
                   kFirst, {}, 0},
        SwitchCase{"DisabledByTheUserStartsAtTheFourthPoll",
                   [](FakeSetupApi& api) {
                       api.AddDevice(Disabled(kFirst));
                       // The first answer goes to the check made before the change. The next three
                       // are polls that find the device not started, each followed by a wait,
                       // hence 3 sleeps; the script is then used up and the fourth poll sees the
                       // started device.
                       api.ScriptStatus(kFirst, {kDisabled, kNotStarted, kNotStarted, kNotStarted});
                   },
                   true, "", 0, kFirst, {kFirst}, 3},
        SwitchCase{"DisableOfAStartedDevice", [](FakeSetupApi& api) { api.AddDevice(Started(kFirst)); }, false, "", 0,
                   kFirst, {kFirst}, 0},
        SwitchCase{"NoDevice", [](FakeSetupApi&) {}, true, "", 1168, "", {}, 0},
        SwitchCase{"OnlyOtherDevices",
                   [](FakeSetupApi& api) {
                       // ZelVDDX is one letter longer than ZelVDD, so a comparison by prefix would
                       // wrongly take this device.
                       api.AddDevice(Device(kFirst, kDnStarted, 0, {"PCI\\VEN_1234", "ZelVDDX"}));
                   },
                   false, "", 1168, "", {}, 0},
        SwitchCase{"HardwareIdsWithoutRegardToCase",
                   [](FakeSetupApi& api) {
                       api.AddDevice(Device(kFirst, kDnStarted, 0, {"root\\zelvdd"}));
                       api.AddDevice(Device(kSecond, kDnStarted, 0, {"PCI\\X", "ZELVDD"}));
                   },
                   false, kSecond, 0, kSecond, {kSecond}, 0},
        SwitchCase{"DeviceWhoseIdsCannotBeReadIsSkipped",
                   [](FakeSetupApi& api) {
                       api.AddDevice(Started(kFirst));
                       api.AddDevice(Started(kSecond));
                       // The one failure hits the first property read, which is for kFirst. That
                       // error is not returned: the search goes on and takes kSecond with result
                       // 0.
                       api.FailNext("GetDeviceRegistryProperty", 13);
                   },
                   false, "", 0, kSecond, {kSecond}, 0},
        SwitchCase{"NeverStarted",
                   [](FakeSetupApi& api) {
                       api.AddDevice(Disabled(kFirst));
                       // The property change succeeds but the device never reports started, so all
                       // 50 waits are used before the call gives up with 21.
                       api.SetDriverStartsDevices(false);
                   },
                   true, "", 21, kFirst, {kFirst}, 50},
        SwitchCase{"NeverStartedWithTheRebootFlag",
                   [](FakeSetupApi& api) {
                       DeviceRecord record = Disabled(kFirst);
                       // The wait runs out just as in the row above; the flag alone turns the
                       // final 21 into 3010.
                       record.needsReboot = true;
                       api.AddDevice(record);
                       api.SetDriverStartsDevices(false);
                   },
                   true, "", 3010, kFirst, {kFirst}, 50},
        SwitchCase{"UnreadableStatus",
                   [](FakeSetupApi& api) {
                       api.AddDevice(Disabled(kFirst));
                       // The query fails before any change is made, so nothing is switched. The id
                       // is still written back, because the device had already been taken.
                       api.ScriptStatus(kFirst, {NodeStatus{kCrRegistryError, 0, 0}});
                   },
                   true, "", 21, kFirst, {}, 0},
        SwitchCase{"RefusedPropertyChange",
                   [](FakeSetupApi& api) {
                       api.AddDevice(Disabled(kFirst));
                       SimulationKnobs knobs;
                       // The refused call is still recorded, which is why kFirst is listed as
                       // switched. Its code comes back as it is, without any waiting.
                       knobs.devices[kFirst].failPropertyChange = kErrorInvalidClassInstaller;
                       api.SetKnobs(knobs);
                   },
                   true, "", kErrorInvalidClassInstaller, kFirst, {kFirst}, 0},
        SwitchCase{"RefusedInstallParameters",
                   [](FakeSetupApi& api) {
                       api.AddDevice(Disabled(kFirst));
                       // The parameters are set before the installer is called, so a failure here
                       // means that no property change was sent.
                       api.FailNext("SetClassInstallParams", 87);
                   },
                   true, "", 87, kFirst, {}, 0},
        SwitchCase{"FailingClassList",
                   [](FakeSetupApi& api) {
                       api.AddDevice(Started(kFirst));
                       api.FailNext("GetClassDevs", kErrorNoAssociatedClass);
                   },
                   false, "", kErrorNoAssociatedClass, "", {}, 0},
        SwitchCase{"FailingEnumeration",
                   [](FakeSetupApi& api) {
                       api.AddDevice(Started(kFirst));
                       // Unlike an unreadable hardware id, a failing enumeration ends the search:
                       // 13 is returned and kSecond, which would match, is not tried.
                       api.Store().SetReadError(kFirst, 13);
                       api.AddDevice(Started(kSecond));
                   },
                   false, "", 13, "", {}, 0},
        SwitchCase{"GivenIdIgnoresAnotherDeviceWithTheHardwareId",
                   [](FakeSetupApi& api) {
                       // kFirst comes first and has the hardware id too, so a search would take
                       // it; the given id must win.
                       api.AddDevice(Started(kFirst));
                       api.AddDevice(Started(kSecond));
                   },
                   false, kSecond, 0, kSecond, {kSecond}, 0},
        SwitchCase{"GivenIdThatIsGone", [](FakeSetupApi& api) { api.AddDevice(Started(kFirst)); }, false, kSecond,
                   1168, kSecond, {}, 0},
        SwitchCase{"OnlyTheFirstDeviceTakenIsSwitched",
                   [](FakeSetupApi& api) {
                       api.AddDevice(Disabled(kFirst));
                       api.AddDevice(Disabled(kSecond));
                       SimulationKnobs knobs;
                       // kSecond could start, but the call does not fall back to it when the
                       // device it took fails.
                       knobs.devices[kFirst].neverStart = true;
                       api.SetKnobs(knobs);
                   },
                   true, "", 21, kFirst, {kFirst}, 50}),
    TestSupport::ByName{});

TEST(SetDeviceEnabled, LeavesTheStateTheRegistryShows) {
    FakeSetupApi api;
    api.SetDriverStartsDevices(true);
    api.AddDevice(Disabled(kFirst));
    api.AddDevice(Disabled(kSecond));
    std::string instanceId;
    ASSERT_EQ(SetDeviceEnabled(api, true, instanceId, [](std::chrono::milliseconds) {}), 0u);
    EXPECT_EQ(api.Device(kFirst).status, kDnStarted);
    EXPECT_EQ(api.Device(kFirst).problem, 0u);
    EXPECT_EQ(api.Device(kSecond).problem, kCmProbDisabled) << "only one device is switched";

    // instanceId was filled in by the first call, so this one names kFirst instead of searching
    // again.
    ASSERT_EQ(SetDeviceEnabled(api, false, instanceId, [](std::chrono::milliseconds) {}), 0u);
    EXPECT_EQ(api.Device(kFirst).status, kDnHasProblem);
    EXPECT_EQ(api.Device(kFirst).problem, kCmProbDisabled);
}

}  // namespace
