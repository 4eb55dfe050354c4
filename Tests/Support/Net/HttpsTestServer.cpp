// A loopback HTTPS server with a test CA made at test time.
#include "HttpsTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "Support/Command.h"
#include "Support/TempFolder.h"

namespace TestSupport {
namespace {

// Answers HTTPS requests on the IPv6 loopback with replies a test has set, and records what the
// clients sent. The constructor prepares the TLS context and the listening socket, then starts one
// worker thread that accepts, reads, records and replies, one connection at a time. Test threads
// and the worker share the replies, the recorded requests and the counters under one mutex, and a
// condition variable wakes the waiting calls. An eventfd written by the destructor ends both the
// wait for a connection and a stalled one, so that the join can finish.
constexpr std::size_t kLargestRequest = 4 * 1024 * 1024;
constexpr int kSocketTimeoutSeconds = 10;  // a broken client cannot hold the server longer

// The test CA, a server certificate it signed and a self-signed one, in a folder that
// lives as long as the process.
class Certificates {
public:
    Certificates() {
        const std::string names = "subjectAltName=DNS:localhost,IP:::1,IP:127.0.0.1";
        // The keys stay unencrypted (-nodes), so OpenSSL can load them later without asking for a
        // passphrase.
        const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
        auto run = [](std::vector<std::string> argv, const std::vector<std::string>& more) {
            argv.insert(argv.end(), more.begin(), more.end());
            RunCommandOrThrow(argv);
        };
        run({"openssl", "req", "-x509", "-days", "7", "-subj", "/CN=Pondrell Test CA", "-keyout", Path("ca.key"),
             "-out", Path("ca.pem"), "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"},
            newKey);
        // The order matters from here: the request made by this step is signed below with the CA
        // key made by the step above.
        run({"openssl", "req", "-new", "-subj", "/CN=localhost", "-keyout", Path("server.key"), "-out",
             Path("server.csr")},
            newKey);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before openssl reads it. The names go in here because signing a request takes
        // its extensions from this file.
        std::ofstream(Path("server.ext")) << names << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
        RunCommandOrThrow({"openssl", "x509", "-req", "-days", "7", "-in", Path("server.csr"), "-CA", Path("ca.pem"),
                           "-CAkey", Path("ca.key"), "-set_serial", "2", "-extfile", Path("server.ext"), "-out",
                           Path("server.pem")});
        run({"openssl", "req", "-x509", "-days", "7", "-subj", "/CN=localhost", "-keyout", Path("foreign.key"),
             "-out", Path("foreign.pem"), "-addext", names},
            newKey);
    }
    std::string Path(const std::string& name) const { return (folder_.Path() / name).string(); }

private:
    TempFolder folder_;
};

const Certificates& TestCertificates() {
    // Made on the first call, and only once even when threads race. If making them throws, the
    // next call tries again.
    static const Certificates certificates;
    return certificates;
}

struct SslContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Owns one file descriptor and closes it once; -1 means it holds none. Copying is barred because
// two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Gives the descriptor up without closing it; the destructor then finds -1 and does nothing.
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 409: return "Conflict";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        // Any other status still gets a well-formed status line, such as "HTTP/1.1 404 Status".
        default: return "Status";
    }
}

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // A blank value has no first character to keep, and the length computed below would be
    // meaningless for it.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Parses the head; false when it is not a request line followed by header lines.
bool ParseHead(const std::string& head, HttpsTestRequest& request) {
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const auto space1 = first.find(' ');
    const auto space2 = first.find(' ', space1 + 1);
    // Both spaces must be there. In "GET /a HTTP/1.1" they are at 3 and 6, so the target is the
    // two characters from position 4, "/a".
    if (space1 == std::string::npos || space2 == std::string::npos) return false;
    request.method = first.substr(0, space1);
    request.target = first.substr(space1 + 1, space2 - space1 - 1);
    // ReadRequest passes the head with the line break of its last header but without the empty
    // line. The loop ends when nothing follows a line break: for "GET / HTTP/1.1", a break, "A: b"
    // and a break, the last break is at 20 and the size is 22.
    while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) return false;
        request.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    return true;
}

// Reads one request from the TLS connection; false when it does not arrive whole.
bool ReadRequest(SSL* ssl, HttpsTestRequest& request) {
    std::string data;
    char buffer[16384];
    std::size_t headEnd = std::string::npos;
    std::size_t wanted = 0;
    // The limit is tested before each read, so the data can pass it by at most one buffer, and a
    // request that ends beyond it is refused.
    while (data.size() <= kLargestRequest) {
        if (headEnd == std::string::npos) {
            // The search covers all data so far, which finds an end of head that was split between
            // two reads.
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                if (!ParseHead(data.substr(0, headEnd + 2), request)) return false;
                const std::string length = request.Header("Content-Length");
                // The total size of head, separator and body: a head ending at 50 with
                // Content-Length 10 gives 64, and the body starts at 54. Without the header the
                // body counts as empty.
                wanted = headEnd + 4 + (length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10));
            }
        }
        if (headEnd != std::string::npos && data.size() >= wanted) {
            request.body = data.substr(headEnd + 4, wanted - headEnd - 4);
            return true;
        }
        const int count = SSL_read(ssl, buffer, sizeof buffer);
        // A close, a TLS error and a socket time-out all end here, so a partial request is never
        // recorded.
        if (count <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(count));
    }
    return false;
}

// Sends the text in pieces of at most 1 MiB, which keeps each length within the int that SSL_write
// takes. False means that the peer may have received only a part.
bool WriteAll(SSL* ssl, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const int count = SSL_write(ssl, text.data() + written,
                                    static_cast<int>(std::min<std::size_t>(text.size() - written, 1 << 20)));
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

std::string HttpsTestRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return {};
}

// Tells a header sent with an empty value from an absent one, which Header cannot do.
bool HttpsTestRequest::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return ::strcasecmp(header.first.c_str(), name.c_str()) == 0; });
}

// What the worker and the server object share. The mutex guards the replies, requests, connections
// and stalls; the context, the listener and the port are set before the worker starts and only
// read afterwards.
struct HttpsTestServer::State {
    std::unique_ptr<SSL_CTX, SslContextDeleter> context;
    Fd listener;
    // Nobody reads this event, so once written it stays readable: it ends a stall first and then
    // the accept loop as well.
    Fd stopEvent{::eventfd(0, EFD_CLOEXEC)};
    std::uint16_t port = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    HttpsTestReply reply;
    std::map<std::string, HttpsTestReply> targetReplies;
    std::vector<HttpsTestRequest> requests;
    std::size_t connections = 0;
    std::size_t stalls = 0;
    std::thread worker;

    void Run();
    void Serve(int fd);
    // Waits until the peer closes or sends more, or the server stops.
    void WaitWhileStalled(int fd);
};

void HttpsTestServer::State::Run() {
    pollfd waiters[2] = {{listener.Get(), POLLIN, 0}, {stopEvent.Get(), POLLIN, 0}};
    for (;;) {
        if (::poll(waiters, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the listener, so a stop wins over a client that is already waiting.
        if (waiters[1].revents != 0) return;
        const int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard lock(mutex);
            ++connections;
        }
        // Runs on this same thread, so further clients wait in the listen queue until it returns,
        // also during a stall.
        Serve(fd);
    }
}

void HttpsTestServer::State::WaitWhileStalled(int fd) {
    {
        // Counted before the wait begins, so WaitForStalls can return while the client is still
        // held.
        std::lock_guard lock(mutex);
        ++stalls;
        changed.notify_all();
    }
    pollfd waiters[2] = {{fd, POLLIN, 0}, {stopEvent.Get(), POLLIN, 0}};
    // The socket time-outs do not apply to poll, so a stall lasts until the client acts or the
    // server stops. Only an interrupting signal repeats the wait.
    while (::poll(waiters, 2, -1) < 0 && errno == EINTR) {
    }
}

void HttpsTestServer::State::Serve(int rawFd) {
    // Declared before the SSL object, so it is destroyed after it and the socket is still open
    // when the TLS state is freed.
    const Fd fd(rawFd);
    const timeval limit{kSocketTimeoutSeconds, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context.get()));
    // A client that refuses the certificate ends here: it was counted as a connection but leaves
    // no request.
    if (!ssl || SSL_set_fd(ssl.get(), fd.Get()) != 1 || SSL_accept(ssl.get()) != 1) {
        // OpenSSL queues errors per thread and this thread serves the next client too, so the
        // queue is emptied on the way out.
        ERR_clear_error();
        return;
    }
    HttpsTestRequest request;
    if (!ReadRequest(ssl.get(), request)) {
        ERR_clear_error();
        return;
    }
    HttpsTestReply answer;
    {
        std::lock_guard lock(mutex);
        // Recorded before any answer is sent, so a client that has its reply can rely on Requests
        // containing the request.
        requests.push_back(request);
        const auto own = targetReplies.find(request.target);
        // Copied under the lock, so a later SetReply cannot change an answer that is being sent.
        // The target must match whole, with its query: a reply for "/a" is not used for "/a?x=1".
        answer = own != targetReplies.end() ? own->second : reply;
        changed.notify_all();
    }
    if (answer.stall) {
        WaitWhileStalled(fd.Get());
        return;
    }
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.body.size()) +
                       "\r\nConnection: close\r\n";
    for (const auto& header : answer.headers) text += header + "\r\n";
    if (answer.stallMidBody) {
        // The head already announces the full length: with a body of 5 bytes, 2 are sent and the
        // client waits for 3 more. The stall counts only if this part was written.
        if (WriteAll(ssl.get(), text + "\r\n" + answer.body.substr(0, answer.body.size() / 2))) {
            WaitWhileStalled(fd.Get());
        }
        ERR_clear_error();
        return;
    }
    text += "\r\n" + answer.body;
    // Sends the TLS close notice, so the client can tell a finished reply from a cut connection. A
    // single call does not wait for the client's own notice.
    if (WriteAll(ssl.get(), text)) SSL_shutdown(ssl.get());
    ERR_clear_error();
}

HttpsTestServer::HttpsTestServer(ServerCertificate certificate) : state_(std::make_unique<State>()) {
    // A client that leaves early must not end the test program through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const Certificates& files = TestCertificates();
    const std::string name = certificate == ServerCertificate::FromTestCa ? "server" : "foreign";
    state_->context.reset(SSL_CTX_new(TLS_server_method()));
    if (!state_->context || SSL_CTX_set_min_proto_version(state_->context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(state_->context.get(), files.Path(name + ".pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(state_->context.get(), files.Path(name + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("HttpsTestServer: TLS set-up failed");
    }

    Fd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, which lets the system choose a free one; getsockname below reads it
    // back.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (listener.Get() < 0 || state_->stopEvent.Get() < 0 ||
        ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 16) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("HttpsTestServer: cannot listen on [::1]");
    }
    state_->port = ntohs(address.sin6_port);
    // Ownership moves to the state, so the local object does not close the listening socket when
    // the constructor ends.
    state_->listener.Reset(listener.Release());
    // Started last, when all it reads is in place; a throw further up leaves no thread to join.
    // The plain pointer stays valid because the destructor joins before the state is freed.
    state_->worker = std::thread([state = state_.get()] { state->Run(); });
}

HttpsTestServer::~HttpsTestServer() {
    const std::uint64_t one = 1;
    // An eventfd takes exactly eight bytes. Without this wake-up the join below could wait for
    // ever.
    if (::write(state_->stopEvent.Get(), &one, sizeof one) != sizeof one) std::abort();
    state_->worker.join();
}

std::string HttpsTestServer::CaFile() { return TestCertificates().Path("ca.pem"); }

std::uint16_t HttpsTestServer::Port() const { return state_->port; }

std::string HttpsTestServer::Origin() const { return "https://[::1]:" + std::to_string(state_->port); }

void HttpsTestServer::SetReply(HttpsTestReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->reply = std::move(reply);
}

void HttpsTestServer::SetReplyFor(const std::string& target, HttpsTestReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->targetReplies[target] = std::move(reply);
}

std::vector<HttpsTestRequest> HttpsTestServer::Requests() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy, so the caller can read it while the worker adds more.
    return state_->requests;
}

std::size_t HttpsTestServer::Connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

bool HttpsTestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Counts from the start of the server, not from this call, so requests that came earlier
    // satisfy it at once.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

bool HttpsTestServer::WaitForStalls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->stalls >= count; });
}

// Gives the same port on every call in a process, because the bound socket is kept in a static and
// not closed here.
std::uint16_t ClosedLoopbackPort() {
    // Bound but never listening: the port stays ours, and a connection to it is refused.
    static const int holder = [] {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("ClosedLoopbackPort: bind failed");
        }
        return fd;
    }();
    sockaddr_in6 address{};
    socklen_t length = sizeof address;
    if (::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("ClosedLoopbackPort: getsockname failed");
    }
    return ntohs(address.sin6_port);
}

}  // namespace TestSupport
