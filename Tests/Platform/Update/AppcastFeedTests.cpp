/*
 * Checks how versions are parsed and compared, how a feed is read into items, and how one item is
 * chosen as the update. Two helpers build the XML: Item makes one release entry and Feed wraps
 * entries in an RSS document. The selection test runs its feed through the real parser first, so
 * it depends on both steps.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Update/AppcastFeed.h"
#include "Platform/Update/Version.h"

namespace {

using namespace Platform::Update;

TEST(Version, ParsesDottedDecimalsAndComparesNumerically) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Parts compare as numbers, so 1.10 is above 1.9 although it sorts below it as text. Missing
    // parts count as 0, which makes 1.2 equal 1.2.0, and leading zeros do not matter.
    for (const Case& c : {Case{"1.10", "1.9", 1}, Case{"1.2", "1.2.0", 0}, Case{"2", "10", -1},
                          Case{"0.0.1", "0", 1}, Case{"1.2.3.4", "1.2.3.5", -1}, Case{"007", "7", 0}}) {
        const auto a = ParseVersion(c.a);
        const auto b = ParseVersion(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(CompareVersions(*a, *b), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, and the exact comparison holds the result to
        // -1, 0 or 1.
        EXPECT_EQ(CompareVersions(*b, *a), -c.order) << c.b << " vs " << c.a;
    }
    for (const char* bad : {"", ".", "1.", ".1", "1..2", "1.2a", "v1.2", "1,2", " 1", "-1", "1000000000", "unknown"}) {
        EXPECT_FALSE(ParseVersion(bad)) << '"' << bad << '"';
    }
}

// The length is a string and not a number so that a test can leave it empty.
std::string Item(const std::string& version, const std::string& os, const std::string& url = "https://h/f.tgz",
                 const std::string& length = "10") {
    return "<item><title>x</title><pu:version>" + version + "</pu:version><pu:os>" + os +
           "</pu:os><enclosure url=\"" + url + "\" length=\"" + length +
           "\" type=\"application/octet-stream\" pu:edSignature=\"c2ln\"/></item>";
}

std::string Feed(const std::string& items) {
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:pu=\"urn:pondrell:update\"><channel><title>t</title>" +
           items + "</channel></rss>";
}

TEST(AppcastFeed, ReadsEveryItemsFacts) {
    const auto items = ParseAppcast(Feed(Item("1.5.0", "linux", "https://h/a.tgz", "123") + Item(" 2 ", "windows")));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].versionText, "1.5.0");
    EXPECT_EQ((*items)[0].os, "linux");
    EXPECT_EQ((*items)[0].url, "https://h/a.tgz");
    EXPECT_EQ((*items)[0].length, 123u);
    EXPECT_EQ((*items)[0].signature, "c2ln");
    // The feed holds " 2 ", so the spaces around a version are trimmed.
    EXPECT_EQ((*items)[1].versionText, "2");
    EXPECT_EQ((*items)[1].os, "windows");
}

TEST(AppcastFeed, RefusesWhatIsNotAPlainRssDocument) {
    const std::string doctype =
        "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY x \"y\">]><rss version=\"2.0\"><channel/></rss>";
    // In order: empty text, unclosed tags, a document type, a wrong root, an old RSS version, no
    // channel, and an element after the root.
    for (const std::string& text :
         {std::string(), std::string("<rss version=\"2.0\"><channel>"), doctype, std::string("<feed/>"),
          std::string("<rss version=\"0.91\"><channel/></rss>"), std::string("<rss version=\"2.0\"/>"),
          Feed(Item("1", "linux")) + "<extra/>"}) {
        EXPECT_FALSE(ParseAppcast(text)) << text;
    }
    // A feed without items is valid, so "no releases" stays distinct from "unreadable".
    EXPECT_TRUE(ParseAppcast(Feed("")));
}

TEST(AppcastFeed, SelectsTheNewestLinuxReleaseAboveTheRunningOne) {
    // Five of these eight items must not be chosen: 9.0 is for another system, "bad" is no
    // version, 3.0 uses plain http, 4.0 has an empty length and 5.0 names no system. That leaves
    // 1.4, 1.10 and 1.9.
    const std::vector<AppcastItem> items = *ParseAppcast(
        Feed(Item("1.4", "linux") + Item("9.0", "windows") + Item("1.10", "Linux") + Item("1.9", "linux") +
             Item("bad", "linux") + Item("3.0", "linux", "http://h/plain.tgz") + Item("4.0", "linux", "https://h/x", "") +
             Item("5.0", "")));
    struct Case {
        const char* running;
        const char* skipped;
        std::optional<std::string> chosen;
    };
    // Skipping goes by value and not by text: with 1.10.0 skipped, 1.10 is passed over and 1.9 is
    // chosen. A running version that cannot be parsed gets no update.
    for (const Case& c : {Case{"1.2", "", "1.10"}, Case{"1.10", "", std::nullopt}, Case{"1.10.0", "", std::nullopt},
                          Case{"2.0", "", std::nullopt}, Case{"1.9.5", "", "1.10"}, Case{"1.2", "1.10", "1.9"},
                          Case{"1.2", "1.10.0", "1.9"}, Case{"unknown", "", std::nullopt},
                          Case{"", "", std::nullopt}}) {
        const auto chosen = SelectUpdate(items, c.running, c.skipped);
        EXPECT_EQ(chosen ? std::optional(chosen->versionText) : std::nullopt, c.chosen)
            << "running " << c.running << " skipped " << c.skipped;
    }
}

}  // namespace
