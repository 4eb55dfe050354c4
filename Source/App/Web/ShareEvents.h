#pragma once

#include <functional>
#include <string>

#include "WebService.h"

namespace Screen {

// One share event, copied whole into its sending thread.
struct UsageEvent {
    std::string version;
    std::wstring path;
    std::string url;  // UTF-8, for the log
    std::string event;
    std::string label;
};

// Sends one share event and waits for the answer (5000 ms at most); logs (HTTP) the
// payload, then the status or the failing stage with its error number. The answer's body
// is not read.
void SendUsageEvent(const UsageEvent& event, const WebService& service);

// Tells the web service that a Mirror or an Extend started. Each call returns at once and
// sends on its own detached thread, never retried; without a configured service nothing
// is sent.
class ShareEventSender {
public:
    // `onSent` (tests) runs on the sending thread after each send has ended.
    ShareEventSender(WebService service, std::string version, std::function<void()> onSent = {});

    void PostUsageEvent(const wchar_t* path, const char* event, const char* label) const;
    void ReportMirrorStartup() const;
    void ReportExtendStarted() const;

private:
    WebService service_;
    std::string version_;
    std::function<void()> onSent_;
};

}  // namespace Screen
