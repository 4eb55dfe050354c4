// The virtual display with the driver's session half on an Xorg dummy server (sixteen
// connector outputs, DUMMY0 on) and the simulated device registry, without the test-only
// fake driver: a spare output, or with every CRTC busy a monitor area; Detach undoes only
// what Attach changed, and a start undoes what a program that died during an Extend left.
#include "VirtualDisplayDriverFixture.h"

namespace {

using namespace VirtualDisplayDriverTesting;

TEST_F(VirtualDisplayDriverTest, ASpareOutputCarriesTheDriversMonitorAndTheSettingsModesAndDetachGivesTheLayoutBack) {
    const std::string before = LayoutText(Layout());
    // 2560x1440 has no rate of its own: the file's global 60 Hz covers it.
    MakeDisplay("<resolution><width>2560</width><height>1440</height></resolution>");
    ASSERT_TRUE(display_->Attach(1920, 1080, 1)) << display_->LastError();
    EXPECT_EQ(display_->DeviceName(), L"DUMMY1");
    EXPECT_EQ(log_.Count(kDriver + "started instance=" + instanceId_ + " way=output output=DUMMY1 "
                                   "modes=2560x1440,1920x1080"),
              1U);
    const xcb_randr_output_t dummy1 = Output("DUMMY1");
    const auto monitor = TestSupport::OutputStringProperty(*x_, dummy1, "PONDRELL_MONITOR");
    ASSERT_TRUE(monitor.has_value());
    EXPECT_NE(monitor->find("DISPLAY#ZEL1337#"), std::string::npos);
    EXPECT_EQ(TestSupport::OutputStringProperty(*x_, dummy1, "PONDRELL_ADAPTER"), "Virtual Display Driver");
    const ScreenLayout attached = Layout();
    std::vector<std::string> offered;
    for (const auto& mode : attached.FindOutput("DUMMY1")->modes) {
        offered.push_back(std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" +
                          std::to_string(mode.frequency));
    }
    EXPECT_EQ(offered, (std::vector<std::string>{"2560x1440@60", "1920x1080@60"}));
    EXPECT_EQ(TestSupport::Placement(attached, dummy1), "+1920+0 1920x1080");
    EXPECT_EQ(attached.width, 3840U);
    {
        const TestSupport::ColourWindow window(*x_, 2000, 100, 64, 0x3366CC);
        EXPECT_EQ(TestSupport::RootPixel(*x_, 2010, 110), 0x3366CCU);
    }

    display_->Detach();
    EXPECT_EQ(LayoutText(Layout()), before);
    // The disabled device takes the driver's modes and marks away; the driver's thread removes the
    // modes first and the marks after them.
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return TestSupport::OutputModes(*x_, dummy1).empty(); }, 20s));
    EXPECT_TRUE(TestSupport::WaitUntil(
        [&] { return !TestSupport::OutputStringProperty(*x_, dummy1, "PONDRELL_ADAPTER").has_value(); }, 20s));
    EXPECT_TRUE(log_.WaitFor(kDriver + "stopped instance=" + instanceId_));
}

TEST_F(VirtualDisplayDriverTest, WithEveryCrtcBusyAMonitorAreaBesideThePrimaryIsTheDisplay) {
    ASSERT_TRUE(TestSupport::MakeEveryCrtcBusy(*x_));
    const std::string before = LayoutText(Layout());
    MakeDisplay();
    ASSERT_TRUE(display_->Attach(1920, 1080, 2)) << display_->LastError();
    EXPECT_EQ(display_->DeviceName(), L"DISPLAY#ZEL1337#1&0&UID256");
    EXPECT_EQ(log_.Count(kDriver + "started instance=" + instanceId_ +
                         " way=monitor monitor=DISPLAY#ZEL1337#1&0&UID256 modes=1920x1080"),
              1U);
    const ScreenLayout attached = Layout();
    const auto* area = attached.FindMonitor("DISPLAY#ZEL1337#1&0&UID256");
    ASSERT_NE(area, nullptr);
    // Left of the primary: X has no negative coordinates, so the primary and every output at
    // or right of its left edge (those below it) moved right, as they lay.
    EXPECT_EQ(area->x, 0);
    EXPECT_EQ(area->width, 1920U);
    EXPECT_EQ(TestSupport::Placement(attached, Output("DUMMY0")), "+1920+0 1920x1080");
    EXPECT_EQ(TestSupport::Placement(attached, Output("DUMMY1")), "+1920+1080 320x200");
    EXPECT_EQ(TestSupport::Placement(attached, Output("DUMMY6")), "+3520+1080 320x200");
    EXPECT_EQ(attached.width, 3840U);
    EXPECT_EQ(attached.height, 1680U);

    display_->Detach();
    EXPECT_EQ(LayoutText(Layout()), before);
    EXPECT_TRUE(log_.WaitFor(kDriver + "stopped instance=" + instanceId_));
}

TEST_F(VirtualDisplayDriverTest, TheUsersChangesDuringTheShareStayAfterDetach) {
    const xcb_randr_output_t dummy0 = Output("DUMMY0");
    const auto smaller = TestSupport::CreateMode(*x_, TestSupport::Exact60HzMode(1280, 720), "user 1280x720");
    ASSERT_TRUE(smaller.has_value());
    ASSERT_TRUE(TestSupport::AddOutputMode(*x_, dummy0, *smaller));
    MakeDisplay();
    ASSERT_TRUE(display_->Attach(1920, 1080, 1)) << display_->LastError();
    // The user switches the primary display to another mode during the share.
    const xcb_randr_crtc_t crtc = TestSupport::OutputCrtc(*x_, dummy0);
    ASSERT_TRUE(TestSupport::SetCrtc(*x_, crtc, *smaller, dummy0, 0, 0));

    display_->Detach();
    const ScreenLayout after = Layout();
    EXPECT_EQ(TestSupport::Placement(after, dummy0), "+0+0 1280x720");
    EXPECT_EQ(TestSupport::Placement(after, Output("DUMMY1")), "off");
    // The outputs filled the screen before, so it fits them again.
    EXPECT_EQ(after.width, 1280U);
    EXPECT_EQ(after.height, 720U);
}

TEST_F(VirtualDisplayDriverTest, TheSettingsFileIsTakenUpAtTheNextEnableAndADisableTakesTheDisplayAway) {
    TestSupport::WriteReadableFile(vdd_ / "vdd_settings.xml",
                                   "<vdd_settings><resolutions><resolution><width>1280</width><height>720</height>"
                                   "<refresh_rate>60</refresh_rate></resolution><resolution><width>1600</width>"
                                   "<height>900</height><refresh_rate>144</refresh_rate></resolution>"
                                   "</resolutions></vdd_settings>");
    ASSERT_EQ(TestSupport::SwitchDevice(api_, instanceId_, StateChange::Enable), 0U);
    ASSERT_TRUE(log_.WaitFor(kDriver + "started instance=" + instanceId_ + " way=output output=DUMMY1 modes=1280x720"));
    // A change while enabled waits for the next enable.
    TestSupport::WriteReadableFile(vdd_ / "vdd_settings.xml",
                                   "<vdd_settings><resolutions><resolution><width>1600</width><height>900</height>"
                                   "<refresh_rate>60</refresh_rate></resolution></resolutions></vdd_settings>");
    // A file beside the device records wakes the driver at once; the second look surely
    // began after the change.
    const int looks = looks_;
    TestSupport::WriteReadableFile(devices_ / ".wake", "");
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return looks_ >= looks + 2; }, 20s));
    EXPECT_EQ(TestSupport::OutputModes(*x_, Output("DUMMY1")).size(), 1U);
    ASSERT_EQ(TestSupport::SwitchDevice(api_, instanceId_, StateChange::Disable), 0U);
    ASSERT_EQ(TestSupport::SwitchDevice(api_, instanceId_, StateChange::Enable), 0U);
    ASSERT_TRUE(log_.WaitFor(kDriver + "started instance=" + instanceId_ + " way=output output=DUMMY1 modes=1600x900"));

    // The helper's rundown disables the device under a shown display: it goes off. The display
    // enables the device itself, from disabled as the helper leaves it: enabling a started device
    // again restarts the driver, whose modes would be gone for a moment under the attach.
    const std::size_t stops = log_.Count(kDriver + "stopped instance=" + instanceId_);
    ASSERT_EQ(TestSupport::SwitchDevice(api_, instanceId_, StateChange::Disable), 0U);
    ASSERT_TRUE(log_.WaitFor(kDriver + "stopped instance=" + instanceId_, stops + 1));
    MakeDisplay();
    ASSERT_TRUE(display_->Attach(1600, 900, 1)) << display_->LastError();
    ASSERT_EQ(TestSupport::SwitchDevice(api_, instanceId_, StateChange::Disable), 0U);
    EXPECT_TRUE(TestSupport::WaitUntil(
        [&] { return TestSupport::Placement(Layout(), Output("DUMMY1")) == "off"; }, 20s));
}

// What a program that died during an Extend leaves, made here with the driver's and the
// placement's own code: the driver's modes and marks, the display on the screen and the record
// of the change. The next start takes it all away and says so.
TEST_F(VirtualDisplayDriverTest, AStartUndoesWhatAProgramThatDiedDuringAnExtendLeft) {
    struct Case {
        const char* name;
        bool everyCrtcBusy;
        ShareScreen::DisplayPoint position;
        std::string source;
        std::string found;
    };
    const Case cases[] = {
        {"right", false, {1920, 0}, "DUMMY1", "output=DUMMY1"},
        {"left", false, {-1280, 0}, "DUMMY1", "output=DUMMY1"},
        {"monitor area left", true, {-1280, 0}, "DISPLAY#ZEL1337#1&0&UID256", "monitor=DISPLAY#ZEL1337#1&0&UID256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.everyCrtcBusy) {
            ASSERT_TRUE(TestSupport::MakeEveryCrtcBusy(*x_));
        }
        const std::string before = LayoutText(Layout());
        {
            Platform::VirtualDriver::DriverScreen driver(server_->Display());
            if (const auto spare = driver.FindSpareOutput()) {
                ASSERT_EQ(driver.OfferOnOutput(*spare, {{1280, 720}}), "1280x720");
            } else {
                ASSERT_EQ(driver.OfferOnRoot({{1280, 720}}), "1280x720");
            }
        }
        std::wstring name;
        ShareScreen::AttachChanges changes;
        ASSERT_EQ(ShareScreen::ActivateVirtualOutput(
                      *topology_, name, 1280, 720, c.position, true, &changes,
                      [&](const std::string& shown, const ShareScreen::AttachChanges& planned) {
                          ASSERT_EQ(topology_->WriteRecord(ShareScreen::FormatExtendRecord({shown, planned})), 0U);
                      }),
                  0U);
        ASSERT_EQ(Platform::Text::WideToUtf8(name), c.source);
        ASSERT_EQ(Layout().width, 3200U);

        log_.Clear();
        ShareScreen::PutBackDisplayLeftovers(server_->Display(), ShareScreen::LeftoverOwner::EarlierRun);
        EXPECT_EQ(LayoutText(Layout()), before);
        for (const auto& mode : TestSupport::OutputModes(*x_, Output("DUMMY1"))) {
            EXPECT_NE(mode.name.rfind("VDD ", 0), 0U) << mode.name;
        }
        EXPECT_FALSE(TestSupport::OutputStringProperty(*x_, Output("DUMMY1"), "PONDRELL_ADAPTER").has_value());
        EXPECT_TRUE(Layout().rootOffer.adapter.empty());
        std::string record;
        EXPECT_EQ(topology_->ReadRecord(record), 0U);
        EXPECT_EQ(record, "");
        EXPECT_EQ(log_.Count("[Pondrell Screen][VirtualDisplay] restored the screen left by an earlier run: source=" +
                             c.source + " result=0 record=0 screen=" + std::to_string(Layout().width) + "x" +
                             std::to_string(Layout().height)),
                  1U);
        EXPECT_EQ(log_.Count(kDriver + "took down what an earlier run offered: " + c.found), 1U);

        // Nothing is left for the next start.
        log_.Clear();
        ShareScreen::PutBackDisplayLeftovers(server_->Display(), ShareScreen::LeftoverOwner::EarlierRun);
        EXPECT_TRUE(log_.Lines().empty());
    }
}

// A record on the screen naming the user's own output, with or without the driver's mark set
// on that output too (any client of the display can write both): a start's clean-up leaves the
// output on, as the primary output or the last one on.
TEST_F(VirtualDisplayDriverTest, ARecordAndAMarkNamingTheUsersOutputLeaveItOn) {
    struct Case {
        const char* name;
        bool forgedMark;
        bool primaryFlag;
        std::string why;
        std::string found;
    };
    const Case cases[] = {
        {"record only", false, true, "it does not carry the driver's mark", ""},
        {"record and mark, primary", true, true, "it is the primary output", "output=DUMMY0(left on: primary)"},
        {"record and mark, unflagged", true, false, "it is the last output on",
         "output=DUMMY0(left on: last output on)"},
    };
    const xcb_randr_output_t dummy0 = Output("DUMMY0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(topology_->SetPrimaryOutput(c.primaryFlag ? dummy0 : Platform::Display::kNone), 0U);
        const std::string before = LayoutText(Layout());
        ShareScreen::AttachChanges changes;
        changes.outputOn = true;
        ASSERT_EQ(topology_->WriteRecord(ShareScreen::FormatExtendRecord({"DUMMY0", changes})), 0U);
        if (c.forgedMark) {
            ASSERT_TRUE(TestSupport::SetOutputStringProperty(*x_, dummy0, "PONDRELL_ADAPTER", "Virtual Display Driver"));
        }
        log_.Clear();
        ShareScreen::PutBackDisplayLeftovers(server_->Display(), ShareScreen::LeftoverOwner::EarlierRun);
        EXPECT_EQ(LayoutText(Layout()), before);
        EXPECT_EQ(TestSupport::Placement(Layout(), dummy0), "+0+0 1920x1080");
        EXPECT_EQ(log_.Count("[Pondrell Screen][VirtualDisplay] left output DUMMY0 on: " + c.why), 1U);
        EXPECT_EQ(log_.Count(kDriver + "took down what an earlier run offered: " + c.found), c.found.empty() ? 0U : 1U);
        std::string record;
        EXPECT_EQ(topology_->ReadRecord(record), 0U);
        EXPECT_EQ(record, "");
        EXPECT_FALSE(TestSupport::OutputStringProperty(*x_, dummy0, "PONDRELL_ADAPTER").has_value());
    }
}

}  // namespace
