#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Logging/LineLimit.h"
#include "Network/Socket/NetworkEndpoint.h"
#include "Platform/Net/Socket.h"

namespace Network {

using ProbeDeadline = std::chrono::steady_clock::time_point;

// Probes one candidate (a copy the probe may write its localAddress into); true when it
// passed, with the round trip in milliseconds.
using ProbeOneFunction = std::function<bool(NetworkEndpoint& candidate, double& roundTripMs)>;

// Probes every candidate in order and keeps the one with the strictly lowest round trip
// (the earlier on a tie). True when any passed; `best` then carries the local address
// that reached it.
bool ProbeDevice(const std::vector<NetworkEndpoint>& candidates, const ProbeOneFunction& probeOne,
                 NetworkEndpoint& best, double& bestRoundTripMs);

// One candidate: its address (with the scope of its interface added) is resolved and
// each resolved address probed until one passes. False at once, without a log line, for
// an empty address or port 0. On success endpoint.localAddress is the local address that
// reached the peer. Every wait below also ends, as a failure, once `stop` is requested.
// With `lines`, its lines pass the limits of their kinds (the probed device came from
// another host's announcement).
bool ProbeTarget(NetworkEndpoint& endpoint, const std::string& id, bool useProbeRequest,
                 double timeoutSeconds, double& roundTripMs, std::stop_token stop = {},
                 Logging::LineLimits* lines = nullptr);

// One TCP connection and one exchange: a Discovery Probe Request (or a legacy ping) with
// a fresh nonce, and its validated answer. The connect and the exchange each get
// max(0.05, timeoutSeconds); the round trip is measured from the send.
bool ProbeEndpoint(const sockaddr* address, socklen_t length, const std::string& id, bool useProbeRequest,
                   double timeoutSeconds, std::string& localAddress, double& roundTripMs,
                   const std::stop_token& stop = {}, Logging::LineLimits* lines = nullptr);

// A non-blocking TCP socket connected before the deadline, or kInvalidSocket. A non-zero
// IPv6 scope makes the socket leave through that interface.
Platform::Net::Socket ConnectWithDeadline(const sockaddr* address, socklen_t length, ProbeDeadline deadline,
                                          const std::stop_token& stop = {});

// True when the socket became writable (or readable) before the deadline. An error or
// hang-up counts as ready: the following call reports it.
bool WaitSocket(Platform::Net::Socket socket, bool forWrite, ProbeDeadline deadline,
                const std::stop_token& stop = {});

// Every byte before the deadline; a closed peer or any other error fails.
bool SendAll(Platform::Net::Socket socket, const std::uint8_t* bytes, std::size_t length,
             ProbeDeadline deadline, const std::stop_token& stop = {});
bool ReceiveAll(Platform::Net::Socket socket, std::uint8_t* buffer, std::size_t length,
                ProbeDeadline deadline, const std::stop_token& stop = {});

}  // namespace Network
