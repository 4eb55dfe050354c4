// The driver's session half without a display: its mode timings, what a settings file
// offers, and a start that cannot make its thread's stop descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/VirtualDriver/CvtMode.h"
#include "Platform/VirtualDriver/SessionDriver.h"
#include "Platform/VirtualDriver/SettingsModes.h"

namespace {

using Platform::VirtualDriver::CvtReducedBlanking60;
using Platform::VirtualDriver::OfferedSize;
using Platform::VirtualDriver::SizesAt60Hz;

// One size and the timings it must give. CvtTable takes each row of the table below as a separate
// test, so a wrong timing names the size that broke. Rows are filled by position, so the order of
// these fields has to match the order of the braces there.
struct TimingCase {
    std::uint16_t width;
    std::uint16_t height;
    // dot clock in kHz, then h sync start, end, total, v sync start, end, total
    std::uint32_t clockKhz;
    // Pixel positions counted from the start of the visible line, not lengths. For 1920 wide, sync
    // starts at 1968 (48 later), ends at 2000 (32 later) and the line ends at 2080, so blanking
    // takes 160 pixels.
    std::uint16_t h[3];
    // Line positions counted the same way. In these rows sync starts 3 lines after the picture; it
    // lasts 5 lines for the 16:9 sizes and 7 for 1280x1024.
    std::uint16_t v[3];
};

class CvtTable : public testing::TestWithParam<TimingCase> {};

// The published reduced-blanking timings; each rounds to 60 Hz.
TEST_P(CvtTable, GivesTheStandardReducedBlankingTimingsAt60Hz) {
    const TimingCase& c = GetParam();
    const auto t = CvtReducedBlanking60(c.width, c.height);
    EXPECT_EQ(t.width, c.width);
    EXPECT_EQ(t.height, c.height);
    EXPECT_EQ(t.dotClock, c.clockKhz * 1000U);
    EXPECT_EQ((std::vector<unsigned>{t.hSyncStart, t.hSyncEnd, t.hTotal}),
              (std::vector<unsigned>{c.h[0], c.h[1], c.h[2]}));
    EXPECT_EQ((std::vector<unsigned>{t.vSyncStart, t.vSyncEnd, t.vTotal}),
              (std::vector<unsigned>{c.v[0], c.v[1], c.v[2]}));
    // The refresh rate is the clock divided by the pixels in a whole frame, blanking included. For
    // 1920x1080 that is 138500000 / (2080 * 1111), about 59.93, so the check needs a tolerance
    // instead of equality.
    const double rate = static_cast<double>(t.dotClock) / (static_cast<double>(t.hTotal) * t.vTotal);
    EXPECT_NEAR(rate, 60.0, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CvtTable,
                         testing::Values(TimingCase{1920, 1080, 138500, {1968, 2000, 2080}, {1083, 1088, 1111}},
                                         TimingCase{2560, 1440, 241500, {2608, 2640, 2720}, {1443, 1448, 1481}},
                                         TimingCase{1280, 720, 64000, {1328, 1360, 1440}, {723, 728, 741}},
                                         TimingCase{1280, 1024, 91000, {1328, 1360, 1440}, {1027, 1034, 1054}}));

// 1366 is 170 cells of 8 pixels and 6 more. The width must come back unrounded, with the same 160
// pixels of blanking as the other sizes, giving a line of 1526.
TEST(CvtMode, KeepsAWidthOutsideTheCellGridAndStillRunsAt60Hz) {
    const auto t = CvtReducedBlanking60(1366, 768);
    EXPECT_EQ(t.width, 1366);
    EXPECT_EQ(t.hTotal, 1366 + 160);
    EXPECT_NEAR(static_cast<double>(t.dotClock) / (static_cast<double>(t.hTotal) * t.vTotal), 60.0, 0.5);
}

// The text of a settings file, the sizes it must offer in order, and the message it must leave.
// The first field becomes part of the test's name, so it has to be unique and free of spaces.
struct SettingsCase {
    const char* what;
    std::string xml;
    std::vector<OfferedSize> sizes;
    std::string problem;
};

class SettingsTable : public testing::TestWithParam<SettingsCase> {};

// The message starts empty, so a row with an empty problem also proves that nothing was written to
// it.
TEST_P(SettingsTable, OffersTheResolutionsThatRunAt60Hz) {
    std::string problem;
    EXPECT_EQ(SizesAt60Hz(GetParam().xml, problem), GetParam().sizes);
    EXPECT_EQ(problem, GetParam().problem);
}

const std::string k1080At60 = "<resolution><width>1920</width><height>1080</height><refresh_rate>60</refresh_rate></resolution>";
// The spaces around 2560 are deliberate: the number must be read in spite of them.
const std::string k1440At144 =
    "<resolution><width> 2560 </width><height>1440</height><refresh_rate>144</refresh_rate></resolution>";

// A size at another rate is dropped silently, but a global rate of 60 admits the 144 Hz entry too.
// Sizes keep the file's order and a repeat is offered once. Unusable sizes are skipped without a
// message, while a file refused as a whole offers nothing and says why.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsTable,
    testing::Values(
        SettingsCase{"OwnRate", "<vdd_settings><resolutions>" + k1080At60 + k1440At144 + "</resolutions></vdd_settings>",
                     {{1920, 1080}}, ""},
        SettingsCase{"GlobalRate",
                     "<?xml version=\"1.0\"?><vdd_settings><resolutions>" + k1440At144 + k1080At60 + k1080At60 +
                         "</resolutions><global><g_refresh_rate>60</g_refresh_rate></global></vdd_settings>",
                     {{2560, 1440}, {1920, 1080}}, ""},
        SettingsCase{"OutOfRangeOrUnreadableSizes",
                     "<vdd_settings><global><g_refresh_rate>60</g_refresh_rate></global><resolutions>"
                     "<resolution><width>1</width><height>1080</height></resolution>"
                     "<resolution><width>20000</width><height>1080</height></resolution>"
                     "<resolution><width>x</width><height>1080</height></resolution>"
                     "<resolution><height>1080</height></resolution></resolutions></vdd_settings>",
                     {}, ""},
        SettingsCase{"Doctype", "<!DOCTYPE vdd_settings><vdd_settings><resolutions>" + k1080At60 +
                                    "</resolutions></vdd_settings>",
                     {}, "a DOCTYPE is not accepted"},
        SettingsCase{"OtherRoot", "<settings><resolutions>" + k1080At60 + "</resolutions></settings>", {},
                     "no vdd_settings root"},
        SettingsCase{"NotXml", "<vdd_settings>", {}, "not well-formed XML"}),
    [](const testing::TestParamInfo<SettingsCase>& param) { return param.param.what; });

// With every descriptor number taken the thread could never be told to stop: none starts,
// a line says why, and the driver's end returns.
TEST(SessionDriver, WithoutAStopDescriptorItStartsNoThreadAndSaysWhy) {
    // Declared before the driver, as are the lines, because its log callback holds references to
    // both.
    std::mutex lock;
    std::vector<std::string> lines;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open returns the lowest free number, which shows where the gap is. With 0, 1 and 2 taken it
    // gives 3.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    // The limit is one above the highest number allowed. A limit of 3 leaves 0 to 2, all in use,
    // so the next descriptor fails with EMFILE; those already open keep working.
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto driver = std::make_unique<Platform::VirtualDriver::SessionDriver>(Platform::VirtualDriver::SessionDriverOptions{
        .display = ":65000",
        .registryFolder = "/nonexistent/pondrell-registry",
        .machineConfiguration = "/nonexistent/pondrell-machine.conf",
        .log =
            [&](const std::string& line) {
                const std::lock_guard guard(lock);
                lines.push_back(line);
            },
        .reconciled = {},
    });
    // The limit holds for the whole process, so it is put back as soon as the constructor returns,
    // before anything else needs a descriptor.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    driver.reset();
    EXPECT_EQ(lines, std::vector<std::string>{"[Pondrell Screen][VirtualDisplayDriver] not running: no stop "
                                              "descriptor (eventfd: Too many open files)"});
}

}  // namespace
