#pragma once

#include "Support/ChildProcess.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

// Why network namespaces cannot be used here (not root, or the kernel refuses
// namespaces, veth or dummy links), or empty when they can. Checked once per process.
std::string NetNamespaceUnavailableReason();

// Skips the current test with the reason when namespaces are not available.
#define PONDRELL_REQUIRE_NETNS()                                                      \
    do {                                                                              \
        const std::string pondrellNetnsReason = ::TestSupport::NetNamespaceUnavailableReason(); \
        if (!pondrellNetnsReason.empty()) {                                           \
            GTEST_SKIP() << pondrellNetnsReason;                                      \
        }                                                                             \
    } while (false)

// A simulated host: a named network namespace ("pondrell-<pid>-<n>") with its
// loopback up and duplicate address detection off for every link made in it.
// Destroying it removes it with every link inside (a veth pair goes with either end).
// Namespaces left by a test process that died are removed when the next one starts.
// Every method throws std::runtime_error when a command fails.
class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& Name() const { return name_; }
    std::string Path() const { return "/run/netns/" + name_; }

    // Runs "ip -n <name> <args...>" and returns its output.
    std::string Ip(const std::vector<std::string>& args) const;

    // A dummy link, up: an ARP-less Ethernet link where every packet routed into it
    // vanishes without reply (the dummy driver, or ifb where the kernel lacks it).
    void AddDummy(const std::string& link) const;
    // An address ("2001:db8::1/64") added with nodad.
    void AddAddress(const std::string& link, const std::string& cidr) const;
    void SetUp(const std::string& link) const;
    // Switches DAD on (with many probes, so addresses stay tentative for seconds) or off.
    void SetDad(const std::string& link, bool on) const;
    std::uint32_t IndexOf(const std::string& link) const;
    // The link-local address of a link (without zone), waiting until it exists.
    std::string LinkLocalAddress(const std::string& link) const;
    // Waits until no address in the namespace is tentative; false on time-out.
    bool WaitNoTentative(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Runs fn on a thread inside the namespace and returns its result (exceptions are
    // passed on). Sockets made there belong to the namespace.
    template <typename F>
    auto Run(F&& fn) const -> decltype(fn()) {
        using Result = decltype(fn());
        std::packaged_task<Result()> task([this, &fn]() -> Result {
            Enter();
            return fn();
        });
        auto future = task.get_future();
        std::thread(std::move(task)).join();
        return future.get();
    }

    // A thread that runs fn inside the namespace; the caller joins it.
    std::thread StartThread(std::function<void()> fn) const;

    // A child program inside the namespace, with its own host name when given.
    ChildProcess Spawn(const std::vector<std::string>& argv, std::optional<std::string> hostName = {}) const;

    // Moves the calling thread into the namespace.
    void Enter() const;

private:
    std::string name_;
};

// A veth pair between two namespaces (both ends up, DAD off unless dadOn).
void ConnectVeth(const NetNamespace& a, const std::string& linkA, const NetNamespace& b,
                 const std::string& linkB, bool dadOn = false);

// Two simulated hosts joined by a veth pair, "va" in a and "vb" in b, with each end's
// link-local address (without zone) and interface index.
struct LinkedHosts {
    LinkedHosts();

    // Adds /64 addresses to a's and b's ends of the link and waits until none is tentative;
    // false on time-out.
    bool AddAddresses(const std::vector<std::string>& onA, const std::vector<std::string>& onB);

    NetNamespace a;
    NetNamespace b;
    std::string addressA;
    std::string addressB;
    std::uint32_t indexA = 0;
    std::uint32_t indexB = 0;
};

// Names of the kit's namespaces that exist now (for leak checks).
std::vector<std::string> ExistingKitNamespaces();

}  // namespace TestSupport
