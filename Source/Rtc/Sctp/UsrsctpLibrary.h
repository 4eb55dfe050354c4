#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace rtc::usrsctp {

// usrsctp keeps one stack per process: it is initialised on first use and never finished
// (finishing while another connection still runs would tear its association down).
// Packets leave through one process-wide output function in AF_CONN mode; this table
// routes them by the AF_CONN address (`sconn_addr`) to the owner that registered it.

// Returns true when the packet was handed on.
using Output = std::function<bool(std::span<const std::byte> packet)>;

void EnsureInitialized();

// Registers `address` with usrsctp and routes its packets to `output`. The owner is kept
// alive (weakly locked) while `output` runs, and packets for an owner that is gone are
// dropped, so a packet that usrsctp's timer thread emits late never reaches a destroyed
// object.
void RegisterAddress(void* address, std::weak_ptr<void> owner, Output output);

// Stops the routing and deregisters `address` from usrsctp.
void DeregisterAddress(void* address);

// The registered owner of `address` while it is alive; empty otherwise.
std::shared_ptr<void> LockOwner(void* address);

}  // namespace rtc::usrsctp
