// The process-wide usrsctp stack and the routing of its outgoing packets to their owners.
#include "UsrsctpLibrary.h"

#include <usrsctp.h>

#include <mutex>
#include <unordered_map>

namespace rtc::usrsctp {

namespace {

struct Route {
    std::weak_ptr<void> owner;
    Output output;
};

// usrsctp's output callback carries nothing but the address, so the routes live in one
// process-wide table beside usrsctp's own process-wide state.
struct Routes {
    std::mutex mutex;
    std::unordered_map<void*, Route> byAddress;
};

Routes& TheRoutes()
{
    static Routes routes;
    return routes;
}

// Called by usrsctp, on its timer thread or inside usrsctp_sendv/usrsctp_conninput.
int OnOutput(void* address, void* buffer, std::size_t length, std::uint8_t /*tos*/,
             std::uint8_t /*setDf*/)
{
    Output output;
    std::shared_ptr<void> owner;
    {
        Routes& routes = TheRoutes();
        std::lock_guard lock(routes.mutex);
        const auto found = routes.byAddress.find(address);
        if (found == routes.byAddress.end()) {
            return -1;
        }
        owner = found->second.owner.lock();
        output = found->second.output;
    }
    if (!owner || !output) {
        return -1;
    }
    const bool sent = output(std::span(static_cast<const std::byte*>(buffer), length));
    return sent ? 0 : -1;
}

}  // namespace

void EnsureInitialized()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Port 0: no UDP encapsulation thread; packets only leave through OnOutput.
        usrsctp_init(0, &OnOutput, nullptr);
    });
}

void RegisterAddress(void* address, std::weak_ptr<void> owner, Output output)
{
    EnsureInitialized();
    {
        Routes& routes = TheRoutes();
        std::lock_guard lock(routes.mutex);
        routes.byAddress[address] = Route{std::move(owner), std::move(output)};
    }
    usrsctp_register_address(address);
}

void DeregisterAddress(void* address)
{
    usrsctp_deregister_address(address);
    Routes& routes = TheRoutes();
    std::lock_guard lock(routes.mutex);
    routes.byAddress.erase(address);
}

std::shared_ptr<void> LockOwner(void* address)
{
    Routes& routes = TheRoutes();
    std::lock_guard lock(routes.mutex);
    const auto found = routes.byAddress.find(address);
    return found == routes.byAddress.end() ? nullptr : found->second.owner.lock();
}

}  // namespace rtc::usrsctp
