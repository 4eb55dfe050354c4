#include "Platform/Http/HttpsPost.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace Platform::Http {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct BodySink {
    std::string* body;
    std::size_t limit;
    bool limitReached = false;
};

// Keeps up to the limit; returning less than given makes libcurl end the transfer with
// CURLE_WRITE_ERROR, which the sink's flag tells apart from a real failure.
std::size_t KeepBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* sink = static_cast<BodySink*>(context);
    const std::size_t given = size * count;
    const std::size_t room = sink->limit - sink->body->size();
    if (given > room) {
        sink->body->append(data, room);
        sink->limitReached = true;
        return 0;
    }
    sink->body->append(data, given);
    return given;
}

PostResult Failed(Stage stage, int error) {
    PostResult result;
    result.failedStage = stage;
    result.error = error;
    return result;
}

PostResult FromCurlCode(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Failed(Stage::SendRequest, kErrorNameNotResolved);
        case CURLE_COULDNT_CONNECT:
            return Failed(Stage::SendRequest, kErrorCannotConnect);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return Failed(Stage::SendRequest, kErrorSecureFailure);
        case CURLE_SEND_ERROR:
            return Failed(Stage::SendRequest, kErrorConnection);
        case CURLE_OPERATION_TIMEDOUT:
            return Failed(Stage::ReceiveResponse, kErrorTimeout);
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return Failed(Stage::ReceiveResponse, kErrorConnection);
        case CURLE_FAILED_INIT:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_NOT_BUILT_IN:
            return Failed(Stage::Open, kErrorInternal);
        default:
            return Failed(Stage::ReceiveResponse, kErrorInternal);
    }
}

bool Configure(CURL* handle, const PostRequest& request, CURLU* url, curl_slist* headers, BodySink& sink) {
    const long timeoutMs = static_cast<long>(std::min<std::uint32_t>(request.timeoutMs, INT32_MAX));
    bool ok = curl_easy_setopt(handle, CURLOPT_CURLU, url) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (!request.caFile.empty()) {
        ok = ok && curl_easy_setopt(handle, CURLOPT_CAINFO, request.caFile.c_str()) == CURLE_OK;
    }
    ok = ok && curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_USERAGENT, request.userAgent.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &KeepBody) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    return ok;
}

}  // namespace

void GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

PostResult Post(const PostRequest& request) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
        return Failed(Stage::Open, kErrorInternal);
    }
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return Failed(Stage::Open, kErrorInternal);

    std::unique_ptr<curl_slist, ListDeleter> headers;
    // An empty "Expect:" keeps libcurl from waiting for "100 Continue" on large bodies.
    std::vector<std::string> lines = request.headers;
    lines.emplace_back("Expect:");
    for (const auto& line : lines) {
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (longer == nullptr) return Failed(Stage::Open, kErrorInternal);
        headers.release();
        headers.reset(longer);
    }

    PostResult result;
    BodySink sink{&result.body, request.bodyLimit};
    if (!Configure(handle.get(), request, url.get(), headers.get(), sink)) {
        return Failed(Stage::Open, kErrorInternal);
    }
    const CURLcode code = curl_easy_perform(handle.get());
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.limitReached)) {
        return FromCurlCode(code);
    }
    result.completed = true;
    long status = 0;
    if (curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0 &&
        status <= INT32_MAX) {
        result.status = static_cast<int>(status);
    } else {
        result.error = kErrorHeaderNotFound;
        result.body.clear();
    }
    return result;
}

}  // namespace Platform::Http
