// Tests of the tray icon's pictures and the tray menu's entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TrayFakes.h"
#include "App/Tray/TrayIcon.h"
#include "App/Tray/TrayMenu.h"

namespace {

using namespace Screen;
using namespace TrayTest;

// Pixels are stored row by row: row 8, column 16 of a 32-pixel icon is element 8 * 32 + 16 = 272.
// There is no range check.
std::uint32_t PixelAt(const TrayIconImage& image, int row, int column) {
    return image.pixels[static_cast<std::size_t>(row * image.size + column)];
}

// Exact values are compared so that a change in how partly covered pixels are blended is noticed.
// The corner must be 0, as nothing is drawn there.
TEST(TrayIconTest, ReferencePixels) {
    const TrayIconImage green = CreateStateIcon(kConnected, 32);
    ASSERT_EQ(green.size, 32);
    ASSERT_EQ(green.pixels.size(), 32u * 32u);
    EXPECT_EQ(PixelAt(green, 8, 16), 0x91137036u);  // 12 of 16 samples on the bar
    EXPECT_EQ(PixelAt(green, 0, 0), 0u);
    const TrayIconImage white = CreateStateIcon(kDevicesAvailable, 32);
    EXPECT_EQ(PixelAt(white, 13, 2), 0xFAF3F5F7u);  // every sample in the outline
}

TEST(TrayIconTest, SizeFloorAndUnknownStates) {
    // Sizes below 16 are raised to 16, which gives 16 * 16 = 256 pixels.
    EXPECT_EQ(CreateStateIcon(kNoDevices, 8).size, 16);
    EXPECT_EQ(CreateStateIcon(kNoDevices, 8).pixels.size(), 256u);
    // States outside the known ones, above or below, are drawn and named as no devices. The
    // comparison with the connected picture further down shows that states do differ, without
    // which these equalities would prove little.
    EXPECT_EQ(CreateStateIcon(7, 64).pixels, CreateStateIcon(kNoDevices, 64).pixels);
    EXPECT_EQ(CreateStateIcon(-1, 64).pixels, CreateStateIcon(kNoDevices, 64).pixels);
    EXPECT_NE(CreateStateIcon(kConnected, 64).pixels, CreateStateIcon(kNoDevices, 64).pixels);
    EXPECT_STREQ(TrayIconStateName(7), "no-devices");
}

TEST(TrayIconTest, SegmentDistance) {
    EXPECT_DOUBLE_EQ(SegmentDistance(3, 4, 0, 0, 0.005, 0.005), 5.0);  // too short: its first point
    // The nearest point is (5, 0), inside the segment, so the distance is the height 3. For (13,
    // 4) the nearest point is the end (10, 0), and sides of 3 and 4 give 5.
    EXPECT_DOUBLE_EQ(SegmentDistance(5, 3, 0, 0, 10, 0), 3.0);
    EXPECT_DOUBLE_EQ(SegmentDistance(-3, 4, 0, 0, 10, 0), 5.0);        // clamped to the ends
    EXPECT_DOUBLE_EQ(SegmentDistance(13, 4, 0, 0, 10, 0), 5.0);
}

// The defaults describe a device that can be connected: it is reachable, has an address and a
// port, and its OS type gets a Mirror entry. Tests then spoil one property at a time.
Network::DiscoveredDevice Device(const std::string& id, const std::string& name, int osType = 4,
                                 const std::string& address = "fe80::1", std::uint16_t port = 15040) {
    Network::DiscoveredDevice device;
    device.id = id;
    device.name = name;
    device.serviceName = "service-" + id;
    device.selectedEndpoint.address = address;
    device.selectedEndpoint.port = port;
    device.osType = osType;
    device.reachable = true;
    return device;
}

// "id text" with flags, popups as "text { children }".
std::string Describe(const MenuEntry& entry) {
    if (entry.separator) return "-";
    // An entry without an id, such as a popup's title, shows its text alone. Flags follow in a
    // fixed order, so equal entries always give equal text.
    std::string text = (entry.id != 0 ? std::to_string(entry.id) + " " : std::string()) + entry.text;
    if (entry.grayed) text += " [grayed]";
    if (entry.disabled) text += " [disabled]";
    if (entry.checked) text += " [checked]";
    if (!entry.children.empty()) {
        text += " {";
        // Children go through the same function, so their own ids and flags appear in the text
        // too, each child closed by a semicolon.
        for (const auto& child : entry.children) text += " " + Describe(child) + ";";
        text += " }";
    }
    return text;
}

std::vector<std::string> Describe(const MenuModel& menu) {
    std::vector<std::string> lines;
    for (const auto& entry : menu) lines.push_back(Describe(entry));
    return lines;
}

// The fixed entries below the devices. Stopping a share makes sense only while busy, so its entry
// is grayed in the opposite case to the device entries.
std::vector<std::string> Tail(bool busy, bool video = false, bool priority = false) {
    return {"-",
            std::string("2000 Stop Share Screen") + (busy ? "" : " [grayed]"),
            "2001 Refresh Devices",
            std::string("2005 Show Video Info") + (video ? " [checked]" : ""),
            std::string("2006 Performance Priority") + (priority ? " [checked]" : ""),
            "-",
            "2003 Check for Updates...",
            "2002 About",
            "2004 Quit"};
}

std::vector<std::string> Join(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The cases run at time 100. A device is left out while its unreachableUntil lies ahead, as 150
// does, or when it lacks an address, a port or reachability. A mark of 99 has passed and no longer
// hides its device.
TEST(TrayMenuTest, MenuTable) {
    Network::DiscoveredDevice backedOff = Device("b", "Backed off");
    backedOff.unreachableUntil = 150;
    Network::DiscoveredDevice noAddress = Device("c", "No address");
    noAddress.selectedEndpoint.address.clear();
    Network::DiscoveredDevice noPort = Device("d", "No port");
    noPort.selectedEndpoint.port = 0;
    Network::DiscoveredDevice unreachable = Device("e", "Unreachable");
    unreachable.reachable = false;
    Network::DiscoveredDevice expired = Device("f", "Expired mark");
    expired.unreachableUntil = 99;

    // The input's values are, in order, the devices, busy, show video info, performance priority
    // and the current time.
    struct Case {
        const char* name;
        TrayMenuInput input;
        std::vector<std::string> lines;
    };
    // Devices are sorted by the bytes of their advertised name, so capitals come before small
    // letters, and the nameless one comes first although it is shown as "service-3". Each id is a
    // base plus the sorted position: 1000 for Mirror, 3000 for right, 4000 for left. Types 0 and 5
    // get no Mirror entry but still use up their position, so 1002 and 1003 are skipped. A name of
    // 70 ampersands is cut to 63, which doubling turns into 126, followed by the ellipsis.
    const std::vector<Case> cases = {
        {"nothing", {{}, false, true, false, 100},
         Join({"Pondrell Screen [disabled]", "-", "No devices found [disabled]"}, Tail(false, true))},
        {"busy without devices", {{}, true, false, true, 100},
         Join({"Pondrell Screen [disabled]", "-", "No devices found [disabled]"}, Tail(true, false, true))},
        {"only unconnectable devices", {{backedOff, noAddress, noPort, unreachable}, false, false, false, 100},
         Join({"Pondrell Screen [disabled]", "-", "No devices found [disabled]"}, Tail(false))},
        {"a mark in the past", {{expired}, false, false, false, 100},
         Join({"Pondrell Screen [disabled]", "-",
               "Extend Screen to Expired mark { 3000 Place Virtual Display on Right; 4000 Place Virtual Display on Left; }",
               "1000 Mirror Screen to Expired mark"},
              Tail(false))},
        {"busy grays devices",
         {{Device("a", "Desk")}, true, false, false, 100},
         Join({"Pondrell Screen [disabled]", "-",
               "Extend Screen to Desk [grayed] { 3000 Place Virtual Display on Right [grayed]; 4000 Place Virtual "
               "Display on Left [grayed]; }",
               "1000 Mirror Screen to Desk [grayed]"},
              Tail(true))},
        {"byte order, stable, OS types, names",
         {{Device("1", "alpha"), Device("2", "Zed", 0), Device("3", ""), Device("4", "Zed", 5, "fe80::4%3"),
           Device("5", "A&B")},
          false, false, false, 100},
         Join({"Pondrell Screen [disabled]", "-",
               "Extend Screen to service-3 { 3000 Place Virtual Display on Right; 4000 Place Virtual Display on Left; }",
               "1000 Mirror Screen to service-3",
               "Extend Screen to A&&B { 3001 Place Virtual Display on Right; 4001 Place Virtual Display on Left; }",
               "1001 Mirror Screen to A&&B",
               "Extend Screen to Zed (fe80::1) { 3002 Place Virtual Display on Right; 4002 Place Virtual Display on "
               "Left; }",
               "Extend Screen to Zed (fe80::4) { 3003 Place Virtual Display on Right; 4003 Place Virtual Display on "
               "Left; }",
               "Extend Screen to alpha { 3004 Place Virtual Display on Right; 4004 Place Virtual Display on Left; }",
               "1004 Mirror Screen to alpha"},
              Tail(false))},
        // Filtered by code point and cut first, so the cut never splits a doubled '&'.
        {"names as plain text",
         {{Device("1", "TV\u202E\u2028<b>&</b>"), Device("2", std::string(70, '&'))}, false, false, false, 100},
         Join({"Pondrell Screen [disabled]", "-",
               "Extend Screen to " + std::string(126, '&') +
                   "\u2026 { 3000 Place Virtual Display on Right; 4000 Place Virtual Display on Left; }",
               "1000 Mirror Screen to " + std::string(126, '&') + "\u2026",
               "Extend Screen to TV  <b>&&</b> { 3001 Place Virtual Display on Right; 4001 Place Virtual Display on "
               "Left; }",
               "1001 Mirror Screen to TV  <b>&&</b>"},
              Tail(false))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(BuildTrayMenu(c.input).entries), c.lines);
    }

    // The ids map to their devices; no Mirror entry, no Mirror id.
    const TrayMenu menu = BuildTrayMenu(cases[5].input);
    // Five devices with three ids each, less the two missing Mirror entries, give 13. The input is
    // taken by its index in the table, so a case inserted above it would shift it.
    const std::unordered_map<int, std::string> expected = {
        {1000, "3"}, {3000, "3"}, {4000, "3"}, {1001, "5"}, {3001, "5"}, {4001, "5"}, {3002, "2"},
        {4002, "2"}, {3003, "4"}, {4003, "4"}, {1004, "1"}, {3004, "1"}, {4004, "1"}};
    EXPECT_EQ(menu.deviceIds, expected);
}

// Devices that would show one name are told apart by their address, and by the port where
// they share the address; each entry still leads to its own device.
TEST(TrayMenuTest, DevicesShownUnderOneNameGetTheirAddress) {
    // The two "TV" names differ only in a mark that shows as a space.
    const TrayMenuInput input{{Device("a", "Meeting Room TV", 4, "fd42::11"),
                               Device("b", "Meeting Room TV", 4, "fd42::12"), Device("c", "Desk", 4, "fd42::11"),
                               Device("d", "TV\u202E", 4, "fd42::13", 15040),
                               Device("e", "TV\u202D", 4, "fd42::13", 15041)},
                              false, false, false, 100};
    const TrayMenu menu = BuildTrayMenu(input);
    std::vector<std::string> mirrors;
    for (const auto& entry : menu.entries) {
        // Mirror ids lie between 1000 and 1999, so this leaves one line for each device and skips
        // the popups and commands.
        if (entry.id >= 1000 && entry.id < 2000) mirrors.push_back(Describe(entry));
    }
    // Desk shares an address with one of the meeting rooms but keeps its plain name, since only a
    // repeated name needs more. The two TVs share the address as well, so the port is added and
    // the address put in brackets. Device e comes before d because U+202D sorts below U+202E in
    // the advertised name, although both show as a space.
    EXPECT_EQ(mirrors, (std::vector<std::string>{"1000 Mirror Screen to Desk",
                                                 "1001 Mirror Screen to Meeting Room TV (fd42::11)",
                                                 "1002 Mirror Screen to Meeting Room TV (fd42::12)",
                                                 "1003 Mirror Screen to TV  ([fd42::13]:15041)",
                                                 "1004 Mirror Screen to TV  ([fd42::13]:15040)"}));
    // Checks that the clarified entries lead to the right devices, also for the ids of the two
    // placements.
    EXPECT_EQ(menu.deviceIds.at(1001), "a");
    EXPECT_EQ(menu.deviceIds.at(1002), "b");
    EXPECT_EQ(menu.deviceIds.at(3003), "e");
    EXPECT_EQ(menu.deviceIds.at(4004), "d");
}

// The advertised name is preferred, then the service name, then a fixed text, so an entry is never
// blank.
TEST(TrayMenuTest, DisplayNames) {
    Network::DiscoveredDevice device = Device("a", "Name");
    EXPECT_EQ(DeviceDisplayName(device), "Name");
    device.name.clear();
    EXPECT_EQ(DeviceDisplayName(device), "service-a");
    device.serviceName.clear();
    EXPECT_EQ(DeviceDisplayName(device), "Unknown device");
}

// Ids from 1000 leave room for a thousand devices, as 2000 is already Stop Share Screen. The
// device at position 1000 is therefore left out, and 3 * 1000 ids remain.
TEST(TrayMenuTest, ListsAtMostAThousandDevices) {
    TrayMenuInput input;
    input.now = 100;
    for (int i = 0; i < 1001; ++i) {
        char name[8];
        // Four digits with leading zeros make the byte order match the number, so "d0999" is the
        // last one listed. The longest text takes five characters and its terminator, which fits
        // the buffer.
        std::snprintf(name, sizeof(name), "d%04d", i);
        input.devices.push_back(Device(name, name));
    }
    const TrayMenu menu = BuildTrayMenu(input);
    EXPECT_EQ(menu.deviceIds.count(1999), 1u);
    EXPECT_EQ(menu.deviceIds.at(1999), "d0999");
    EXPECT_EQ(menu.deviceIds.count(2000), 0u);
    EXPECT_EQ(menu.deviceIds.size(), 3000u);
}

TEST(TrayAppIconTest, DevicesMakeTheIconWhiteAndFillTheMenu) {
    TrayFixture fixture;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    Network::DiscoveredDevice backedOff = Device("b", "Later");
    // The fixture's steady clock stands at 100, so a mark of 200 still hides this device and the
    // icon stays at no devices.
    backedOff.unreachableUntil = 200;
    tray->OnDevicesChanged({backedOff});
    fixture.log.Clear();
    tray->WindowProc(kRefreshMessage, 0, 0);
    EXPECT_EQ(fixture.log.Calls(), std::vector<std::string>{"icon modify Pondrell Screen: no devices found"});

    // One connectable device is enough to change the icon, even next to one that is backed off.
    tray->OnDevicesChanged({backedOff, Device("a", "Desk")});
    fixture.log.Clear();
    tray->WindowProc(kRefreshMessage, 0, 0);
    tray->WindowProc(kTrayCallbackMessage, 0, kIconLeftButtonUp);
    EXPECT_EQ(fixture.log.Calls(),
              (std::vector<std::string>{"icon modify Pondrell Screen: devices found", "menu popup"}));
    // The title and a separator come first, so index 2 is the first device entry. The assertion
    // guards that access.
    ASSERT_GE(fixture.shell->lastMenu.size(), 3u);
    EXPECT_EQ(fixture.shell->lastMenu[2].text, "Extend Screen to Desk");
    EXPECT_EQ(PixelAt(fixture.shell->lastIcon, 0, 0), 0u);
    // The tray asks for its picture at size 64. Comparing against another size would fail on the
    // number of pixels alone.
    EXPECT_EQ(fixture.shell->lastIcon.pixels, CreateStateIcon(kDevicesAvailable, 64).pixels);

    // An active negotiation makes the menu busy.
    fixture.shareControl->negotiationActive = true;
    // The menu is built again from the current state each time it is shown, so the negotiation
    // counts without any report to the tray.
    tray->ShowTrayMenu();
    EXPECT_TRUE(fixture.shell->lastMenu[2].grayed);
    // Nine fixed entries end the menu and the first of them is a separator, so the Stop entry is
    // eighth from the end. It must no longer be grayed.
    EXPECT_EQ(Describe(fixture.shell->lastMenu[fixture.shell->lastMenu.size() - 8]), "2000 Stop Share Screen");
}

TEST(TrayAppIconTest, StateLineOnlyOnChangeAndAgainAfterAFailedModify) {
    TrayFixture fixture;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    const std::string noDevices = "tray icon update state=no-devices hasConnectableDevices=NO result=YES";
    EXPECT_EQ(fixture.logCapture.Count(noDevices), 1u);
    // The state has not changed since start-up, so the icon may be set again but the line is not
    // logged a second time.
    tray->UpdateTrayIcon();
    EXPECT_EQ(fixture.logCapture.Count(noDevices), 1u);

    // A copy, so it still holds the old picture for the comparison after the failed changes.
    const TrayIconImage grey = fixture.shell->lastIcon;
    fixture.shell->modifyResult = ITrayWindowShell::TrayIconResult::Failed;
    // This only queues a redraw, which the fake shell does not deliver. The two failure lines
    // counted below come from the two explicit updates.
    tray->OnDevicesChanged({Device("a", "Desk")});
    tray->UpdateTrayIcon();
    tray->UpdateTrayIcon();
    // A failed change does not count as shown, so each further try logs its line again until one
    // succeeds.
    EXPECT_EQ(fixture.logCapture.Count("tray icon update state=devices-available hasConnectableDevices=YES result=NO"),
              2u);
    EXPECT_EQ(fixture.shell->lastIcon.pixels, grey.pixels);

    // A picture that could not be made is reported with a line of its own instead of the state
    // line.
    fixture.shell->modifyResult = ITrayWindowShell::TrayIconResult::IconFailed;
    tray->UpdateTrayIcon();
    EXPECT_EQ(fixture.logCapture.Count("tray icon update skipped: icon creation failed"), 1u);

    fixture.shell->modifyResult = ITrayWindowShell::TrayIconResult::Done;
    tray->UpdateTrayIcon();
    // After the first success the state counts as shown, so this second update adds nothing and
    // the count stays at one.
    tray->UpdateTrayIcon();
    EXPECT_EQ(fixture.logCapture.Count("tray icon update state=devices-available hasConnectableDevices=YES result=YES"),
              1u);
}

// An add that fails is not yet a missing tray: the host's answer may still be on its way.
// Only the shell's word that none is there is logged, once, and never after the icon is shown.
TEST(TrayAppIconTest, NoTrayIsLoggedOnceWhenTheShellKnowsNoneAndLeavesTheIconAlone) {
    constexpr char kWaiting[] = "[Pondrell Screen][UI] tray icon waits for a system tray: none is running yet";
    TrayFixture fixture;
    fixture.shell->addResult = ITrayWindowShell::TrayIconResult::Failed;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    // A second add fails like the one at start-up, and neither may leave a line in the log.
    tray->AddTrayIcon();
    EXPECT_EQ(fixture.logCapture.Count("tray icon"), 0u);
    EXPECT_EQ(fixture.logCapture.Count("failed"), 0u);
    tray->WindowProc(kTrayHostAbsentMessage, 0, 0);
    // The message is repeated to show that the line is logged once per tray, not once per message.
    tray->WindowProc(kTrayHostAbsentMessage, 0, 0);
    EXPECT_EQ(fixture.logCapture.Count(kWaiting), 1u);
    fixture.log.Clear();
    // With no icon added, neither a redraw nor quitting may touch it, so no call beginning with
    // "icon" is allowed.
    tray->WindowProc(kRefreshMessage, 0, 0);
    tray->OnCommand(kCommandQuit);
    for (const auto& call : fixture.log.Calls()) {
        EXPECT_EQ(call.rfind("icon", 0), std::string::npos) << call;
    }
}

TEST(TrayAppIconTest, AbsentMessageAfterTheIconIsShownLogsNothing) {
    TrayFixture fixture;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    // The add at start-up succeeded, so a late message about a missing host is out of date and
    // must be ignored.
    tray->WindowProc(kTrayHostAbsentMessage, 0, 0);
    EXPECT_EQ(fixture.logCapture.Count("tray icon waits"), 0u);
}

TEST(TrayAppIconTest, TrayHostThatAppearsLaterGetsTheIconTheStateAndTheMenu) {
    TrayFixture fixture;
    // Start-up runs with a failing add and goes on without an icon. The result is switched to
    // success before the host appears.
    fixture.shell->addResult = ITrayWindowShell::TrayIconResult::Failed;
    auto tray = fixture.Make();
    ASSERT_TRUE(tray->Initialize());
    fixture.shell->addResult = ITrayWindowShell::TrayIconResult::Done;
    fixture.log.Clear();

    // The icon has to exist before it can be given a menu and the current state, hence add, menu,
    // modify.
    EXPECT_EQ(tray->WindowProc(kTaskbarCreatedMessage, 0, 0), 0);
    const std::vector<std::string> expected = {"icon add Pondrell Screen", "menu",
                                               "icon modify Pondrell Screen: no devices found"};
    EXPECT_EQ(fixture.log.Calls(), expected);

    // A host that restarts gets it again, also while the icon exists.
    fixture.log.Clear();
    // A new host knows nothing of the old icon, so the tray must not skip the add on the ground
    // that it has already succeeded once.
    tray->WindowProc(kTaskbarCreatedMessage, 0, 0);
    EXPECT_EQ(fixture.log.Calls(), expected);
    EXPECT_EQ(fixture.logCapture.Count("failed"), 0u);
}

}  // namespace
