/*
 * Checks the texts that tell discovered devices apart in a list, where names come from the network
 * and may repeat or imitate one another. Short descriptions are turned into device records, passed
 * to DeviceEntryNames, and the result compared by position. Fixed sets pin down the exact texts; a
 * generated set and a large uniform one check that no two are equal, by counting what is left in a
 * std::set.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "App/Tray/DeviceEntryNames.h"

namespace Screen {
namespace {

struct Named {
    std::string name;
    std::string address;
    std::uint16_t port = 15040;
};

// Keeps the order of the input, which the tests need because they match texts to devices by index.
std::vector<Network::DiscoveredDevice> Devices(const std::vector<Named>& named) {
    std::vector<Network::DiscoveredDevice> devices;
    for (const Named& entry : named) {
        Network::DiscoveredDevice device;
        // Taken before the push, so the ids run id-0, id-1 and so on. They stay distinct even
        // where name, address and port are all the same.
        device.id = "id-" + std::to_string(devices.size());
        device.name = entry.name;
        device.selectedEndpoint.address = entry.address;
        device.selectedEndpoint.port = entry.port;
        devices.push_back(device);
    }
    return devices;
}

// Sets of names, each device's text, and no two texts alike. Any name can be advertised, also
// one that reads as another device's decorated name.
TEST(DeviceEntryNamesTest, NameSets) {
    // `texts` follows the order of `devices`. The rows show the steps: a name of its own stays
    // plain, a shared one gets its address, a shared address brings in the port, and a number from
    // (2) on settles the rest. A device whose plain name equals another's decorated text gets its
    // own address added, wherever it is listed. The row with an empty `what` is the row before it
    // in another order.
    const struct {
        const char* what;
        std::vector<Named> devices;
        std::vector<std::string> texts;
    } cases[] = {
        {"distinct names stay plain",
         {{"Desk", "fd42::11"}, {"Kitchen", "fd42::11"}},
         {"Desk", "Kitchen"}},
        {"one name on two addresses",
         {{"Meeting Room TV", "fd42::11"}, {"Meeting Room TV", "fd42::12"}},
         {"Meeting Room TV (fd42::11)", "Meeting Room TV (fd42::12)"}},
        {"a third device named as the first one's decorated name, listed first or last",
         {{"Meeting Room TV (fd42::11)", "fd42::13"},
          {"Meeting Room TV", "fd42::11"},
          {"Meeting Room TV", "fd42::12"}},
         {"Meeting Room TV (fd42::11) (fd42::13)", "Meeting Room TV (fd42::11)", "Meeting Room TV (fd42::12)"}},
        {"",
         {{"Meeting Room TV", "fd42::11"},
          {"Meeting Room TV", "fd42::12"},
          {"Meeting Room TV (fd42::11)", "fd42::13"}},
         {"Meeting Room TV (fd42::11)", "Meeting Room TV (fd42::12)", "Meeting Room TV (fd42::11) (fd42::13)"}},
        {"named as a decorated name with its port",
         {{"TV", "fd42::13", 15040}, {"TV", "fd42::13", 15041}, {"TV ([fd42::13]:15040)", "fd42::14"}},
         {"TV ([fd42::13]:15040)", "TV ([fd42::13]:15041)", "TV ([fd42::13]:15040) (fd42::14)"}},
        {"named as a decorated name of its own address",
         {{"TV", "fd42::11"}, {"TV", "fd42::12"}, {"TV (fd42::11)", "fd42::11"}},
         {"TV (fd42::11)", "TV (fd42::12)", "TV (fd42::11) (fd42::11)"}},
        {"a chain of such names",
         {{"TV", "fd42::11"},
          {"TV", "fd42::12"},
          {"TV (fd42::11)", "fd42::13"},
          {"TV (fd42::11) (fd42::13)", "fd42::14"}},
         {"TV (fd42::11)", "TV (fd42::12)", "TV (fd42::11) (fd42::13)", "TV (fd42::11) (fd42::13) (fd42::14)"}},
        {"one name at one address and port",
         {{"TV", "fd42::11"}, {"TV", "fd42::11"}, {"TV", "fd42::11"}},
         {"TV ([fd42::11]:15040)", "TV ([fd42::11]:15040) (2)", "TV ([fd42::11]:15040) (3)"}},
        {"and one named as the numbered text",
         {{"TV ([fd42::11]:15040) (2)", "fd42::11"}, {"TV", "fd42::11"}, {"TV", "fd42::11"}},
         {"TV ([fd42::11]:15040) (2) (fd42::11)", "TV ([fd42::11]:15040)", "TV ([fd42::11]:15040) (2)"}},
        {"names alike once shown: a control character, '&' doubled",
         {{"A&B\x01", "fd42::11"}, {"A&B ", "fd42::12"}, {"A&B (fd42::11)", "fd42::13"}},
         {"A&&B  (fd42::11)", "A&&B  (fd42::12)", "A&&B (fd42::11)"}},
        {"scopes are not shown",
         {{"TV", "fe80::1%2"}, {"TV", "fe80::1%3"}},
         {"TV ([fe80::1]:15040)", "TV ([fe80::1]:15040) (2)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> texts = DeviceEntryNames(Devices(c.devices));
        EXPECT_EQ(texts, c.texts);
        // A set drops duplicates, so equal sizes mean that all texts differ. This holds each row
        // to that rule apart from its expected texts.
        EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size());
    }
}

// Many devices advertising each other's decorated names: every text differs.
TEST(DeviceEntryNamesTest, TextsDifferHoweverTheNamesAreChosen) {
    std::vector<Named> named;
    std::string name = "TV";
    // The name grows after each round, so the next one advertises something that reads like a
    // decorated text. Round 0 uses "TV" at fd42::10, round 1 "TV (fd42::10)" at fd42::11, round 2
    // "TV (fd42::10) ([fd42::11]:15040)" at fd42::12. Forty rounds give 80 devices.
    for (int i = 0; i < 40; ++i) {
        const std::string address = "fd42::" + std::to_string(10 + i % 4);
        named.push_back({name, address, static_cast<std::uint16_t>(15040 + i % 2)});
        // The same device again on purpose: with name, address and port alike, only a number can
        // separate the pair.
        named.push_back({name, address, static_cast<std::uint16_t>(15040 + i % 2)});
        if (i % 3 == 0) name += " (" + address + ")";
        if (i % 3 == 1) name += " ([" + address + "]:15040)";
        if (i % 3 == 2) name += " (2)";
    }
    const std::vector<std::string> texts = DeviceEntryNames(Devices(named));
    ASSERT_EQ(texts.size(), named.size());
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size());
}

// A thousand devices of one name at one address and port, as a host on the LAN can advertise.
TEST(DeviceEntryNamesTest, AThousandDevicesAlikeAreNumbered) {
    // The copies also share the default port 15040. The first text carries no number and counts as
    // one, so index 999 ends in (1000).
    const std::vector<std::string> texts = DeviceEntryNames(Devices(std::vector<Named>(1000, {"TV", "fd42::11"})));
    ASSERT_EQ(texts.size(), 1000u);
    EXPECT_EQ(texts[0], "TV ([fd42::11]:15040)");
    EXPECT_EQ(texts[999], "TV ([fd42::11]:15040) (1000)");
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size());
}

}  // namespace
}  // namespace Screen
