// Tests of the tray's update glue.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "App/Tray/UpdaterGlue.h"
#include "Support/LogCapture.h"

namespace {

using namespace Platform::Update;
using Screen::UpdaterGlue;

// Turns every call into a line of text in arrival order and keeps the callbacks it is given, so a
// test can fire them later the way the updater would. Nothing here is locked, so a test that uses
// a second thread has to join it before reading the results.
class FakeUpdater final : public IUpdater {
public:
    std::vector<std::string> calls;
    // Handed back as is by SetEdDsaPublicKey. The tests expect 1 to be logged as accepted=YES and
    // 0 as accepted=NO.
    int keyResult = 1;
    CanShutdownCallback canShutdown = nullptr;
    ShutdownRequestCallback shutdownRequest = nullptr;
    std::vector<EventCallback> events;  // error, found, not found, cancelled, skipped, postponed, dismissed

    void SetAppDetails(const std::string& company, const std::string& app, const std::string& version) override {
        calls.push_back("app details " + company + "|" + app + "|" + version);
    }
    void SetAppcastUrl(const std::string& url) override { calls.push_back("appcast " + url); }
    void SetAutomaticCheckForUpdates(int state) override { calls.push_back("automatic " + std::to_string(state)); }
    void SetUpdateCheckInterval(int seconds) override { calls.push_back("interval " + std::to_string(seconds)); }
    void SetCanShutdownCallback(CanShutdownCallback callback) override {
        calls.push_back("can shutdown callback");
        canShutdown = callback;
    }
    void SetShutdownRequestCallback(ShutdownRequestCallback callback) override {
        calls.push_back("shutdown request callback");
        shutdownRequest = callback;
    }
    void SetErrorCallback(EventCallback callback) override { Event("error", callback); }
    void SetDidFindUpdateCallback(EventCallback callback) override { Event("found", callback); }
    void SetDidNotFindUpdateCallback(EventCallback callback) override { Event("not found", callback); }
    void SetUpdateCancelledCallback(EventCallback callback) override { Event("cancelled", callback); }
    void SetUpdateSkippedCallback(EventCallback callback) override { Event("skipped", callback); }
    void SetUpdatePostponedCallback(EventCallback callback) override { Event("postponed", callback); }
    void SetUpdateDismissedCallback(EventCallback callback) override { Event("dismissed", callback); }
    int SetEdDsaPublicKey(const std::string& base64) override {
        calls.push_back("key " + base64);
        return keyResult;
    }
    void Init() override { calls.push_back("init"); }
    void CheckUpdateWithUi() override { calls.push_back("check with ui"); }
    // The stored callbacks survive this call, which lets a test fire one after the glue has been
    // cleaned up.
    void Cleanup() override { calls.push_back("cleanup"); }

private:
    // The seven event setters all come through here, so events holds the callbacks in registration
    // order and a loop over it produces log lines in a known order.
    void Event(const std::string& name, EventCallback callback) {
        calls.push_back(name + " callback");
        events.push_back(callback);
    }
};

class FakeTrayWindow final : public Screen::ITrayMessageTarget {
public:
    // Keeps the id of the latest posting thread, which shows whether the glue posts straight from
    // the thread its callback ran on.
    void PostTrayMessage(unsigned message) override {
        posted.push_back(message);
        poster = std::this_thread::get_id();
    }
    std::vector<unsigned> posted;
    std::thread::id poster;
};

// Has to reach the updater unchanged: the first test expects the call "key " followed by exactly
// this text.
const std::string kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Member order matters. The glue is built from updater and window and its box function writes to
// boxes, so it comes last: it is constructed after them and destroyed before them. The lambda
// captures this, so a Fixture must stay where it was created.
struct Fixture {
    TestSupport::LogCapture log;
    FakeUpdater updater;
    FakeTrayWindow window;
    std::vector<std::string> boxes;
    UpdaterGlue glue{updater,
                     window,
                     {"1.5.0", Screen::WebServiceFromOrigin("https://updates.example.com"), kKey},
                     [this](const std::string& text) { boxes.push_back(text); }};
};

std::vector<std::string> UpdateLines(const TestSupport::LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.Matching("[Pondrell Screen][Update] ")) {
        // The tag "[Update] " is 9 characters long, so adding 9 lands on the first character of
        // the message. In a line that starts with the full prefix the tag is found at 17 and the
        // message begins at 26.
        lines.push_back(line.substr(line.find("[Update] ") + 9));
    }
    return lines;
}

// Both lists are compared whole, so the second InitializeUpdater may add neither a call nor a log
// line. The settings, callbacks and key all have to come before init, because WinSparkle takes its
// configuration before it is started. The interval of 86400 seconds is 24 * 60 * 60, one day.
TEST(UpdaterGlue, ConfiguresInOrderThenStartsOnce) {
    Fixture f;
    f.glue.InitializeUpdater();
    f.glue.InitializeUpdater();
    const std::vector<std::string> expected = {
        "app details Pondrell|Pondrell Screen|1.5.0",
        "appcast https://updates.example.com/screen/windows/appupdate.xml",
        "automatic 1",
        "interval 86400",
        "can shutdown callback",
        "shutdown request callback",
        "error callback",
        "found callback",
        "not found callback",
        "cancelled callback",
        "skipped callback",
        "postponed callback",
        "dismissed callback",
        "key " + kKey,
        "init"};
    EXPECT_EQ(f.updater.calls, expected);
    EXPECT_EQ(UpdateLines(f.log),
              (std::vector<std::string>{"EdDSA public key configured accepted=YES",
                                        "WinSparkle initialized appcast=\"https://updates.example.com/screen/windows/"
                                        "appupdate.xml\" version=\"1.5.0\" automatic=YES intervalSeconds=86400 "
                                        "hasPublicKey=YES"}));
    EXPECT_TRUE(f.glue.IsInitialized());
}

// A refused key does not stop the start: init is still the last call, and the refusal shows only
// in the log.
TEST(UpdaterGlue, RejectedKeyNoHostAndNoVersionAreReportedAsSuch) {
    TestSupport::LogCapture log;
    FakeUpdater updater;
    updater.keyResult = 0;
    FakeTrayWindow window;
    // No message box function is supplied. That suits this test because it makes no manual check,
    // the call that shows a box in the next test.
    UpdaterGlue glue(updater, window, {"", Screen::WebService{}, ""}, {});
    glue.InitializeUpdater();
    EXPECT_EQ(updater.calls[0], "app details Pondrell|Pondrell Screen|unknown");
    EXPECT_EQ(updater.calls[1], "appcast ");
    EXPECT_EQ(updater.calls.back(), "init");
    EXPECT_EQ(UpdateLines(log),
              (std::vector<std::string>{"EdDSA public key configured accepted=NO",
                                        "WinSparkle initialized appcast=\"\" version=\"unknown\" automatic=YES "
                                        "intervalSeconds=86400 hasPublicKey=NO"}));
}

// Walks through check, start, check, cleanup, cleanup, check. Only the middle check may reach the
// updater; the first and last each show a box and log a failure.
TEST(UpdaterGlue, ManualCheckOnlyWhileInitialised) {
    Fixture f;
    f.glue.CheckForUpdates();
    f.glue.InitializeUpdater();
    f.glue.CheckForUpdates();
    f.glue.CleanupUpdater();
    f.glue.CleanupUpdater();
    f.glue.CheckForUpdates();
    // With these two as the last calls, neither the second cleanup nor the check after it reached
    // the updater.
    EXPECT_EQ(std::vector<std::string>(f.updater.calls.end() - 2, f.updater.calls.end()),
              (std::vector<std::string>{"check with ui", "cleanup"}));
    EXPECT_EQ(f.boxes, (std::vector<std::string>(2, "Automatic updates are not initialized.")));
    const std::vector<std::string> lines = UpdateLines(f.log);
    EXPECT_EQ(lines.front(), "manual update check failed: WinSparkle is not initialized");
    // Skips three lines: the failed first check and the two that starting writes. The second
    // cleanup adds no line of its own.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{"manual update check requested", "WinSparkle cleanup requested",
                                        "WinSparkle cleanup completed",
                                        "manual update check failed: WinSparkle is not initialized"}));
    EXPECT_FALSE(f.glue.IsInitialized());
}

TEST(UpdaterGlue, CallbacksLogFromTheUpdatersThreadAndAShutdownRequestReachesTheWindow) {
    Fixture f;
    f.glue.InitializeUpdater();
    // Drops the lines written by starting, so the comparison below covers the callbacks alone.
    f.log.Clear();
    std::thread updaterThread([&] {
        EXPECT_EQ(f.updater.canShutdown(), 1);
        for (EventCallback callback : f.updater.events) callback();
        f.updater.shutdownRequest();
    });
    // Has to be read before join, since a joined std::thread no longer reports the id it ran
    // under.
    const std::thread::id updaterId = updaterThread.get_id();
    // Joining also makes the writes to posted and poster visible here, as the fake window takes no
    // lock.
    updaterThread.join();
    EXPECT_EQ(UpdateLines(f.log),
              (std::vector<std::string>{"can shutdown requested result=YES", "update check failed", "update available",
                                        "no update available", "update cancelled", "update skipped",
                                        "update postponed", "update dialog dismissed",
                                        "shutdown requested by WinSparkle"}));
    EXPECT_EQ(f.window.posted, std::vector<unsigned>{Screen::kUpdaterShutdownMessage});
    // Pins the number itself, so a change to the constant fails here even though the line above
    // would still pass.
    EXPECT_EQ(f.window.posted.front(), 0x8003u);
    EXPECT_EQ(f.window.poster, updaterId);

    f.log.Clear();
    // Starts at -1 so that the 0 expected below proves the quit function was really called.
    int exitCode = -1;
    Screen::HandleUpdaterShutdownMessage([&](int code) { exitCode = code; });
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(UpdateLines(f.log), std::vector<std::string>{"processing WinSparkle shutdown request on UI thread"});

    // After cleanup the request is logged and goes nowhere.
    f.glue.CleanupUpdater();
    f.log.Clear();
    f.updater.shutdownRequest();
    // posted was not cleared, so the one entry is the message from before the cleanup.
    EXPECT_EQ(f.window.posted.size(), 1u);
    EXPECT_EQ(UpdateLines(f.log), std::vector<std::string>{"shutdown requested by WinSparkle"});
}

// The origin keeps its port: https with 8443 gives the same host and port followed by the fixed
// feed path.
TEST(UpdaterGlue, AppcastUrlIsTheHostsFeedPath) {
    EXPECT_EQ(UpdaterGlue::AppcastUrl(Screen::WebServiceFromOrigin("https://u.example.com:8443")),
              "https://u.example.com:8443/screen/windows/appupdate.xml");
    EXPECT_EQ(UpdaterGlue::AppcastUrl(Screen::WebServiceFromOrigin("http://u.example.com")), "");
}

}  // namespace
