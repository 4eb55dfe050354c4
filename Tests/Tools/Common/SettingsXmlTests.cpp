/*
 * Checks the text-to-text editor that adds a display mode to the driver's settings. A case gives
 * an input and expects the same text back, an edited text or a refusal. An edited text is fed in
 * again to show that a second pass finds the mode listed. Outputs are compared byte for byte, so
 * the blanks and line breaks around an edit count too.
 */
#include <gtest/gtest.h>

#include <string>

#include "Common/SettingsXml.h"
#include "Support/CaseName.h"

namespace {

// An edited text starts with this line and ends in a newline. The cases leave both out of their
// expected output and the test adds them.
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// A marker compared by its text, so no case may use it as a real expected output.
constexpr char kSame[] = "(input unchanged)";

struct XmlCase {
    std::string name;
    std::string input;
    int result;
    std::string output;  // kSame: the input's bytes, changed false
};

class AddModeToSettingsXml : public testing::TestWithParam<XmlCase> {};

TEST_P(AddModeToSettingsXml, ListsTheModeOnceAndLeavesListedFilesAlone) {
    const XmlCase& c = GetParam();
    // Preset so that an unwritten output shows up: even when the mode is already listed, the input
    // must be given back. changed starts as true so that a refusal has to clear it.
    std::string output = "stale";
    bool changed = true;
    const int result = VddSettings::AddModeToSettingsXml(c.input, {1920, 1080, 60}, output, changed);
    ASSERT_EQ(result, c.result);
    // What a refusal leaves in the output is not checked.
    if (result != 0) {
        EXPECT_FALSE(changed);
        return;
    }
    if (c.output == kSame) {
        EXPECT_FALSE(changed);
        EXPECT_EQ(output, c.input);
    } else {
        EXPECT_TRUE(changed);
        EXPECT_EQ(output, kDeclaration + c.output + "\n");
        // The edited file lists the mode: a second pass changes nothing.
        std::string again;
        ASSERT_EQ(VddSettings::AddModeToSettingsXml(output, {1920, 1080, 60}, again, changed), 0);
        EXPECT_FALSE(changed);
        EXPECT_EQ(again, output);
    }
}

// The resolution element is left open, so each case can add its own rates and the closing tag.
const std::string kResolution1920 = "<resolution><width>1920</width><height>1080</height>";

// A mode counts as listed when its size is there and 60 stands in that resolution or among the
// global rates: 30 followed by 60 is enough. A global 60 without the size is not, as
// NoResolutionsGetsOneUnderTheRoot shows. 1080x1920 does not match 1920x1080, so a new resolution
// is added after it. A DOCTYPE is refused even with the mode listed. In the last case the tags add
// 14 and 15 bytes to 1048576, which makes 1048605 bytes and gives 223.
INSTANTIATE_TEST_SUITE_P(
    Inputs, AddModeToSettingsXml,
    testing::Values(
        XmlCase{"ListedWithItsRate",
                "<vdd_settings><resolutions>" + kResolution1920 +
                    "<refresh_rate>60</refresh_rate></resolution></resolutions></vdd_settings>",
                0, kSame},
        XmlCase{"ListedThroughTheGlobalRate",
                "<?xml version=\"1.0\"?>\n<vdd_settings>\n  <resolutions>\n    " + kResolution1920 +
                    "<refresh_rate>144</refresh_rate></resolution>\n  </resolutions>\n"
                    "  <global><g_refresh_rate>30</g_refresh_rate><g_refresh_rate>60</g_refresh_rate></global>\n"
                    "</vdd_settings>\n",
                0, kSame},
        XmlCase{"SpacesAroundTheNumbersStillMatch",
                "<vdd_settings><resolutions><resolution><width> 1920 </width><height>\n1080\n</height>"
                "<refresh_rate> 60</refresh_rate></resolution></resolutions></vdd_settings>",
                0, kSame},
        XmlCase{"OnlyAnotherRateGetsSixtyAppended",
                "<vdd_settings>\n  <resolutions>\n    " + kResolution1920 +
                    "\n      <refresh_rate>144</refresh_rate>\n    </resolution>\n  </resolutions>\n</vdd_settings>",
                0,
                "<vdd_settings>\n  <resolutions>\n    " + kResolution1920 +
                    "\n      <refresh_rate>144</refresh_rate>\n    <refresh_rate>60</refresh_rate></resolution>\n"
                    "  </resolutions>\n</vdd_settings>"},
        XmlCase{"NoResolutionsGetsOneUnderTheRoot",
                "<vdd_settings><global><g_refresh_rate>60</g_refresh_rate></global></vdd_settings>", 0,
                "<vdd_settings><global><g_refresh_rate>60</g_refresh_rate></global><resolutions>" + kResolution1920 +
                    "<refresh_rate>60</refresh_rate></resolution></resolutions></vdd_settings>"},
        XmlCase{"OtherResolutionsGetTheNewOneAfterThem",
                "<vdd_settings><resolutions><resolution><width>2560</width><height>1440</height>"
                "<refresh_rate>60</refresh_rate></resolution><resolution><width>1080</width><height>1920</height>"
                "</resolution></resolutions></vdd_settings>",
                0,
                "<vdd_settings><resolutions><resolution><width>2560</width><height>1440</height>"
                "<refresh_rate>60</refresh_rate></resolution><resolution><width>1080</width><height>1920</height>"
                "</resolution>" +
                    kResolution1920 + "<refresh_rate>60</refresh_rate></resolution></resolutions></vdd_settings>"},
        XmlCase{"DocumentTypeIsRefused",
                "<!DOCTYPE vdd_settings><vdd_settings><resolutions>" + kResolution1920 +
                    "<refresh_rate>60</refresh_rate></resolution></resolutions></vdd_settings>",
                1610, ""},
        XmlCase{"DocumentTypeWithAnEntityIsRefused",
                "<?xml version=\"1.0\"?>\n<!DOCTYPE vdd_settings [<!ENTITY w \"1920\">"
                "<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<vdd_settings><resolutions><resolution>"
                "<width>&w;</width><height>1080</height><refresh_rate>&x;</refresh_rate></resolution>"
                "</resolutions></vdd_settings>",
                1610, ""},
        XmlCase{"ExternalDocumentTypeIsRefused",
                "<!DOCTYPE vdd_settings SYSTEM \"http://127.0.0.1:9/x.dtd\"><vdd_settings/>", 1610, ""},
        XmlCase{"AnotherRootIsRefused", "<settings><resolutions/></settings>", 1610, ""},
        XmlCase{"NotXmlIsRefused", "width=1920\nheight=1080\n", 1610, ""},
        XmlCase{"UnclosedXmlIsRefused", "<vdd_settings><resolutions>", 1610, ""},
        XmlCase{"EmptyInputIsRefused", "", 1610, ""},
        XmlCase{"InputAboveOneMebibyteIsRefused",
                "<vdd_settings>" + std::string(1024 * 1024, ' ') + "</vdd_settings>", 223, ""}),
    TestSupport::ByName{});

// The table above asks for 1920x1080 throughout; this shows that the numbers come from the mode
// passed in, and that a self-closed root can take children.
TEST(AddModeToSettingsXml, AppendsTheModesOwnNumbers) {
    std::string output;
    bool changed = false;
    ASSERT_EQ(VddSettings::AddModeToSettingsXml("<vdd_settings/>", {2560, 1440, 60}, output, changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(output, std::string(kDeclaration) +
                          "<vdd_settings><resolutions><resolution><width>2560</width><height>1440</height>"
                          "<refresh_rate>60</refresh_rate></resolution></resolutions></vdd_settings>\n");
}

}  // namespace
