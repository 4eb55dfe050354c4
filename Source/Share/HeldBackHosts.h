#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Network/Socket/HeldBackLines.h"

namespace Share {

// The lines of other hosts' work at will that bounds left out (a share's steps, a share no user
// consented to, whatever threads wrote them), kept per host until this PC consents to a share of
// that host: a stranger's shares, begun and ended on connections long gone, still show once the
// user says Yes to it. The hosts asked for most lately are kept, kHosts at most. Hosts are
// HostKey texts. Not thread-safe: the owner serialises the calls; a store itself is thread-safe.
class HeldBackHosts {
public:
    static constexpr std::size_t kHosts = 16;
    // Enough for the whole of a share, from its first step to its end, with the connections'.
    static constexpr std::size_t kLinesPerHost = 128;

    // The host's store, made when missing; at kHosts the one asked for least lately goes (a
    // connection or work that still has it keeps it until it ends).
    std::shared_ptr<Network::HeldBackLines> Of(const std::string& host);
    // The host's lines as HeldBackLines::Take gives them, forgotten; empty when none.
    std::vector<std::string> Take(const std::string& host);

private:
    struct Entry {
        std::string host;
        std::shared_ptr<Network::HeldBackLines> lines;
    };
    std::vector<Entry> entries_;  // the one asked for least lately first
};

}  // namespace Share
