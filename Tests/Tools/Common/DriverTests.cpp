/*
 * Checks how Driver joins the settings file, the device and the event log. SetEnabled switches the
 * device and reports the outcome; PrepareMode applies a mode to the settings and turns the device
 * off if the file changed. The fixture registers one started device in a fake API and gives Driver
 * scripted settings, a recording event sink and a sleep that returns at once. Tests compare return
 * codes, whole entry texts and the state left in the fake.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Driver.h"
#include "Support/Display/FakeSetupApi.h"
#include "Support/Display/RecordingEventSink.h"

namespace {

using namespace Platform::Devices;
using Platform::EventLog::EventType;
using Entry = TestSupport::RecordingEventSink::Entry;

constexpr char kId[] = "ROOT\\DISPLAY\\0000";

// Settings that answer as told and remember the modes asked for.
class ScriptedSettings final : public IVddModeSettings {
public:
    // The list is held by reference, because the object itself is handed over to the Driver. It
    // lives in the fixture, where a test can still read it, and must outlive this object.
    ScriptedSettings(int result, bool changed, std::vector<DisplayControl::DisplayMode>& asked)
        : result_(result), changed_(changed), asked_(asked) {}
    int Apply(const DisplayControl::DisplayMode& mode, bool* changed) override {
        asked_.push_back(mode);
        *changed = changed_;
        return result_;
    }

private:
    int result_;
    bool changed_;
    std::vector<DisplayControl::DisplayMode>& asked_;
};

class DriverTest : public testing::Test {
protected:
    void SetUp() override {
        // Without this an enable would never see the device start and would not return 0.
        api_->SetDriverStartsDevices(true);
        DeviceRecord record;
        record.instanceId = kId;
        record.classGuid = kDisplayClassGuid;
        record.hardwareIds = {"Root\\ZelVDD"};
        record.driverKey = std::string(kDisplayClassGuid) + "\\0000";
        record.status = kDnStarted;
        api_->AddDevice(record);
    }

    // The event sink is copied into the Driver here, so a test that wants another one must replace
    // events_ before this call. The results are captured by value, while asked_ is reached through
    // the fixture.
    Driver MakeDriver(int applyResult, bool applyChanged) {
        return Driver(Driver::Parts{api_, [](std::chrono::milliseconds) {}, events_, [=, this] {
                                        return std::make_unique<ScriptedSettings>(applyResult, applyChanged, asked_);
                                    }});
    }

    std::shared_ptr<TestSupport::FakeSetupApi> api_ = std::make_shared<TestSupport::FakeSetupApi>();
    std::shared_ptr<TestSupport::RecordingEventSink> events_ = std::make_shared<TestSupport::RecordingEventSink>();
    std::vector<DisplayControl::DisplayMode> asked_;
};

TEST_F(DriverTest, SetEnabledWritesOneEntryEachTime) {
    Driver driver = MakeDriver(0, false);
    // Nothing needs switching, but the call is logged all the same.
    EXPECT_EQ(driver.SetEnabled(true), 0);  // already enabled and started
    EXPECT_EQ(driver.SetEnabled(false), 0);
    EXPECT_EQ(driver.SetEnabled(true), 0);
    // The entry for the next call still names the device although it is gone: the Driver keeps the
    // id it found earlier.
    api_->Store().Remove(kId);
    EXPECT_EQ(driver.SetEnabled(false), 1168);
    EXPECT_EQ(events_->Entries(),
              (std::vector<Entry>{
                  {EventType::Information, "Virtual Display Enable result=0 instance=ROOT\\DISPLAY\\0000"},
                  {EventType::Information, "Virtual Display Disable result=0 instance=ROOT\\DISPLAY\\0000"},
                  {EventType::Information, "Virtual Display Enable result=0 instance=ROOT\\DISPLAY\\0000"},
                  {EventType::Warning, "Virtual Display Disable result=1168 instance=ROOT\\DISPLAY\\0000"},
              }));
}

TEST_F(DriverTest, SetEnabledWithoutADeviceHasAnEmptyInstance) {
    // Removed before the first call, so there is no earlier id to report and the text ends after
    // "instance=".
    api_->Store().Remove(kId);
    Driver driver = MakeDriver(0, false);
    EXPECT_EQ(driver.SetEnabled(true), 1168);
    EXPECT_EQ(events_->Entries(),
              (std::vector<Entry>{{EventType::Warning, "Virtual Display Enable result=1168 instance="}}));
}

TEST_F(DriverTest, SetupApiCodesComeBackWhole) {
    SimulationKnobs knobs;
    knobs.devices[kId].failPropertyChange = kErrorInvalidClassInstaller;
    api_->SetKnobs(knobs);
    Driver driver = MakeDriver(0, false);
    // 3758096909 does not fit a signed 32-bit int and comes back as -536870387. The cast restores
    // it, and the log entry must show the unsigned form.
    EXPECT_EQ(static_cast<std::uint32_t>(driver.SetEnabled(false)), kErrorInvalidClassInstaller);
    EXPECT_EQ(events_->Entries(),
              (std::vector<Entry>{
                  {EventType::Warning, "Virtual Display Disable result=3758096909 instance=ROOT\\DISPLAY\\0000"}}));
}

TEST_F(DriverTest, PrepareModeAfterAChangedFileSwitchesTheDeviceOff) {
    Driver driver = MakeDriver(0, true);
    EXPECT_EQ(driver.PrepareMode({1920, 1080, 60}), 0);
    EXPECT_EQ(asked_, (std::vector<DisplayControl::DisplayMode>{{1920, 1080, 60}}));
    // The order matters: the settings entry, with the result of Apply, comes before the entry for
    // the switch-off.
    EXPECT_EQ(events_->Entries(),
              (std::vector<Entry>{
                  {EventType::Information,
                   "Virtual Display prepare mode=1920x1080 refreshRate=60 settingsChanged=YES result=0"},
                  {EventType::Information, "Virtual Display Disable result=0 instance=ROOT\\DISPLAY\\0000"},
              }));
    EXPECT_EQ(api_->Device(kId).problem, kCmProbDisabled);
}

TEST_F(DriverTest, PrepareModeReturnsTheSwitchOffResult) {
    api_->Store().Remove(kId);
    Driver driver = MakeDriver(0, true);
    // Apply itself succeeded with 0, so this 1168 can only come from turning the device off.
    EXPECT_EQ(driver.PrepareMode({2560, 1440, 60}), 1168);
    ASSERT_EQ(events_->Entries().size(), 2u);
    EXPECT_EQ(events_->Entries()[1], (Entry{EventType::Warning, "Virtual Display Disable result=1168 instance="}));
}

TEST_F(DriverTest, PrepareModeWithAnUnchangedFileOrAnErrorLeavesTheDeviceAlone) {
    for (const auto& [applyResult, text] : std::vector<std::pair<int, std::string>>{
             {0, "Virtual Display prepare mode=2560x1440 refreshRate=60 settingsChanged=NO result=0"},
             {1610, "Virtual Display prepare mode=2560x1440 refreshRate=60 settingsChanged=NO result=1610"}}) {
        // A fresh sink for each pass, set before MakeDriver copies it; otherwise the second pass
        // would also find the first one's entry.
        events_ = std::make_shared<TestSupport::RecordingEventSink>();
        Driver driver = MakeDriver(applyResult, false);
        EXPECT_EQ(driver.PrepareMode({2560, 1440, 60}), applyResult);
        EXPECT_EQ(events_->Entries(),
                  (std::vector<Entry>{{applyResult == 0 ? EventType::Information : EventType::Warning, text}}));
    }
    // The API is shared by both passes, so this covers the unchanged file and the failed one
    // together.
    EXPECT_EQ(api_->CountCalls("CallClassInstaller"), 0u);
    EXPECT_EQ(api_->Device(kId).status, kDnStarted);
}

// Has no expectations of its own: it passes when both reports return normally.
TEST(JournalEventSink, WritingWithoutAJournalIsHarmless) {
    Platform::EventLog::JournalEventSink sink("PondrellScreenDisplay");
    sink.Report(EventType::Warning, "Virtual Display Enable result=21 instance=");
    sink.Report(EventType::Information, "Virtual Display Disable result=0 instance=");
}

}  // namespace
