/*
 * Tests the in-memory fake of the device setup calls that other tests rely on. One test walks a
 * single fake through injected failures, an unreadable record, scripted statuses and enabling
 * devices with and without a driver. The steps share the fake, its device set and its call log, so
 * the counts at the end depend on each call made before them.
 */
#include <gtest/gtest.h>

#include "Support/Display/FakeSetupApi.h"

namespace {

using namespace Platform::Devices;
using TestSupport::FakeSetupApi;

DeviceRecord Device(const std::string& id, const std::string& driverKey, std::uint32_t status,
                    std::uint32_t problem) {
    DeviceRecord record;
    record.instanceId = id;
    record.classGuid = kDisplayClassGuid;
    record.hardwareIds = {"Root\\ZelVDD"};
    record.driverKey = driverKey;
    record.status = status;
    record.problem = problem;
    return record;
}

// Enabling takes two steps: the parameters are attached to the device first, then the installer
// call acts on them. The first nonzero error is returned and ends the sequence.
std::uint32_t Enable(FakeSetupApi& api, DeviceInfoSet& set, const DeviceInfoData& data) {
    PropertyChangeParams params;
    params.stateChange = StateChange::Enable;
    if (const auto error = api.SetClassInstallParams(set, data, params)) return error;
    return api.CallClassInstaller(InstallFunction::PropertyChange, set, data);
}

TEST(FakeSetupApiTests, LogsCallsScriptsStatusesAndFailuresAndStartsEnabledDevices) {
    FakeSetupApi api;
    api.AddDevice(Device("ROOT\\DISPLAY\\0000", "{4d36e968-e325-11ce-bfc1-08002be10318}\\0000", kDnHasProblem,
                         kCmProbDisabled));
    api.AddDevice(Device("ROOT\\DISPLAY\\0001", "", kDnHasProblem, kCmProbFailedInstall));
    api.Store().SetReadError("ROOT\\DISPLAY\\0002", 5);
    api.AddDevice(Device("ROOT\\DISPLAY\\0002", "", 0, 0));
    api.SetDriverStartsDevices(true);

    DeviceInfoSet set;
    DeviceInfoData data;
    // The injected 8 hits one call only; the same call succeeds on the next line.
    api.FailNext("GetClassDevs", 8);
    EXPECT_EQ(api.GetClassDevs(kDisplayClassGuid, kDigcfPresent, set), 8u);
    ASSERT_EQ(api.GetClassDevs(kDisplayClassGuid, kDigcfPresent, set), 0u);
    ASSERT_EQ(api.EnumDeviceInfo(set, 0, data), 0u);
    EXPECT_EQ(api.EnumDeviceInfo(set, 2, data), 5u);  // the unreadable record
    EXPECT_EQ(api.EnumDeviceInfo(set, 3, data), 259u);
    // Reads index 0 again so that data names the first device whatever the two failing calls did
    // to it.
    ASSERT_EQ(api.EnumDeviceInfo(set, 0, data), 0u);

    // Scripted statuses come first, then the record's.
    api.ScriptStatus(data.instanceId, {{kCrNoSuchDevnode, 0, 0}, {0, kDnStarted, 0}});
    std::uint32_t status = 0;
    std::uint32_t problem = 0;
    EXPECT_EQ(api.GetDevNodeStatus(data, status, problem), kCrNoSuchDevnode);
    EXPECT_EQ(api.GetDevNodeStatus(data, status, problem), 0u);
    EXPECT_EQ(status, kDnStarted);
    // Both scripted entries are used up by now, so this call reports the record, which is still
    // disabled.
    EXPECT_EQ(api.GetDevNodeStatus(data, status, problem), 0u);
    EXPECT_EQ(problem, kCmProbDisabled);

    // The driver starts an enabled device that has a driver, unless told never to.
    ASSERT_EQ(Enable(api, set, data), 0u);
    EXPECT_EQ(api.Device(data.instanceId).status, kDnStarted);
    DeviceInfoData driverless;
    ASSERT_EQ(api.EnumDeviceInfo(set, 1, driverless), 0u);
    // The enable itself succeeds, yet the device keeps its problem because its driver key is
    // empty.
    ASSERT_EQ(Enable(api, set, driverless), 0u);
    EXPECT_EQ(api.Device(driverless.instanceId).status, kDnHasProblem);
    // Puts the started device back to disabled, so that the next enable differs from the first
    // only by the knob.
    api.AddDevice(Device(data.instanceId, "{4d36e968-e325-11ce-bfc1-08002be10318}\\0000", kDnHasProblem,
                         kCmProbDisabled));
    SimulationKnobs knobs;
    knobs.devices[data.instanceId].neverStart = true;
    api.SetKnobs(knobs);
    ASSERT_EQ(Enable(api, set, data), 0u);
    EXPECT_EQ(api.Device(data.instanceId).status, 0u);

    // Three direct status calls and three Enable calls were made above. Reading a record through
    // Device() is not counted, and installer calls are counted by name although their log entries
    // also carry the instance id.
    EXPECT_EQ(api.CountCalls("GetDevNodeStatus"), 3u);
    EXPECT_EQ(api.CountCalls("CallClassInstaller"), 3u);
    const auto calls = api.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "GetClassDevs");
    EXPECT_EQ(calls.back(), "CallClassInstaller(ROOT\\DISPLAY\\0000)");
}

}  // namespace
