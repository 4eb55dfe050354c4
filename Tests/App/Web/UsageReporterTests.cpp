// Tests of the usage reports: first launch and first run of each day.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "App/Web/UsageReporter.h"
#include "Support/LogCapture.h"
#include "Support/TempFolder.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr char kOrigin[] = "https://usage.test";
// Both instants lie on 1 January in UTC. 03:00 is 11:00 at UTC+08:00, but 17:00 is already 01:00
// on 2 January, so their dates differ only if the offset is applied.
const system_clock::time_point kDayOne = sys_days(2024y / 1 / 1) + 3h;   // 2024-01-01 in UTC+08:00
const system_clock::time_point kDayTwo = sys_days(2024y / 1 / 1) + 17h;  // 2024-01-02 in UTC+08:00

struct Post {
    std::wstring url;
    std::string body;
};

// Records every post (from any thread) and answers with a chosen status.
class RecordingPoster {
public:
    // The callable holds a pointer to this object, so the object must outlive the reporters that
    // use it.
    Screen::UsageReporter::Poster Get() {
        return [this](const std::wstring& url, const std::string& body) {
            std::lock_guard lock(mutex_);
            posts_.push_back({url, body});
            return status_;
        };
    }
    void SetStatus(int status) {
        std::lock_guard lock(mutex_);
        status_ = status;
    }
    // Returns a copy made under the lock, so a test can examine it while another thread still
    // posts.
    std::vector<Post> Posts() const {
        std::lock_guard lock(mutex_);
        return posts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Post> posts_;
    int status_ = 200;
};

std::string ReadFile(const fs::path& path) {
    // Binary mode keeps the "\r\n" that the marker tests compare.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The event id of a body {"eventId":"..."} or {"count":1,"eventId":"..."}.
std::string EventIdOf(const std::string& body) {
    const std::string key = "\"eventId\":\"";
    const auto start = body.find(key);
    if (start == std::string::npos) return {};
    // Takes 36 characters without looking for the closing quote. The tests rebuild the whole body
    // from the result, so an id of another length fails there.
    return body.substr(start + key.size(), 36);
}

class UsageReporterTest : public ::testing::Test {
protected:
    // Each call makes a fresh reporter, as a new run of the program would. Reporters share the
    // poster and the marker files, so whatever one knows of another's reports comes from those
    // files.
    Screen::UsageReporter MakeReporter(const std::string& origin = kOrigin) {
        return Screen::UsageReporter(Screen::WebServiceFromOrigin(origin), poster_.Get(), statePath_.wstring());
    }
    // The reporter is given just the first-launch path, so the daily folder has to be found beside
    // that file.
    fs::path DailyMarker(const char* date) const { return folder_.Path() / "PondrellScreen" / "win-host" / date; }

    TestSupport::LogCapture log_;
    TestSupport::TempFolder folder_;
    // Must follow folder_, because members are initialized in declaration order. A test may change
    // it before calling MakeReporter.
    fs::path statePath_ = folder_.Path() / "PondrellScreen" / "first-launch.id";
    RecordingPoster poster_;
};

TEST_F(UsageReporterTest, FirstLaunchIsReportedOncePerMarkerWithTheIdItHolds) {
    MakeReporter().ReportFirstLaunch();
    auto posts = poster_.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].url, L"https://usage.test/api/pondrell/screen/first-launch");
    const std::string firstId = EventIdOf(posts[0].body);
    EXPECT_EQ(posts[0].body, "{\"eventId\":\"" + firstId + "\"}");
    EXPECT_EQ(ReadFile(statePath_), firstId + "\r\n");

    // The second reporter finds the marker and stays silent.
    MakeReporter().ReportFirstLaunch();
    EXPECT_EQ(poster_.Posts().size(), 1u);

    // Without its marker the next run counts as a first launch again and must draw a new id
    // instead of repeating the old one.
    fs::remove(statePath_);
    MakeReporter().ReportFirstLaunch();
    posts = poster_.Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(EventIdOf(posts[1].body), firstId);
    EXPECT_EQ(ReadFile(statePath_), EventIdOf(posts[1].body) + "\r\n");
}

TEST_F(UsageReporterTest, AFailedStateCheckSkipsTheFirstLaunchReport) {
    // A name of 300 characters is over the usual limit of 255, so the check ends in an error, not
    // in "missing". Taking that error for a missing marker would send a report at every start, as
    // no marker could ever be stored.
    statePath_ = folder_.Path() / std::string(300, 'x') / "first-launch.id";  // ENAMETOOLONG
    MakeReporter().ReportFirstLaunch();
    EXPECT_TRUE(poster_.Posts().empty());
    EXPECT_EQ(log_.Count("[Pondrell Screen][Usage] first-launch state check failed; HTTPS report skipped"), 1u);
}

TEST_F(UsageReporterTest, DailyReportGoesOutOncePerDateAcrossReporters) {
    auto reporter = MakeReporter();
    reporter.ReportWinHostDaily(kDayOne);
    // One hour later is 12:00 at UTC+08:00, still the same date. The next line asks a new
    // reporter, which can know of the earlier report only from the marker.
    reporter.ReportWinHostDaily(kDayOne + 1h);
    MakeReporter().ReportWinHostDaily(kDayOne);
    auto posts = poster_.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].url, L"https://usage.test/api/pondrell/screen/win-host");
    const std::string id = EventIdOf(posts[0].body);
    EXPECT_EQ(posts[0].body, "{\"count\":1,\"eventId\":\"" + id + "\"}");
    EXPECT_EQ(ReadFile(DailyMarker("2024-01-01.id")), id + "\r\n");

    // The date changes while the reporter lives on, so it has to work out the date at each call.
    // The count is read straight away, which needs the post to be made before the call returns.
    reporter.ReportWinHostDaily(kDayTwo);
    EXPECT_EQ(poster_.Posts().size(), 2u);
    EXPECT_TRUE(fs::exists(DailyMarker("2024-01-02.id")));
}

// The two reporters have only the marker file in common, so creating it must be a single step that
// one of them wins; a separate check and write would let both send.
TEST_F(UsageReporterTest, TwoReportersRacingForOneDateSendOnce) {
    for (int day = 1; day <= 20; ++day) {
        // 01:00 UTC is 09:00 at UTC+08:00, so each round has a new date and the total must grow by
        // exactly one.
        const auto now = sys_days(2024y / 3 / day) + 1h;
        auto first = MakeReporter();
        auto second = MakeReporter();
        std::thread other([&] { second.ReportWinHostDaily(now); });
        first.ReportWinHostDaily(now);
        // Joined before counting, as the other thread may be the one that posts.
        other.join();
        ASSERT_EQ(poster_.Posts().size(), static_cast<std::size_t>(day));
    }
}

TEST_F(UsageReporterTest, AnUnwritableDailyMarkerSkipsTheReportUntilTheFolderCanBeMade) {
    fs::create_directories(folder_.Path() / "PondrellScreen");
    // A regular file with the folder's name makes creating the folder fail. The temporary stream
    // closes it at the end of this statement.
    std::ofstream(folder_.Path() / "PondrellScreen" / "win-host") << "in the way";
    auto reporter = MakeReporter();
    reporter.ReportWinHostDaily(kDayOne);
    EXPECT_TRUE(poster_.Posts().empty());
    EXPECT_EQ(log_.Count("[Pondrell Screen][Usage] win-host state save failed; HTTPS report skipped"), 1u);

    fs::remove(folder_.Path() / "PondrellScreen" / "win-host");
    // The same reporter is used again: a failed save must not switch it off for later dates.
    reporter.ReportWinHostDaily(kDayTwo);
    EXPECT_EQ(poster_.Posts().size(), 1u);
}

struct StatusCase {
    int status;
    const char* line;  // empty: nothing logged
};

// UsageReporterTest is a plain fixture, so the parameter has to come from WithParamInterface.
class UsageReportStatusTest : public UsageReporterTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(UsageReportStatusTest, LogsEveryAnswerOutsideTwoHundreds) {
    poster_.SetStatus(GetParam().status);
    MakeReporter().ReportWinHostDaily(kDayOne);
    // One post whatever the answer: a failed report is not sent again within the call.
    ASSERT_EQ(poster_.Posts().size(), 1u);
    const auto lines = log_.Matching("HTTPS report failed");
    if (GetParam().line[0] == '\0') {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], GetParam().line);
    }
}

// 299 is the upper edge of success, and a redirect such as 302 counts as a failure. Status 0 means
// that no answer came, and the log shows it as a word instead of a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageReportStatusTest,
    ::testing::Values(StatusCase{200, ""}, StatusCase{299, ""},
                      StatusCase{500, "[Pondrell Screen][Usage] win-host HTTPS report failed status=500"},
                      StatusCase{302, "[Pondrell Screen][Usage] win-host HTTPS report failed status=302"},
                      StatusCase{0, "[Pondrell Screen][Usage] win-host HTTPS report failed status=network-error"}));

TEST_F(UsageReporterTest, WithoutAServiceNothingIsSentOrWritten) {
    // An origin is refused when it is empty, ends in a slash or uses plain http.
    for (const std::string origin : {"", "https://usage.test/", "http://usage.test"}) {
        // Cleared for each origin because the count below must be exactly one.
        log_.Clear();
        auto reporter = MakeReporter(origin);
        reporter.ReportFirstLaunch();
        reporter.ReportWinHostDaily(kDayOne);
        EXPECT_TRUE(poster_.Posts().empty()) << origin;
        EXPECT_FALSE(fs::exists(folder_.Path() / "PondrellScreen")) << origin;
        // One line although two reports were asked for, so the notice must not be repeated per
        // call.
        EXPECT_EQ(log_.Count("[Pondrell Screen][Usage] usage reports off: no web service configured"), 1u);
    }
}

}  // namespace
