#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "WebService.h"

namespace Screen {

// Tells the web service about the first launch for this user and the first run on each
// day (UTC+08:00). A marker file is made before each send, so a report goes out at most
// once per marker whatever the send's outcome, and is never retried.
//
// Called on the UI thread only. File checks run on the calling thread; sends run on
// detached threads holding copies of what they need, or at once on the calling thread
// when a poster is given.
class UsageReporter {
public:
    // Sends a body to a URL and returns the HTTP status (0: no status).
    using Poster = std::function<int(const std::wstring& url, const std::string& body)>;

    // An empty poster sends through PostJson; an empty state path means
    // DefaultUsageStatePath(). Without a configured service nothing is ever sent or
    // written.
    explicit UsageReporter(WebService service, Poster poster = {}, std::wstring statePath = {});

    void ReportFirstLaunch();
    void ReportWinHostDaily(std::chrono::system_clock::time_point now);

private:
    void Post(const char* path, const std::string& name, std::string body) const;

    WebService service_;
    Poster poster_;
    std::wstring statePath_;      // the first-launch marker; the daily markers lie beside it
    std::string lastDailyDate_;   // the last date ReportWinHostDaily handled in this process
};

}  // namespace Screen
