// Reporting the first launch and the first run of each day to the web service.
#include "UsageReporter.h"

#include <sys/stat.h>

#include <cerrno>
#include "Detached.h"
#include "HttpJson.h"
#include "UsageState.h"
#include "Logging/Logger.h"
#include "Platform/Text/Utf.h"

namespace Screen {
namespace {

// Sends the first-launch and daily reports, using marker files to keep a report from going out
// twice. Both paths claim a marker through ClaimMarker and send only if they get an id back, and
// PostAndCheck then logs any status outside 200 to 299. The first-launch path claims its marker on
// the calling thread before Post, while the daily path does so inside the task it starts.
constexpr std::uint32_t kReportTimeoutMs = 10000;

void LogUsage(const std::string& text) { Logging::Log("[Pondrell Screen][Usage] " + text); }

void LogFailed(const std::string& name, const std::string& status) {
    LogUsage(name + " HTTPS report failed status=" + status);
}

// What the marker path holds: true for a file (or anything) there, false when absent.
enum class MarkerState { Present, Absent, Unknown };

MarkerState CheckMarker(const std::wstring& path) {
    struct stat info {};
    if (::stat(Platform::Text::WideToUtf8(path).c_str(), &info) == 0) return MarkerState::Present;
    // ENOTDIR means a parent in the path is not a folder, so no marker can be there. Other errors
    // leave the question open, and ReportFirstLaunch then skips the report.
    return errno == ENOENT || errno == ENOTDIR ? MarkerState::Absent : MarkerState::Unknown;
}

void PostAndCheck(const WebService& service, const UsageReporter::Poster& poster, const std::wstring& url,
                  const std::string& body, const std::string& name) {
    const int status = poster ? poster(url, body) : PostJson(service, url, body, kReportTimeoutMs).status;
    if (status >= 200 && status <= 299) return;
    LogFailed(name, status == 0 ? "network-error" : std::to_string(status));
}

// Makes a new event id and the marker holding it. The id when this run must send the
// report; empty when it must not (a failure, logged here, or a marker already there).
std::string ClaimMarker(const std::wstring& markerPath, const std::string& name) {
    // The id comes before the file because it is the file's content; when none can be made, no
    // marker is left behind and a later launch can try again.
    const std::string id = NewEventId();
    if (id.empty()) {
        LogFailed(name, "network-error");
        return {};
    }
    bool existed = false;
    if (!CreateStateFile(markerPath, id, existed)) {
        LogUsage(name + " state save failed; HTTPS report skipped");
        return {};
    }
    // An existing marker means that an earlier run, or another process since the check, has
    // claimed this report. The daily path has no check beforehand and relies on this alone.
    return existed ? std::string() : id;
}

void StartSend(std::function<void()> task, const std::string& name) {
    if (!RunDetached(std::move(task))) LogFailed(name, "network-error");
}

// The last slash is dropped, so "/a/b/c.id" gives "/a/b"; ReportWinHostDaily puts it back with
// "/win-host/".
std::wstring FolderOf(const std::wstring& path) {
    const auto slash = path.rfind(L'/');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

UsageReporter::UsageReporter(WebService service, Poster poster, std::wstring statePath)
    : service_(std::move(service)),
      poster_(std::move(poster)),
      statePath_(statePath.empty() ? DefaultUsageStatePath() : std::move(statePath)) {
    if (!service_.IsConfigured()) LogUsage("usage reports off: no web service configured");
}

void UsageReporter::ReportFirstLaunch() {
    if (!service_.IsConfigured()) return;
    switch (CheckMarker(statePath_)) {
        case MarkerState::Present: return;
        case MarkerState::Unknown: LogUsage("first-launch state check failed; HTTPS report skipped"); return;
        case MarkerState::Absent: break;
    }
    const std::string id = ClaimMarker(statePath_, "first-launch");
    if (id.empty()) return;
    Post("/api/pondrell/screen/first-launch", "first-launch", "{\"eventId\":\"" + id + "\"}");
}

void UsageReporter::ReportWinHostDaily(std::chrono::system_clock::time_point now) {
    if (!service_.IsConfigured()) return;
    const std::string date = UsageDateString(now);
    if (date.empty() || date == lastDailyDate_) return;
    // Set before the marker is claimed, so a failed attempt is not repeated for the same date in
    // this process. It is touched only outside the task and so needs no lock.
    lastDailyDate_ = date;
    const std::wstring folder = FolderOf(statePath_);
    const std::wstring markerPath =
        statePath_.empty() ? std::wstring() : folder + L"/win-host/" + Platform::Text::Utf8ToWide(date) + L".id";

    // Captures copies and not this, because the task may outlive the reporter.
    auto task = [service = service_, poster = poster_, markerPath] {
        const std::string id = ClaimMarker(markerPath, "win-host");
        if (id.empty()) return;
        const std::string body = "{\"count\":1,\"eventId\":\"" + id + "\"}";
        PostAndCheck(service, poster, Platform::Text::Utf8ToWide(service.Url("/api/pondrell/screen/win-host")),
                     body, "win-host");
    };
    // With a poster, the marker and the send are both finished when this method returns.
    if (poster_) {
        task();
    } else {
        StartSend(std::move(task), "win-host");
    }
}

void UsageReporter::Post(const char* path, const std::string& name, std::string body) const {
    const std::wstring url = Platform::Text::Utf8ToWide(service_.Url(path));
    if (poster_) {
        PostAndCheck(service_, poster_, url, body, name);
        return;
    }
    // This branch is reached only without a poster; the empty one passed here makes PostAndCheck
    // use PostJson.
    StartSend([service = service_, url, body = std::move(body), name] { PostAndCheck(service, {}, url, body, name); },
              name);
}

}  // namespace Screen
