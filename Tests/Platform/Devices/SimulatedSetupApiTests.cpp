/*
 * Runs the simulated setup calls against a device registry kept as files in a temporary folder.
 * The first test follows a device from creation through driver install, switching, knobs and
 * damaged records to removal, and each section builds on the state left by the one before. The
 * others check file modes under a strict umask, two processes changing one registry at once, and a
 * writer killed at arbitrary moments. Results are mostly read back through the store, so what
 * counts is what reached the disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Platform/Devices/FileDeviceStore.h"
#include "Platform/Devices/SimulatedSetupApi.h"
#include "Support/Display/DeviceSteps.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace Platform::Devices;

constexpr char kHardwareId[] = "Root\\ZelVDD";

// Member order matters: each member is built from the one above it, and destruction runs in
// reverse, so the temporary folder goes last.
struct Registry {
    TestSupport::TempFolder temp{"pondrell-devices"};
    std::string folder = (temp / "lib" / "devices").string();
    std::shared_ptr<FileDeviceStore> store = std::make_shared<FileDeviceStore>(folder);
    SimulatedSetupApi api{store};

    fs::path RecordPath(const std::string& id) const {
        return fs::path(folder) / FileDeviceStore::FileNameOf(id);
    }

    std::vector<std::string> Enumerate(std::uint32_t& end) { return TestSupport::EnumerateDevices(api, end); }
    std::string AddDevice() { return TestSupport::RegisterDevice(api, {kHardwareId}); }

    // Uses EXPECT because ASSERT cannot return from a function with a value; after a failed load
    // the caller still gets a record, and its own checks go on.
    DeviceRecord Record(const std::string& id) {
        DeviceRecord record;
        EXPECT_EQ(store->Load(id, record), 0u) << id;
        return record;
    }

    std::uint32_t Switch(const std::string& id, StateChange change) {
        return TestSupport::SwitchDevice(api, id, change);
    }

    // A failed ASSERT here leaves only this helper, and the calling test continues.
    void SetKnobs(const SimulationKnobs& knobs) { ASSERT_EQ(store->SaveKnobs(knobs), 0u); }
};

void WriteText(const fs::path& path, const std::string& text) {
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the next call reads it.
    std::ofstream(path, std::ios::trunc) << text;
}

TEST(SimulatedSetupApiTests, CallsOnTheFileRegistry) {
    Registry r;
    const std::string infPath = (r.temp / "vdd.inf").string();
    WriteText(infPath, "[Version]\n");
    fs::create_directory(r.temp / "folder.inf");
    std::uint32_t end = 0;

    // An empty (not even created) registry lists nothing.
    EXPECT_TRUE(r.Enumerate(end).empty());
    EXPECT_EQ(end, 259u);

    // Creates take "ROOT\DISPLAY\0000" upward and stay in the caller's list until registered.
    DeviceInfoSet set;
    DeviceInfoData first;
    DeviceInfoData second;
    ASSERT_EQ(r.api.CreateDeviceInfoList(kDisplayClassGuid, set), 0u);
    ASSERT_EQ(r.api.CreateDeviceInfo(set, "Display", kDisplayClassGuid, kDicdGenerateId, first), 0u);
    ASSERT_EQ(r.api.CreateDeviceInfo(set, "Display", kDisplayClassGuid, kDicdGenerateId, second), 0u);
    EXPECT_EQ(first.instanceId, "ROOT\\DISPLAY\\0000");
    EXPECT_EQ(second.instanceId, "ROOT\\DISPLAY\\0001");
    EXPECT_EQ(r.api.CreateDeviceInfo(set, "Display", "{00000000-0000-0000-0000-000000000000}",
                                     kDicdGenerateId, second),
              kErrorClassMismatch);
    EXPECT_TRUE(r.Enumerate(end).empty());
    // The text has 11 characters; its terminator and the one that ends the list make 13 UTF-16
    // units, or 26 bytes. The property reads below use 26 as the smallest size that fits and 25 as
    // one too small.
    EXPECT_EQ(MultiStringBytes({kHardwareId}), 26u);
    // The hardware ID is set before registration, so that it is part of the record the
    // registration saves.
    ASSERT_EQ(r.api.SetDeviceRegistryProperty(set, first, DeviceProperty::HardwareId, {kHardwareId}), 0u);
    ASSERT_EQ(r.api.CallClassInstaller(InstallFunction::RegisterDevice, set, first), 0u);
    set = DeviceInfoSet();  // "ROOT\DISPLAY\0001" is dropped unregistered
    EXPECT_EQ(r.Enumerate(end), std::vector<std::string>{"ROOT\\DISPLAY\\0000"});
    EXPECT_EQ(end, 259u);
    EXPECT_FALSE(fs::exists(r.RecordPath("ROOT\\DISPLAY\\0001")));

    // A registered device has no driver yet.
    DeviceRecord record = r.Record(first.instanceId);
    EXPECT_EQ(record.hardwareIds, std::vector<std::string>{kHardwareId});
    EXPECT_EQ(record.status, kDnHasProblem);
    EXPECT_EQ(record.problem, kCmProbFailedInstall);

    // Property reads: size limits in the UTF-16 layout, 13 for a missing property.
    ASSERT_EQ(r.api.GetClassDevs(kDisplayClassGuid, 0, set), 0u);
    std::vector<std::string> value;
    EXPECT_EQ(r.api.GetDeviceRegistryProperty(set, first, DeviceProperty::HardwareId, 26, value), 0u);
    EXPECT_EQ(value, std::vector<std::string>{kHardwareId});
    EXPECT_EQ(r.api.GetDeviceRegistryProperty(set, first, DeviceProperty::HardwareId, 25, value), 122u);
    EXPECT_EQ(r.api.GetDeviceRegistryProperty(set, first, DeviceProperty::Driver, 2048, value), 13u);
    std::string instanceId;
    // This limit counts characters, not bytes: "ROOT\DISPLAY\0000" has 17, and the terminator
    // makes 18.
    EXPECT_EQ(r.api.GetDeviceInstanceId(set, first, 18, instanceId), 0u);
    EXPECT_EQ(instanceId, first.instanceId);
    EXPECT_EQ(r.api.GetDeviceInstanceId(set, first, 17, instanceId), 122u);

    // The driver update needs a regular INF file and a device of the hardware ID (any case).
    bool reboot = true;
    EXPECT_EQ(r.api.UpdateDriverForPlugAndPlayDevices(kHardwareId, (r.temp / "none.inf").string(),
                                                      kInstallFlagForce, reboot),
              2u);
    EXPECT_EQ(r.api.UpdateDriverForPlugAndPlayDevices(kHardwareId, (r.temp / "folder.inf").string(),
                                                      kInstallFlagForce, reboot),
              2u);
    EXPECT_EQ(r.api.UpdateDriverForPlugAndPlayDevices("Root\\Other", infPath, kInstallFlagForce, reboot),
              kErrorNoSuchDevinst);
    ASSERT_EQ(r.api.UpdateDriverForPlugAndPlayDevices("ROOT\\zelvdd", infPath, kInstallFlagForce, reboot),
              0u);
    EXPECT_FALSE(reboot);
    record = r.Record(first.instanceId);
    EXPECT_EQ(record.driverKey, "{4d36e968-e325-11ce-bfc1-08002be10318}\\0000");
    EXPECT_EQ(record.infPath, infPath);
    EXPECT_EQ(record.status, kDnStarted);
    EXPECT_EQ(record.problem, 0u);
    // The install starts the device itself, and that start counts as the first enable.
    EXPECT_EQ(record.enableCount, 1u);
    EXPECT_EQ(r.api.GetDeviceRegistryProperty(set, first, DeviceProperty::Driver, 2048, value), 0u);
    EXPECT_EQ(value, std::vector<std::string>{record.driverKey});

    // Disabling sets problem 22 and clears DN_STARTED at once; enabling clears the problem and
    // starts the device, counting the enable; the "never start" knob holds the start back.
    ASSERT_EQ(r.Switch(first.instanceId, StateChange::Disable), 0u);
    std::uint32_t status = 0;
    std::uint32_t problem = 0;
    ASSERT_EQ(r.api.GetDevNodeStatus(first, status, problem), kCrSuccess);
    EXPECT_EQ(status, kDnHasProblem);
    EXPECT_EQ(problem, kCmProbDisabled);
    ASSERT_EQ(r.Switch(first.instanceId, StateChange::Enable), 0u);
    ASSERT_EQ(r.api.GetDevNodeStatus(first, status, problem), kCrSuccess);
    EXPECT_EQ(status, kDnStarted);
    EXPECT_EQ(problem, 0u);
    EXPECT_EQ(r.Record(first.instanceId).enableCount, 2u);
    SimulationKnobs holdBack;
    holdBack.devices[first.instanceId].neverStart = true;
    r.SetKnobs(holdBack);
    ASSERT_EQ(r.Switch(first.instanceId, StateChange::Disable), 0u);
    ASSERT_EQ(r.Switch(first.instanceId, StateChange::Enable), 0u);
    ASSERT_EQ(r.api.GetDevNodeStatus(first, status, problem), kCrSuccess);
    // Neither flag is set: the enable cleared the problem, but the knob kept the device from
    // starting.
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(problem, 0u);
    // Knobs are saved in the store and apply until replaced; left in place, this one would hold
    // back later starts too.
    r.SetKnobs({});
    DeviceInfoData unknown{"ROOT\\DISPLAY\\0042"};
    EXPECT_EQ(r.api.GetDevNodeStatus(unknown, status, problem), kCrNoSuchDevnode);
    EXPECT_EQ(r.api.CallClassInstaller(InstallFunction::PropertyChange, set, unknown), 87u);

    // Knobs: a failing property change leaves the record; "needs reboot" and "fail install"
    // act on the next install only.
    SimulationKnobs knobs;
    knobs.devices[first.instanceId].failPropertyChange = 1460;
    r.SetKnobs(knobs);
    // The whole record is compared, so a failed change that altered any compared field would show.
    const DeviceRecord before = r.Record(first.instanceId);
    EXPECT_EQ(r.Switch(first.instanceId, StateChange::Disable), 1460u);
    EXPECT_EQ(r.Record(first.instanceId), before);
    // The first field asks for a reboot and the second makes an install fail with the given code.
    // Saving a whole new set also drops the property change failure from above.
    r.SetKnobs({true, 0, {}});
    ASSERT_EQ(r.api.UpdateDriverForPlugAndPlayDevices(kHardwareId, infPath, kInstallFlagForce, reboot), 0u);
    EXPECT_TRUE(reboot);
    std::uint32_t flags = 0;
    EXPECT_EQ(r.api.GetDeviceInstallParams(set, first, flags), 0u);
    EXPECT_EQ(flags, kDiNeedReboot);
    ASSERT_EQ(r.api.UpdateDriverForPlugAndPlayDevices(kHardwareId, infPath, kInstallFlagForce, reboot), 0u);
    EXPECT_FALSE(reboot);
    // Installing again keeps the driver key ending in 0000 and does not take the next number.
    EXPECT_EQ(r.Record(first.instanceId).driverKey, "{4d36e968-e325-11ce-bfc1-08002be10318}\\0000");
    r.SetKnobs({false, 1603, {}});
    EXPECT_EQ(r.api.UpdateDriverForPlugAndPlayDevices(kHardwareId, infPath, kInstallFlagForce, reboot),
              1603u);
    // The same call now succeeds, which shows that the 1603 was used up by one install.
    EXPECT_EQ(r.api.UpdateDriverForPlugAndPlayDevices(kHardwareId, infPath, kInstallFlagForce, reboot), 0u);

    // Records that cannot be read fail the enumeration where they stand, never skipped.
    const std::string broken = "ROOT\\DISPLAY\\0005";
    const struct {
        const char* name;
        std::function<void()> spoil;
        std::uint32_t code;
    } spoiled[] = {
        {"garbage", [&] { WriteText(r.RecordPath(broken), "{\"instanceId\":"); }, 13},
        {"another device's record",
         [&] {
             // The text is a well-formed record, but its id ends in 0006 while the file is the one
             // for 0005; the mismatch alone must cause the refusal.
             DeviceRecord other = r.Record(first.instanceId);
             other.instanceId = "ROOT\\DISPLAY\\0006";
             WriteText(r.RecordPath(broken), WriteRecord(other));
         },
         13},
        {"symbolic link", [&] { fs::create_symlink(r.RecordPath(first.instanceId), r.RecordPath(broken)); },
         5},
    };
    for (const auto& row : spoiled) {
        // Clears what the previous row left; the first pass has nothing to remove, which is no
        // error. For a symbolic link this removes the link and not the good record it points to.
        fs::remove(r.RecordPath(broken));
        row.spoil();
        EXPECT_EQ(r.Enumerate(end), std::vector<std::string>{first.instanceId}) << row.name;
        EXPECT_EQ(end, row.code) << row.name;
        // The driver update has to go through the same records, so it must stop with the same code
        // and not install on the readable device alone.
        EXPECT_EQ(r.api.UpdateDriverForPlugAndPlayDevices(kHardwareId, infPath, 0, reboot), row.code)
            << row.name;
    }
    fs::remove(r.RecordPath(broken));

    // Remove.
    ASSERT_EQ(r.api.GetClassDevs(kDisplayClassGuid, 0, set), 0u);
    ASSERT_EQ(r.api.CallClassInstaller(InstallFunction::Remove, set, first), 0u);
    EXPECT_TRUE(r.Enumerate(end).empty());
    EXPECT_EQ(end, 259u);
    EXPECT_EQ(r.api.GetDevNodeStatus(first, status, problem), kCrNoSuchDevnode);
}

TEST(SimulatedSetupApiTests, FolderAndFileModesIgnoreTheUmask) {
    Registry r;
    // A umask of 077 would cut 0755 down to 0700 and 0644 to 0600. The old value is restored
    // before the first check, so a failing check cannot leave the strict one to later tests.
    const mode_t old = ::umask(077);
    const std::string id = r.AddDevice();
    ::umask(old);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(fs::status(r.folder).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(fs::path(r.folder).parent_path()).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(r.RecordPath(id)).permissions(), fs::perms(0644));
}

TEST(SimulatedSetupApiTests, TwoProcessesSeeEachOthersChanges) {
    Registry r;
    const std::string parentDevice = r.AddDevice();
    ASSERT_EQ(parentDevice, "ROOT\\DISPLAY\\0000");
    constexpr int kEach = 10;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's copy of the registry objects works on the same folder.
        DeviceRecord seen;
        // The child reports through its exit code, since a failed check in its copy of the test
        // framework would not reach the parent. A failed load adds 1, a failed disable 2 and each
        // failed add 4, at most 43, which fits the 8 bits of an exit status. Leaving with _exit
        // runs no destructors, so the child's copy of the temporary folder object cleans nothing
        // up.
        int failed = r.store->Load(parentDevice, seen) == 0 ? 0 : 1;
        failed += r.Switch(parentDevice, StateChange::Disable) == 0 ? 0 : 2;
        for (int i = 0; i < kEach; ++i) failed += r.AddDevice().empty() ? 4 : 0;
        ::_exit(failed);
    }
    // Runs while the child adds its own ten, so both processes compete for the next free number.
    for (int i = 0; i < kEach; ++i) EXPECT_FALSE(r.AddDevice().empty());
    int status = 0;
    // The child must be finished before the listing, or some of its devices could be missing.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::uint32_t end = 0;
    const auto ids = r.Enumerate(end);
    EXPECT_EQ(end, 259u);
    // One device from the start and ten from each process make 21, numbered 0000 to 0020 without
    // gaps.
    ASSERT_EQ(ids.size(), 1u + 2 * kEach);  // no number was given twice
    EXPECT_EQ(ids.back(), "ROOT\\DISPLAY\\0020");
    EXPECT_EQ(r.Record(parentDevice).problem, kCmProbDisabled);
}

TEST(SimulatedSetupApiTests, AWriterKilledMidWriteLeavesAWholeRecord) {
    Registry r;
    DeviceRecord oldRecord;
    oldRecord.instanceId = "ROOT\\DISPLAY\\0000";
    oldRecord.classGuid = kDisplayClassGuid;
    // About 120,000 bytes of 'o' against 90,000 of 'n' give a kill time to land inside a write,
    // and a file that mixes the two would equal neither record.
    oldRecord.hardwareIds.assign(2000, std::string(60, 'o'));
    DeviceRecord newRecord = oldRecord;
    newRecord.hardwareIds.assign(1500, std::string(60, 'n'));
    ASSERT_EQ(r.store->Save(oldRecord), 0u);

    // Different delays let the kill strike at different points of the write loop.
    for (const int delayMs : {1, 3, 7, 15}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FileDeviceStore store(r.folder);
            // Never ends by itself. SIGKILL cannot be caught, so the child gets no chance to
            // finish or tidy up a write.
            for (bool flip = true;; flip = !flip) store.Save(flip ? newRecord : oldRecord);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        DeviceRecord read;
        ASSERT_EQ(r.store->Load(oldRecord.instanceId, read), 0u) << delayMs;
        EXPECT_TRUE(read == oldRecord || read == newRecord) << delayMs;
        std::uint32_t end = 0;
        EXPECT_EQ(r.Enumerate(end),
                  std::vector<std::string>{oldRecord.instanceId});  // no temporary file listed
        EXPECT_EQ(end, 259u);
    }
}

}  // namespace
