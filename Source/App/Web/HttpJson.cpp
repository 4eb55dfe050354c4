// POSTing a JSON body to the web service and waiting for its answer.
#include "HttpJson.h"

#include "Platform/Http/HttpsPost.h"
#include "Platform/Http/HttpsUrl.h"
#include "Platform/Text/Utf.h"

namespace Screen {
namespace {

constexpr std::size_t kBodyLimit = 65536;  // answers are small JSON objects; the rest is left unread
constexpr std::uint64_t kLargestBody = 0xFFFFFFFFu;  // the largest body a request carries

}  // namespace

HttpJsonResponse PostJson(const WebService& service, const std::wstring& url, const std::string& body,
                          std::uint32_t timeoutMs) {
    if (url.empty() || body.size() > kLargestBody) return {};
    Platform::Http::PostRequest request;
    request.url = Platform::Text::WideToUtf8(url);
    if (!Platform::Http::IsHttpsUrl(request.url)) return {};
    request.headers = {"Content-Type: application/json", "Accept: application/json", "Origin: " + service.origin,
                       "Sec-Fetch-Site: none"};
    request.userAgent = "Pondrell Screen";
    request.body = body;
    request.timeoutMs = timeoutMs;
    request.bodyLimit = kBodyLimit;
    request.caFile = service.caFile;
    request.canceller = service.transfers;
    Platform::Http::PostResult result = Platform::Http::Post(request);
    if (!result.completed || result.status == 0) return {};
    return {result.status, std::move(result.body)};
}

}  // namespace Screen
