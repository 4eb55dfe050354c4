#include "Platform/Http/HttpsPost.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    int fd = -1;  // 0 or more: written there instead of kept
    std::size_t taken = 0;
    bool limitReached = false;
    bool writeFailed = false;
};

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Takes up to the limit; returning less than given makes libcurl end the transfer with
// CURLE_WRITE_ERROR, which the sink's flags tell apart from a real failure.
std::size_t TakeBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* sink = static_cast<BodySink*>(context);
    const std::size_t given = size * count;
    const std::size_t room = sink->limit - sink->taken;
    const std::size_t kept = std::min(given, room);
    if (sink->fd >= 0) {
        if (!WriteAll(sink->fd, data, kept)) {
            sink->writeFailed = true;
            return 0;
        }
    } else {
        sink->body->append(data, kept);
    }
    sink->taken += kept;
    if (given > room) {
        sink->limitReached = true;
        return 0;
    }
    return given;
}

int AskCancelled(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancelled = static_cast<const std::function<bool()>*>(context);
    return (*cancelled)() ? 1 : 0;
}

struct Failure {
    Stage stage;
    int error;
};

template <typename Result>
Result Failed(Failure failure) {
    Result result;
    result.failedStage = failure.stage;
    result.error = failure.error;
    return result;
}

template <typename Result>
Result Failed(Stage stage, int error) {
    return Failed<Result>(Failure{stage, error});
}

Failure FromCurlCode(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {Stage::SendRequest, kErrorNameNotResolved};
        case CURLE_COULDNT_CONNECT:
            return {Stage::SendRequest, kErrorCannotConnect};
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
            return {Stage::SendRequest, kErrorSecureFailure};
        case CURLE_SEND_ERROR:
            return {Stage::SendRequest, kErrorConnection};
        case CURLE_OPERATION_TIMEDOUT:
            return {Stage::ReceiveResponse, kErrorTimeout};
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return {Stage::ReceiveResponse, kErrorConnection};
        case CURLE_FAILED_INIT:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_UNKNOWN_OPTION:
        case CURLE_NOT_BUILT_IN:
            return {Stage::Open, kErrorInternal};
        default:
            return {Stage::ReceiveResponse, kErrorInternal};
    }
}

struct Common {
    const std::string& url;
    const std::string& userAgent;
    std::uint32_t timeoutMs;
    const std::string& caFile;
};

bool ConfigureCommon(CURL* handle, const Common& common, CURLU* url, BodySink& sink) {
    const long timeoutMs = static_cast<long>(std::min<std::uint32_t>(common.timeoutMs, INT32_MAX));
    bool ok = curl_easy_setopt(handle, CURLOPT_CURLU, url) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (!common.caFile.empty()) {
        ok = ok && curl_easy_setopt(handle, CURLOPT_CAINFO, common.caFile.c_str()) == CURLE_OK;
    }
    ok = ok && curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_USERAGENT, common.userAgent.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &TakeBody) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
    return ok;
}

// Runs the configured transfer and fills the outcome; `configure` adds the method's own
// options.
template <typename Result, typename Configure>
Result Perform(const Common& common, BodySink& sink, Configure configure) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, common.url.c_str(), 0) != CURLUE_OK) {
        return Failed<Result>(Stage::Open, kErrorInternal);
    }
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle || !ConfigureCommon(handle.get(), common, url.get(), sink) || !configure(handle.get())) {
        return Failed<Result>(Stage::Open, kErrorInternal);
    }
    const CURLcode code = curl_easy_perform(handle.get());
    if (sink.writeFailed) return Failed<Result>(Stage::ReceiveResponse, kErrorInternal);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.limitReached)) {
        return Failed<Result>(FromCurlCode(code));
    }
    Result result;
    result.completed = true;
    result.limitReached = sink.limitReached;
    long status = 0;
    if (curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0 &&
        status <= INT32_MAX) {
        result.status = static_cast<int>(status);
    } else {
        result.error = kErrorHeaderNotFound;
        sink.body->clear();
    }
    return result;
}

}  // namespace

void GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

PostResult Post(const PostRequest& request) {
    std::unique_ptr<curl_slist, ListDeleter> headers;
    // An empty "Expect:" keeps libcurl from waiting for "100 Continue" on large bodies.
    std::vector<std::string> lines = request.headers;
    lines.emplace_back("Expect:");
    for (const auto& line : lines) {
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (longer == nullptr) return Failed<PostResult>(Stage::Open, kErrorInternal);
        headers.release();
        headers.reset(longer);
    }
    std::string body;
    BodySink sink{&body, request.bodyLimit};
    PostResult result = Perform<PostResult>(
        Common{request.url, request.userAgent, request.timeoutMs, request.caFile}, sink, [&](CURL* handle) {
            bool ok = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
            ok = ok && curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK;
            ok = ok && curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
            return ok && curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                          static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
        });
    if (result.completed) result.body = std::move(body);
    return result;
}

GetResult Get(const GetRequest& request) {
    std::string body;
    BodySink sink{&body, request.bodyLimit, request.bodyFd};
    GetResult result = Perform<GetResult>(
        Common{request.url, request.userAgent, request.timeoutMs, request.caFile}, sink, [&](CURL* handle) {
            bool ok = curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L) == CURLE_OK;
            if (request.cancelled) {
                ok = ok && curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
                ok = ok && curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &AskCancelled) == CURLE_OK;
                ok = ok && curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &request.cancelled) == CURLE_OK;
            }
            return ok;
        });
    result.cancelled = request.cancelled && !result.completed && request.cancelled();
    if (result.completed) {
        result.body = std::move(body);
        result.bodyBytes = sink.taken;
    }
    return result;
}

}  // namespace Platform::Http
