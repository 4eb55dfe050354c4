#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

struct HttpsTestRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;

    // The value of the first header of that name (any case); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct HttpsTestReply {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra "Name: value" lines
    bool stall = false;  // read the request, then answer nothing until the client leaves
    // Send the head (with the whole body's length) and the first half of the body, then
    // nothing more until the client leaves.
    bool stallMidBody = false;
};

enum class ServerCertificate {
    FromTestCa,  // signed by the test CA (CaFile), for localhost, ::1 and 127.0.0.1
    SelfSigned,  // the same names, but from no CA a client trusts
};

// An HTTPS/1.1 server on [::1] and a port of the system's choosing, for one test. It
// serves one connection at a time, records every request and gives each the current
// reply, then closes the connection. The certificates are made once per process with the
// openssl command in a temporary folder.
class HttpsTestServer {
public:
    explicit HttpsTestServer(ServerCertificate certificate = ServerCertificate::FromTestCa);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // The test CA's certificate file (PEM), for the client's trust.
    static std::string CaFile();

    std::uint16_t Port() const;
    // "https://[::1]:<port>"
    std::string Origin() const;

    void SetReply(HttpsTestReply reply);
    // The reply for requests to this target (path and query), ahead of SetReply's.
    void SetReplyFor(const std::string& target, HttpsTestReply reply);
    std::vector<HttpsTestRequest> Requests() const;
    // Accepted TCP connections, whether or not a request followed.
    std::size_t Connections() const;
    // Waits until at least `count` connections were left stalled (stall or stallMidBody,
    // after what comes before the stall was sent); false on time-out.
    bool WaitForStalls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until at least `count` requests were recorded; false on time-out.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A port on [::1] where nothing listens (a connection is refused).
std::uint16_t ClosedLoopbackPort();

}  // namespace TestSupport
