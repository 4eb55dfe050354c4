// Posting share events to the web service, each from a thread of its own.
#include "ShareEvents.h"

#include "Detached.h"
#include "JsonEscape.h"
#include "Logging/Logger.h"
#include "Platform/Http/HttpsPost.h"
#include "Platform/Text/Utf.h"

namespace Screen {
namespace {

// Reports share starts to the web service without holding up the caller. The two report methods
// pass a fixed path, event name and label to PostUsageEvent, which builds a UsageEvent and hands
// it to a detached thread, where SendUsageEvent posts it and logs the outcome. That outcome goes
// to the log alone.
constexpr std::uint32_t kShareEventTimeoutMs = 5000;

void LogHttp(const std::string& text) { Logging::Log("[Pondrell Screen][HTTP] " + text); }

}  // namespace

void SendUsageEvent(const UsageEvent& event, const WebService& service) {
    const std::string body =
        "{\"event\":\"" + JsonEscape(event.event) + "\",\"version\":\"" + JsonEscape(event.version) + "\"}";
    LogHttp(event.label + " event sending url=" + event.url + " payload=" + body +
            " payloadBytes=" + std::to_string(body.size()));

    Platform::Http::PostRequest request;
    request.url = event.url;
    request.headers = {"Content-Type: application/json", "Accept: application/json"};
    request.userAgent = "Pondrell Screen";
    request.body = body;
    request.timeoutMs = kShareEventTimeoutMs;
    request.caFile = service.caFile;
    request.canceller = service.transfers;
    const Platform::Http::PostResult result = Platform::Http::Post(request);
    if (!result.completed) {
        LogHttp(event.label + " event failed stage=" + Platform::Http::StageName(result.failedStage) +
                " error=" + std::to_string(result.error));
    } else if (result.status == 0) {
        // A request can complete and still yield no status, so this case is logged apart from a
        // failed stage.
        LogHttp(event.label + " event completed httpStatus=unknown queryError=" + std::to_string(result.error));
    } else {
        LogHttp(event.label + " event completed httpStatus=" + std::to_string(result.status));
    }
}

ShareEventSender::ShareEventSender(WebService service, std::string version, std::function<void()> onSent)
    : service_(std::move(service)), version_(std::move(version)), onSent_(std::move(onSent)) {}

void ShareEventSender::PostUsageEvent(const wchar_t* path, const char* event, const char* label) const {
    if (!service_.IsConfigured()) return;
    // The values follow the field order of UsageEvent; event and label are both strings, so
    // swapping them would still compile.
    UsageEvent usage{version_, path, service_.Url(Platform::Text::WideToUtf8(path)), event, label};
    // The lambda captures copies and not this, so the sender may be destroyed while a send is
    // running.
    RunDetached([usage = std::move(usage), service = service_, onSent = onSent_] {
        SendUsageEvent(usage, service);
        // Runs after a failed send as well, since SendUsageEvent reports failure through the log
        // and returns normally.
        if (onSent) onSent();
    });
}

void ShareEventSender::ReportMirrorStartup() const {
    PostUsageEvent(L"/api/pondrell/screen/windows-mirror", "mirror-screen-startup", "mirror startup");
}

void ShareEventSender::ReportExtendStarted() const {
    PostUsageEvent(L"/api/pondrell/screen/windows-extend", "extend-screen-started", "extend startup");
}

}  // namespace Screen
