// The web service at a configured https origin, and its URLs.
#include "WebService.h"

#include "Platform/Http/HttpsUrl.h"

namespace Screen {

WebService WebServiceFromOrigin(const std::string& origin, std::string caFile) {
    WebService service;
    if (Platform::Http::IsHttpsOrigin(origin)) service.origin = origin;
    service.caFile = std::move(caFile);
    return service;
}

}  // namespace Screen
