#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace Screen {

class InstanceLock;

// The first instance's activation socket in its runtime folder: each connection may send
// at most 16 bytes within the deadline; exactly "activate" calls `onActivate` (UI thread).
class ActivationServer {
public:
    // Replaces a stale socket left by an instance that died; only the lock's holder may.
    ActivationServer(const InstanceLock& lock, std::function<void()> onActivate,
                     std::chrono::milliseconds deadline = std::chrono::milliseconds(1000));
    ~ActivationServer();
    ActivationServer(const ActivationServer&) = delete;
    ActivationServer& operator=(const ActivationServer&) = delete;

    // False when the socket could not be made (`Error` says why).
    bool Listening() const;
    std::string Error() const;

private:
    std::shared_ptr<const std::function<void()>> onActivate_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace Screen
