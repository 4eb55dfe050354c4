/*
 * Checks the frame statistics kept for each engine stage, both as logged by RecordStage and as
 * computed by StageStatistics alone. Frames gather in a window that closes once it spans two
 * seconds; closing it yields a snapshot and a log line, and the total carries on into the next
 * window. Times are passed in explicitly, so the expected rates and gaps are exact.
 */
#include <gtest/gtest.h>

#include "ShareScreenEngineFixture.h"

namespace ShareScreen::EngineTest {
namespace {

using std::chrono::milliseconds;

TEST(StageStatistics, OneRecordLogsNothingAndASteadyStreamLogsEveryTwoSeconds) {
    TestSupport::LogCapture log;
    EngineUnderTest test;
    const auto start = test.clock->Now();
    test.Impl().RecordStage(EngineStage::Send, start, 1000, 2.0, "");
    EXPECT_EQ(log.Count("send-fps"), 0u);
    // 30 frames a second for 4 s: a line after 2 s, another after 4 s.
    for (int frame = 1; frame <= 120; ++frame) {
        // Integer division gives times of 33, 66, 100 ms and so on, hence a longest gap of 34.
        // Frame 60 falls on 2000 ms: with the first record that makes 61 frames in 2 s, or 30.5
        // fps, and 61000 bytes, or 0.24 Mbps.
        test.Impl().RecordStage(EngineStage::Send, start + milliseconds(frame * 1000 / 30), 1000, 2.0, "codec=H264");
    }
    const std::vector<std::string> lines = log.Matching("send-fps");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Pondrell Screen][ShareScreen] send-fps fps=30.5 frames=61 total=61 mbps=0.24 avgMs=2.00 "
                        "avgGapMs=33.33 maxGapMs=34.00 codec=H264");
    EXPECT_NE(lines[1].find("frames=60 total=121 "), std::string::npos) << lines[1];
}

TEST(StageStatistics, AStageWithoutATimeShowsNoAverageTime) {
    TestSupport::LogCapture log;
    EngineUnderTest test;
    const auto start = test.clock->Now();
    test.Impl().RecordStage(EngineStage::Capture, start, 0, -1, "");
    test.Impl().RecordStage(EngineStage::Capture, start + milliseconds(2000), 0, -1, "");
    const std::vector<std::string> lines = log.Matching("capture-fps");
    ASSERT_EQ(lines.size(), 1u);
    // With 0 bytes and a time of -1, both the mbps and the avgMs fields are left out of the line.
    EXPECT_EQ(lines[0], "[Pondrell Screen][ShareScreen] capture-fps fps=1.0 frames=2 total=2 avgGapMs=2000.00 "
                        "maxGapMs=2000.00");
    std::lock_guard lock(test.Impl().statsMutex);
    EXPECT_DOUBLE_EQ(test.Impl().Stage(EngineStage::Capture).Snapshot().avgMs, 0.0);
}

TEST(StageStatistics, FramesAtOneInstantKeepThePreviousSnapshot) {
    StageStatistics window;
    StageStatisticsSnapshot out;
    const StageStatistics::TimePoint start{std::chrono::hours(1)};
    window.Add(start, 100, 1, out);
    window.Add(start + milliseconds(500), 100, 1, out);
    const StageStatisticsSnapshot before = window.Snapshot();
    // Two frames over 0.5 s give 4 fps. At 2000 ms the window closes with three frames, or 1.5
    // fps. The next frame comes at the same instant, so no time has passed to divide by and the
    // snapshot must stay as it was.
    EXPECT_DOUBLE_EQ(before.fps, 4.0);
    EXPECT_TRUE(window.Add(start + milliseconds(2000), 100, 1, out));  // a new window starts here
    EXPECT_FALSE(window.Add(start + milliseconds(2000), 100, 1, out));
    EXPECT_EQ(out.frames, 3u);  // the snapshot of the closed window
    EXPECT_EQ(out.total, 3u);
    EXPECT_DOUBLE_EQ(out.fps, 1.5);
}

TEST(StageStatistics, ResetClearsEveryWindow) {
    EngineUnderTest test;
    const auto start = test.clock->Now();
    test.Impl().RecordStage(EngineStage::Receive, start, 10, 1, "");
    test.Impl().RecordStage(EngineStage::Receive, start + milliseconds(10), 10, 1, "");
    test.Impl().ResetStageStatistics();
    // The engine's statistics are read under their mutex, which is taken only after the reset has
    // returned.
    std::lock_guard lock(test.Impl().statsMutex);
    EXPECT_EQ(test.Impl().Stage(EngineStage::Receive).Snapshot().total, 0u);
}

TEST(StageStatistics, WindowNamesInOrder) {
    std::vector<std::string> names;
    // Count is the loop's limit, so a stage added before it makes this list differ until its name
    // is added too.
    for (std::size_t i = 0; i < static_cast<std::size_t>(EngineStage::Count); ++i) {
        names.push_back(EngineStageName(static_cast<EngineStage>(i)));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"capture-fps", "capture-nv12-fps", "encode-fps", "send-fps", "rx-fps",
                                               "decode-fps", "decode-no-output-fps", "decode-drop-fps"}));
}

}  // namespace
}  // namespace ShareScreen::EngineTest
