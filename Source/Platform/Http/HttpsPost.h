#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Http/TransferCanceller.h"
#include "Platform/Http/WinHttpErrors.h"

// HTTPS POST and GET over libcurl: TLS 1.2 or later with peer and host checks, HTTPS only,
// no redirects followed, no cookies, the proxy from the environment.
namespace Platform::Http {

// Once per process, before any other thread starts; never undone (sends on detached
// threads may outlive main).
void GlobalInit();

struct PostRequest {
    std::string url;                   // an HTTPS URL with a host, else nothing is sent
    std::vector<std::string> headers;  // "Name: value" lines
    std::string userAgent;
    std::string_view body;              // sent as is; must outlive the call
    std::uint32_t timeoutMs = 0;        // connection and whole transfer, each
    std::size_t bodyLimit = 0;          // bytes of the answer kept; more ends the transfer
    std::string caFile;                 // empty: the system's certificate store
    // Ends the transfer at once when cancelled (PostResult::cancelled); none: it runs to
    // its end or its time-out.
    std::shared_ptr<TransferCanceller> canceller;
};

struct PostResult {
    bool completed = false;  // the exchange ended without a failure
    int status = 0;          // 0 when no status came back
    std::string body;        // at most bodyLimit bytes
    Stage failedStage = Stage::None;  // set when not completed
    // One of the numbers of WinHttpErrors.h when not completed, or kErrorHeaderNotFound
    // for a completed exchange without a status.
    int error = 0;
    bool limitReached = false;  // more than bodyLimit bytes came; the transfer was ended there
    // Ended by a cancel (not completed; error kErrorOperationCancelled).
    bool cancelled = false;
};

// Blocking; any thread.
PostResult Post(const PostRequest& request);

struct GetRequest {
    std::string url;  // an HTTPS URL with a host, else nothing is sent
    std::string userAgent;
    std::uint32_t timeoutMs = 0;  // connection and whole transfer, each
    std::size_t bodyLimit = 0;    // bytes of the answer taken; more ends the transfer
    std::string caFile;           // empty: the system's certificate store
    // 0 or more: the body is written to this descriptor instead of PostResult::body.
    int bodyFd = -1;
    // Asked now and then during the transfer; true ends it (PostResult::cancelled).
    std::function<bool()> cancelled;
    // As in PostRequest; either one ends the transfer.
    std::shared_ptr<TransferCanceller> canceller;
};

struct GetResult : PostResult {
    std::size_t bodyBytes = 0;  // bytes kept or written
};

// Blocking; any thread. A failed write to bodyFd fails the transfer (kErrorInternal).
GetResult Get(const GetRequest& request);

}  // namespace Platform::Http
