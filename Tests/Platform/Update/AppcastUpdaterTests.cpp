/*
 * Runs the updater from feed to downloaded file against a local HTTPS server, with a settings file
 * in a temporary folder, a clock the tests set and prompts that answer by themselves. The fixture
 * builds the updater, and the tests wait for its idle reports before they look at results, because
 * the work happens on another thread. Each outcome is then read from several sides: callback
 * events, prompt calls, requests at the server, files on disk and stored settings. The event list
 * is shared by the whole process, so it must be emptied between checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Settings/SettingsStore.h"
#include "Platform/Update/AppcastUpdater.h"
#include "Support/Base64.h"
#include "Support/Ed25519TestKey.h"
#include "Support/Net/HttpsTestServer.h"
#include "Support/TempFolder.h"

namespace {

using namespace Platform::Update;
using TestSupport::HttpsTestReply;
using TestSupport::HttpsTestServer;

constexpr char kFeedPath[] = "/screen/windows/appupdate.xml";
constexpr char kFilePath[] = "/files/PondrellScreen-2.0.0.tar.gz";

// The updater's callbacks carry no context, so they report into one process-wide list.
std::mutex gEventsMutex;
std::vector<std::string> gEvents;
void Record(const char* event) {
    std::lock_guard lock(gEventsMutex);
    gEvents.emplace_back(event);
}
// Takes the list and empties it under one lock, so each check sees just the events since the last
// one and none slips in between.
std::vector<std::string> TakeEvents() {
    std::lock_guard lock(gEventsMutex);
    return std::exchange(gEvents, {});
}

// Answers from preset fields and logs its calls in order. The updater's thread writes the log
// while the test's thread reads it, so the log is guarded by a mutex.
class FakePrompts final : public IUpdatePrompts {
public:
    // Set these two before the updater is made: the prompts read them without taking the lock.
    OfferChoice choice = OfferChoice::Download;
    bool cancelAtStart = false;

    OfferChoice OfferUpdate(const std::string& version) override {
        Add("offer " + version);
        return choice;
    }
    void DownloadStarted(const std::string& version, std::function<void()> cancel) override {
        Add("download " + version);
        // Cancels from inside the callback, so the request to stop arrives before DownloadStarted
        // has even returned.
        if (cancelAtStart) cancel();
    }
    void DownloadEnded() override { Add("download ended"); }
    void ShowNoUpdate() override { Add("no update"); }
    void ShowCheckFailed() override { Add("check failed"); }
    void ShowVerified(const std::string& version, const std::string& path) override {
        Add("verified " + version);
        // Taken after Add has returned, because Add locks the same mutex. Locking before that call
        // would deadlock, as std::mutex is not recursive.
        std::lock_guard lock(mutex_);
        verifiedPath = path;
    }
    void ShowNotVerified() override { Add("not verified"); }
    void Abandon() override {}

    // Returns a copy, so the caller can compare it while the log may still grow.
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::string verifiedPath;

private:
    void Add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Each header is a complete line, such as "Location: /elsewhere.xml".
HttpsTestReply Reply(int status, std::string body, std::vector<std::string> headers = {}) {
    HttpsTestReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
}

std::string Feed(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:pu=\"urn:pondrell:update\">"
           "<channel><title>Pondrell Screen</title>" +
           items + "</channel></rss>";
}

// The length is passed in apart from the served file, so a test can make the two disagree. An
// empty signature leaves the attribute out altogether.
std::string Item(const std::string& origin, const std::string& version, const std::string& os, std::size_t length,
                 const std::string& signature) {
    return "<item><title>Pondrell Screen " + version + "</title><pu:version>" + version + "</pu:version><pu:os>" + os +
           "</pu:os><enclosure url=\"" + origin + kFilePath + "\" length=\"" + std::to_string(length) +
           "\" type=\"application/octet-stream\"" +
           (signature.empty() ? std::string() : " pu:edSignature=\"" + signature + "\"") + "/></item>";
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Every file and folder under the download folder with its mode bits.
std::vector<std::pair<std::string, unsigned>> Entries(const std::filesystem::path& folder) {
    std::vector<std::pair<std::string, unsigned>> entries;
    // The folder may not have been created, and the directory iterator would throw on a missing
    // path. An absent folder therefore counts as empty.
    if (!std::filesystem::exists(folder)) return entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // lstat describes a link as a link. The mode keeps its file type bits, which callers need
        // for S_ISREG.
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        entries.emplace_back(entry.path().string(), info.st_mode);
    }
    return entries;
}

// The updater gets plain pointers to store_ and prompts_ and callbacks that use this object, so it
// must end before the fixture does. The tests keep it in a local variable, which is destroyed
// first.
class UpdaterFixture : public testing::Test {
protected:
    // Uses folder_ to build store_, which works because folder_ is declared first and members are
    // built in order of declaration.
    UpdaterFixture() : store_((folder_ / "settings.conf").string()) {}

    // Drops events that an earlier test left in the process-wide list.
    void SetUp() override { TakeEvents(); }

    // An updater configured the way the tray's glue does it, automatic checks as given.
    std::unique_ptr<AppcastUpdater> MakeUpdater(bool automatic, const std::string& key) {
        AppcastUpdaterOptions options;
        options.settings = &store_;
        options.prompts = &prompts_;
        // Reads now_ on each call, so a test can move time forward by a day without waiting. now_
        // is atomic because the updater may read it from its own thread.
        options.clock = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); };
        options.downloadFolder = Downloads().string();
        options.caFile = HttpsTestServer::CaFile();
        // Counts how often the updater has come to rest. The count changes under the mutex that
        // WaitIdle holds while testing it, so no wake-up is lost.
        options.onIdle = [this] {
            std::lock_guard lock(idleMutex_);
            ++idle_;
            idleChanged_.notify_all();
        };
        auto updater = std::make_unique<AppcastUpdater>(std::move(options));
        updater->SetAppDetails("Pondrell", "Pondrell Screen", "1.5.0");
        updater->SetAppcastUrl(server_.Origin() + kFeedPath);
        updater->SetAutomaticCheckForUpdates(automatic ? 1 : 0);
        updater->SetUpdateCheckInterval(86400);
        updater->SetErrorCallback([] { Record("error"); });
        updater->SetDidFindUpdateCallback([] { Record("found"); });
        updater->SetDidNotFindUpdateCallback([] { Record("not found"); });
        updater->SetUpdateCancelledCallback([] { Record("cancelled"); });
        updater->SetUpdateSkippedCallback([] { Record("skipped"); });
        updater->SetUpdatePostponedCallback([] { Record("postponed"); });
        updater->SetUpdateDismissedCallback([] { Record("dismissed"); });
        // Keeps the result of setting the key, 1 for accepted and 0 for refused, so that a test
        // can check it. A refused key does not stop the updater from being used.
        accepted_ = updater->SetEdDsaPublicKey(key);
        return updater;
    }

    // Waits for a total and not for the next report, so one that came before the call counts too.
    // A test that makes another updater must set idle_ back to 0 first, or the old count would
    // satisfy the wait at once.
    void WaitIdle(int count) {
        std::unique_lock lock(idleMutex_);
        ASSERT_TRUE(idleChanged_.wait_for(lock, std::chrono::seconds(30), [&] { return idle_ >= count; }));
    }

    // Starts the updater, waits until it rests, runs one manual check to its end.
    void ManualCheck(AppcastUpdater& updater) {
        updater.Init();
        // The first report belongs to the start. Waiting for it here makes sure that the second
        // one marks the end of the manual check.
        WaitIdle(1);
        updater.CheckUpdateWithUi();
        WaitIdle(2);
    }

    std::filesystem::path Downloads() const { return folder_ / "state" / "PondrellScreen" / "Updates"; }

    // Looks at regular files alone, because folders need their execute bits to be entered.
    void ExpectNothingExecutable() {
        for (const auto& [path, mode] : Entries(Downloads())) {
            if (S_ISREG(mode)) {
                EXPECT_EQ(mode & 0111, 0u) << path;
            }
        }
    }

    std::string PublicKey() const { return TestSupport::ToBase64(key_.PublicKey()); }
    std::string Signature(const std::string& bytes) const { return TestSupport::ToBase64(key_.Sign(bytes)); }

    TestSupport::TempFolder folder_{"pondrell-update"};
    Platform::Settings::SettingsFileStore store_;
    FakePrompts prompts_;
    HttpsTestServer server_;
    TestSupport::Ed25519TestKey key_;
    std::atomic<std::int64_t> now_{1'800'000'000};
    // Starts at -1, which is neither answer, so a key that was never set cannot pass for an
    // accepted or refused one.
    int accepted_ = -1;

    std::mutex idleMutex_;
    std::condition_variable idleChanged_;
    int idle_ = 0;
};

// One way for an update to go right or wrong, with the exact callbacks and prompts it must cause,
// in order.
struct DownloadCase {
    const char* name;
    enum Setup { Valid, FlippedByte, NoSignature, SameVersion, OlderVersion, WindowsOnly, Error500, BrokenXml,
                Doctype, Redirect, ShortKey, LongerThanDeclared, ShorterThanDeclared } setup;
    std::vector<std::string> events;
    std::vector<std::string> prompts;
    std::size_t requests;  // feed and file requests the server saw
};

class AppcastUpdaterCheck : public UpdaterFixture, public testing::WithParamInterface<DownloadCase> {};

TEST_P(AppcastUpdaterCheck, EndsInAVerifiedFileOrLeavesNothing) {
    const DownloadCase& c = GetParam();
    const std::string payload = std::string(200000, 'u') + "release";
    std::string served = payload;
    // Signed before the switch changes anything, so the signature always covers the unchanged
    // payload, even where other bytes are served.
    std::string signature = Signature(payload);
    std::string version = "2.0.0";
    std::string os = "linux";
    std::string key = PublicKey();
    std::size_t declared = payload.size();
    HttpsTestReply feedReply = Reply(200, {});
    switch (c.setup) {
        // Turns one bit of one byte, 'u' (0x75) into 'q' (0x71). The length stays right, so just
        // the signature can reveal it.
        case DownloadCase::FlippedByte: served[12345] ^= 0x04; break;
        case DownloadCase::NoSignature: signature.clear(); break;
        // The fixture runs as 1.5.0, which equals 1.5 by value, so this is no update.
        case DownloadCase::SameVersion: version = "1.5"; break;
        case DownloadCase::OlderVersion: version = "1.4.9"; break;
        case DownloadCase::WindowsOnly: os = "windows"; break;
        case DownloadCase::Error500: feedReply.status = 500; break;
        case DownloadCase::Redirect: feedReply = Reply(302, "", {"Location: /elsewhere.xml"}); break;
        // An Ed25519 public key has 32 bytes; this one is a byte short.
        case DownloadCase::ShortKey: key = TestSupport::ToBase64(std::vector<std::uint8_t>(31, 7)); break;
        case DownloadCase::LongerThanDeclared: served += "x"; break;
        // Declares 200008 bytes and serves 200007. The signature still fits what is served, so the
        // refusal must come from the length.
        case DownloadCase::ShorterThanDeclared: declared += 1; break;
        default: break;
    }
    // Filled in after the switch, because the feed is built from the values it may have changed.
    feedReply.body = Feed(Item(server_.Origin(), version, os, declared, signature));
    // 20 characters take off the closing channel and rss tags, 16 in all, and the last 4 of the
    // closing item tag.
    if (c.setup == DownloadCase::BrokenXml) feedReply.body.resize(feedReply.body.size() - 20);
    if (c.setup == DownloadCase::Doctype) {
        // Goes between the XML declaration and the root, where a document type is allowed, so the
        // feed stays well formed and is refused for having one.
        feedReply.body.insert(feedReply.body.find("<rss"), "<!DOCTYPE rss [<!ENTITY e \"x\">]>");
    }
    server_.SetReplyFor(kFeedPath, feedReply);
    server_.SetReplyFor(kFilePath, Reply(200, served));
    // The redirect leads to a feed with a proper offer. If it were followed, an offer and a
    // further request would show up in place of the failed check.
    server_.SetReplyFor("/elsewhere.xml", Reply(200, Feed(Item(server_.Origin(), "2.0.0", "linux", declared, signature))));

    auto updater = MakeUpdater(false, key);
    EXPECT_EQ(accepted_, c.setup == DownloadCase::ShortKey ? 0 : 1);
    ManualCheck(*updater);

    EXPECT_EQ(TakeEvents(), c.events);
    EXPECT_EQ(prompts_.Calls(), c.prompts);
    EXPECT_EQ(server_.Requests().size(), c.requests);
    const auto entries = Entries(Downloads());
    if (c.setup == DownloadCase::Valid) {
        // The listing is recursive, so the folder made for the download and the file inside it
        // count as two.
        ASSERT_EQ(entries.size(), 2u) << "one folder with one file";
        const std::filesystem::path file(prompts_.verifiedPath);
        EXPECT_EQ(file.filename(), "PondrellScreen-2.0.0.tar.gz");
        EXPECT_EQ(file.parent_path().parent_path(), Downloads());
        EXPECT_EQ(ReadFile(file), payload);
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The mask 07777 covers the set-id and sticky bits too, so the mode must be exactly 0600:
        // read and write for the owner and nothing else.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    } else {
        // GoogleTest builds the message only when the check fails, so front() is not reached on an
        // empty list.
        EXPECT_TRUE(entries.empty()) << entries.front().first;
    }
    ExpectNothingExecutable();
}

using Setup = DownloadCase::Setup;
// The prompts of an update that was accepted and fetched but then refused. The end of the download
// is reported before the verdict.
const std::vector<std::string> kRefused = {"offer 2.0.0", "download 2.0.0", "download ended", "not verified"};

// The last number tells how far a case got: 1 means only the feed was asked for, 2 means the file
// as well. Without a signature or a usable key the update is still offered, but it is refused
// before any download starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppcastUpdaterCheck,
    testing::Values(
        DownloadCase{"Valid", Setup::Valid, {"found"},
                     {"offer 2.0.0", "download 2.0.0", "download ended", "verified 2.0.0"}, 2},
        DownloadCase{"FlippedByte", Setup::FlippedByte, {"found", "error"}, kRefused, 2},
        DownloadCase{"NoSignature", Setup::NoSignature, {"found", "error"}, {"offer 2.0.0", "not verified"}, 1},
        DownloadCase{"SameVersion", Setup::SameVersion, {"not found"}, {"no update"}, 1},
        DownloadCase{"OlderVersion", Setup::OlderVersion, {"not found"}, {"no update"}, 1},
        DownloadCase{"WindowsOnly", Setup::WindowsOnly, {"not found"}, {"no update"}, 1},
        DownloadCase{"Error500", Setup::Error500, {"error"}, {"check failed"}, 1},
        DownloadCase{"BrokenXml", Setup::BrokenXml, {"error"}, {"check failed"}, 1},
        DownloadCase{"Doctype", Setup::Doctype, {"error"}, {"check failed"}, 1},
        DownloadCase{"Redirect", Setup::Redirect, {"error"}, {"check failed"}, 1},
        DownloadCase{"ShortKey", Setup::ShortKey, {"found", "error"}, {"offer 2.0.0", "not verified"}, 1},
        DownloadCase{"LongerThanDeclared", Setup::LongerThanDeclared, {"found", "error"}, kRefused, 2},
        DownloadCase{"ShorterThanDeclared", Setup::ShorterThanDeclared, {"found", "error"}, kRefused, 2}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(UpdaterFixture, AnsweredOffersEndInTheirCallbacksAndASkippedVersionIsNotOfferedAgainAutomatically) {
    const std::string payload = "release";
    // 7 is the length of "release", so the offered file is a valid one and each case ends by the
    // user's answer alone.
    server_.SetReplyFor(kFeedPath, Reply(200, Feed(Item(server_.Origin(), "2.0.0", "linux", 7, Signature(payload)))));
    server_.SetReplyFor(kFilePath, Reply(200, payload));
    struct Case {
        OfferChoice choice;
        bool cancel;
        const char* event;
    };
    // Skip comes last because it leaves SkippedVersion in store_, which the rest of the test
    // reads.
    for (const Case& c : {Case{OfferChoice::RemindLater, false, "postponed"}, Case{OfferChoice::Closed, false, "dismissed"},
                          Case{OfferChoice::Download, true, "cancelled"}, Case{OfferChoice::Skip, false, "skipped"}}) {
        prompts_.choice = c.choice;
        prompts_.cancelAtStart = c.cancel;
        idle_ = 0;
        // Each case gets a new updater, while the settings, the server and the prompts stay the
        // same.
        auto updater = MakeUpdater(false, PublicKey());
        ManualCheck(*updater);
        EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"found", c.event}));
        EXPECT_TRUE(Entries(Downloads()).empty()) << c.event;
    }
    Platform::Settings::SettingValue skipped;
    ASSERT_EQ(store_.Find(AppcastUpdater::kSettingsSection, "SkippedVersion", skipped),
              Platform::Settings::ReadStatus::Value);
    EXPECT_EQ(skipped.text, "2.0.0");

    // An automatic check passes the skipped version over; a manual one still offers it.
    now_ += 86400;
    idle_ = 0;
    auto updater = MakeUpdater(true, PublicKey());
    updater->Init();
    WaitIdle(1);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"not found"});
    // prompts_.choice is still Skip from the last case, so this offer ends in "skipped" again.
    updater->CheckUpdateWithUi();
    WaitIdle(2);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"found", "skipped"}));
}

TEST_F(UpdaterFixture, AutomaticCheckRunsWhenTheLastIsADayOld) {
    server_.SetReplyFor(kFeedPath, Reply(200, Feed("")));
    // One second short of the interval of 86400 s, then exactly on it: a check is due once the age
    // reaches the interval, not just beyond it.
    for (const std::int64_t age : {86399, 86400}) {
        ASSERT_EQ(store_.Write(AppcastUpdater::kSettingsSection,
                               {{"LastCheckTime", {Platform::Settings::ValueType::Qword,
                                                   static_cast<std::uint64_t>(now_ - age), {}}}}),
                  0);
        // The server keeps counting across both passes, so the requests of this one are found by
        // difference.
        const std::size_t before = server_.Requests().size();
        idle_ = 0;
        auto updater = MakeUpdater(true, PublicKey());
        updater->Init();
        WaitIdle(1);
        // Ends the updater before the results are read, so nothing can be added while they are
        // compared.
        updater.reset();
        const bool due = age >= 86400;
        EXPECT_EQ(server_.Requests().size() - before, due ? 1u : 0u) << age;
        EXPECT_EQ(TakeEvents(), due ? std::vector<std::string>{"not found"} : std::vector<std::string>{}) << age;
        EXPECT_TRUE(prompts_.Calls().empty()) << "automatic checks report nothing when nothing was found";
        Platform::Settings::SettingValue last;
        ASSERT_EQ(store_.Find(AppcastUpdater::kSettingsSection, "LastCheckTime", last),
                  Platform::Settings::ReadStatus::Value);
        // The stored time moves to now only when a check ran. Otherwise it must stay as written,
        // or frequent starts would keep putting the check off.
        EXPECT_EQ(static_cast<std::int64_t>(last.number), due ? now_.load() : now_ - age);
    }
}

TEST_F(UpdaterFixture, NoFeedUrlFailsAtOnceWithoutNetwork) {
    auto updater = MakeUpdater(false, PublicKey());
    // Replaces the address that MakeUpdater has set, and must come before Init starts the work.
    updater->SetAppcastUrl("");
    ManualCheck(*updater);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"error"});
    EXPECT_EQ(prompts_.Calls(), std::vector<std::string>{"check failed"});
    // Counts connections and not requests, so even a connection without a request would fail the
    // test.
    EXPECT_EQ(server_.Connections(), 0u);
}

// Cleanup cancels what the worker is fetching: without that it would wait for the feed's
// 30 s or the download's 30 min time-out.
TEST_F(UpdaterFixture, CleanupEndsAStalledFeedWithoutCountingItAsACheck) {
    HttpsTestReply stalled = Reply(200, Feed(""));
    stalled.stallMidBody = true;
    server_.SetReplyFor(kFeedPath, stalled);
    // No check time is stored yet, so the automatic check is due as soon as Init runs.
    auto updater = MakeUpdater(true, PublicKey());
    updater->Init();
    // Makes sure the worker is in the middle of the fetch. Without this wait, Cleanup could run
    // before the request and there would be nothing to cut short.
    ASSERT_TRUE(server_.WaitForStalls(1, std::chrono::seconds(60)));
    updater->Cleanup();
    EXPECT_TRUE(TakeEvents().empty()) << "a check cut short by shutdown fails nothing";
    EXPECT_TRUE(prompts_.Calls().empty());
    Platform::Settings::SettingValue last;
    EXPECT_EQ(store_.Find(AppcastUpdater::kSettingsSection, "LastCheckTime", last),
              Platform::Settings::ReadStatus::NotFound)
        << "the next start checks again";
}

TEST_F(UpdaterFixture, CleanupEndsAStalledDownloadAndLeavesNoFile) {
    const std::string file(4000, 'u');
    server_.SetReplyFor(kFeedPath, Reply(200, Feed(Item(server_.Origin(), "2.0.0", "linux", file.size(),
                                                        Signature(file)))));
    HttpsTestReply stalled = Reply(200, file);
    stalled.stallMidBody = true;
    server_.SetReplyFor(kFilePath, stalled);
    auto updater = MakeUpdater(false, PublicKey());
    updater->Init();
    WaitIdle(1);
    updater->CheckUpdateWithUi();
    ASSERT_TRUE(server_.WaitForStalls(1, std::chrono::seconds(60)));
    updater->Cleanup();
    // Unlike a stalled automatic check, a download the user accepted does report its end, as
    // cancelled and not as an error.
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"found", "cancelled"}));
    EXPECT_EQ(prompts_.Calls(), (std::vector<std::string>{"offer 2.0.0", "download 2.0.0", "download ended"}));
    // The download's folder may remain, so only regular files count as left over.
    for (const auto& [path, mode] : Entries(Downloads())) EXPECT_FALSE(S_ISREG(mode)) << path;
}

}  // namespace
