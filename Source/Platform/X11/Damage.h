#pragma once

#include <memory>

#include "Platform/X11/Connection.h"

// A damage object on the root window that reports once each time the screen goes from
// unchanged to changed; its notifies count up the connection's `damage` counter.
namespace Platform::X11 {

class RootDamage {
public:
    // Null when the server lacks the damage extension or refuses the object.
    static std::unique_ptr<RootDamage> Create(std::shared_ptr<Connection> connection);
    ~RootDamage();
    RootDamage(const RootDamage&) = delete;
    RootDamage& operator=(const RootDamage&) = delete;

    // Forgets the damage so far: drawing after this call is reported again.
    void Subtract();

private:
    RootDamage(std::shared_ptr<Connection> connection, unsigned long damage)
        : connection_(std::move(connection)), damage_(damage) {}

    std::shared_ptr<Connection> connection_;
    unsigned long damage_;
};

}  // namespace Platform::X11
