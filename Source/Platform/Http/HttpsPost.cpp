/*
 * Carries out one blocking HTTPS POST or GET over libcurl and turns its outcome into a result
 * struct. Post and Get put a body sink and the cancel sources on their own stack, then hand them
 * to Perform with a lambda that adds the method's options. Perform parses the URL, configures the
 * handle, counts the transfer on the canceller, runs it and sorts the outcome. While it runs,
 * libcurl calls back into TakeBody and AskCancelled through raw pointers to those locals, so they
 * must outlive the handle.
 */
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
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Where the answer goes and why taking it stopped. `taken` stays at or below `limit`, so the
// subtraction in TakeBody cannot wrap. `body` must point to a string even when `fd` is used,
// because Perform may clear it.
struct BodySink {
    std::string* body;
    std::size_t limit;
    int fd = -1;  // 0 or more: written there instead of kept
    std::size_t taken = 0;
    bool limitReached = false;
    bool writeFailed = false;
};

// Repeats after short writes and signals until all bytes are out. A return of zero counts as
// failure, so the loop cannot spin without progress.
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
    // With a limit of 10 and 8 bytes taken, a chunk of 5 has room for 2: those 2 are kept, then
    // the transfer ends with limitReached. A body of exactly 10 bytes passes without the flag.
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

// What can end a transfer early: the request's own question and its canceller.
struct CancelSources {
    // May point to an empty std::function, so both the pointer and the function are tested before
    // the call.
    const std::function<bool()>* asked = nullptr;
    TransferCanceller* canceller = nullptr;

    bool Any() const { return canceller != nullptr || (asked != nullptr && *asked); }
    bool Cancelled() const {
        return (canceller != nullptr && canceller->IsCancelled()) || (asked != nullptr && *asked && (*asked)());
    }
};

// libcurl's progress callback: runs during every wait of the transfer, also while no byte
// moves; non-zero ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int AskCancelled(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const CancelSources*>(context)->Cancelled() ? 1 : 0;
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

// Sorts libcurl's codes into a stage and an error number. A time-out counts as ReceiveResponse
// even if it struck while connecting, and codes not listed become an internal error of that same
// stage.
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

// Holds references, so the request and the cancel sources must live until Perform returns.
struct Common {
    const std::string& url;
    const std::string& userAgent;
    std::uint32_t timeoutMs;
    const std::string& caFile;
    const CancelSources& cancel;
};

// Each option is set only if the ones before it succeeded, and Perform gives up on false, so no
// transfer runs with a certificate check left unset.
bool ConfigureCommon(CURL* handle, const Common& common, CURLU* url, BodySink& sink) {
    // Clamped because a 32-bit long would turn larger values negative: 4294967295 becomes
    // 2147483647. Zero passes through, which libcurl takes as no limit on the whole transfer and
    // its own default for connecting.
    const long timeoutMs = static_cast<long>(std::min<std::uint32_t>(common.timeoutMs, INT32_MAX));
    // libcurl keeps this pointer without copying the URL, so `url` must outlive the transfer.
    bool ok = curl_easy_setopt(handle, CURLOPT_CURLU, url) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
    // Keeps libcurl from using signals for its time-outs, which would be unsafe when several
    // threads send.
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
    // libcurl leaves the progress callback off by default, so NOPROGRESS must be cleared for
    // AskCancelled to run.
    if (common.cancel.Any()) {
        ok = ok && curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
        ok = ok && curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &AskCancelled) == CURLE_OK;
        ok = ok && curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &common.cancel) == CURLE_OK;
    }
    return ok;
}

// Drives the transfer to its end like curl_easy_perform, but its waits also wake when the
// canceller is cancelled, so the progress callback is asked at once and not only at
// libcurl's next idle tick (up to a second later).
CURLcode RunTransfer(CURL* easy, const TransferCanceller* canceller) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
    curl_waitfd wake{canceller != nullptr ? canceller->WakeFd() : -1, CURL_WAIT_POLLIN, 0};
    // Stands if the loop breaks before the transfer is done; FromCurlCode then reports an internal
    // error of the Open stage.
    CURLcode result = CURLE_FAILED_INIT;
    int running = 1;
    while (curl_multi_perform(multi.get(), &running) == CURLM_OK && running != 0) {
        // The wake event stays readable once set: after it has been seen, waiting on it
        // again would only spin until libcurl calls back.
        const bool watchWake = wake.fd >= 0 && !canceller->IsCancelled();
        // The one-second cap lets a cancel be noticed even without a wake event, as the next
        // perform call asks the progress callback again.
        if (curl_multi_poll(multi.get(), watchWake ? &wake : nullptr, watchWake ? 1u : 0u, 1000, nullptr) !=
            CURLM_OK) {
            break;
        }
    }
    int queued = 0;
    // The outcome must be read before the handle is removed, since removal discards its pending
    // messages.
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

template <typename Result>
Result Cancelled(CURL* handle) {
    // Once the request has gone out, the cancel fell on the wait for the answer.
    long requestBytes = 0;
    // Perform passes null when the cancel came before the run, which counts as SendRequest.
    const bool sent = handle != nullptr && curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &requestBytes) == CURLE_OK &&
                      requestBytes > 0;
    Result result = Failed<Result>(sent ? Stage::ReceiveResponse : Stage::SendRequest, kErrorOperationCancelled);
    result.cancelled = true;
    return result;
}

// Runs the configured transfer and fills the outcome; `configure` adds the method's own
// options.
template <typename Result, typename Configure>
Result Perform(const Common& common, BodySink& sink, Configure configure) {
    // Declared before the handle so that it is destroyed after it.
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, common.url.c_str(), 0) != CURLUE_OK) {
        return Failed<Result>(Stage::Open, kErrorInternal);
    }
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle || !ConfigureCommon(handle.get(), common, url.get(), sink) || !configure(handle.get())) {
        return Failed<Result>(Stage::Open, kErrorInternal);
    }
    // Counted before the cancel is checked: after Cancel, either WaitIdle sees this transfer or
    // the check below sees the cancel. In the other order a transfer could slip between the two.
    const TransferCanceller::Transfer counted(common.cancel.canceller);
    if (common.cancel.Cancelled()) return Cancelled<Result>(nullptr);
    const CURLcode code = RunTransfer(handle.get(), common.cancel.canceller);
    // Comes first because a failed write also ends in CURLE_WRITE_ERROR and must not pass for a
    // reached limit.
    if (sink.writeFailed) return Failed<Result>(Stage::ReceiveResponse, kErrorInternal);
    if (code == CURLE_ABORTED_BY_CALLBACK) return Cancelled<Result>(handle.get());
    // Stopping at the limit is a completed exchange: 15 bytes against a limit of 10 give the first
    // 10 and limitReached. A status such as 404 is completed too, as libcurl is not told to fail
    // on it.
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
    // libcurl does not copy the list, so it lives here until Perform has returned.
    std::unique_ptr<curl_slist, ListDeleter> headers;
    // An empty "Expect:" keeps libcurl from waiting for "100 Continue" on large bodies.
    std::vector<std::string> lines = request.headers;
    lines.emplace_back("Expect:");
    for (const auto& line : lines) {
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (longer == nullptr) return Failed<PostResult>(Stage::Open, kErrorInternal);
        // Appending to a non-empty list returns the same head, so ownership is released first;
        // reset alone would free the list it is about to hold. If the append fails, the old list
        // is still owned and gets freed.
        headers.release();
        headers.reset(longer);
    }
    std::string body;
    BodySink sink{&body, request.bodyLimit};
    const CancelSources cancel{nullptr, request.canceller.get()};
    PostResult result = Perform<PostResult>(
        Common{request.url, request.userAgent, request.timeoutMs, request.caFile, cancel}, sink, [&](CURL* handle) {
            bool ok = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
            ok = ok && curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK;
            // The body is not copied and need not end in a zero byte, hence the explicit size
            // below.
            ok = ok && curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
            return ok && curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                                          static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
        });
    // Bytes received before a failure are dropped.
    if (result.completed) result.body = std::move(body);
    return result;
}

GetResult Get(const GetRequest& request) {
    std::string body;
    BodySink sink{&body, request.bodyLimit, request.bodyFd};
    // The question is asked once before anything is sent and then from the progress callback, on
    // the thread that called Get.
    const CancelSources cancel{&request.cancelled, request.canceller.get()};
    GetResult result = Perform<GetResult>(
        Common{request.url, request.userAgent, request.timeoutMs, request.caFile, cancel}, sink,
        [](CURL* handle) { return curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L) == CURLE_OK; });
    // After a failure bodyBytes stays 0, though part of the body may already have been written to
    // the descriptor.
    if (result.completed) {
        result.body = std::move(body);
        result.bodyBytes = sink.taken;
    }
    return result;
}

}  // namespace Platform::Http
