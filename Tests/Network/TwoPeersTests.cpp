// Two peer programs on [::1], each running one NetworkManager, talk to each other.
#include "Support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#ifndef NETWORK_PEER_PROGRAM
#error "NETWORK_PEER_PROGRAM must name the peer program"
#endif

namespace {

using namespace std::chrono_literals;

// The product alone repeats every 256 bytes. The shifted term changes every 512 bytes, so blocks
// that are swapped or lost alter the sum: byte 0 is 0, but byte 512 is 0 ^ 1 = 1.
std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    return bytes;
}

// A 32-bit FNV-1a hash over the pattern, printed as eight hex digits. The send command carries
// just a type and a size, so the peer program has to build the same pattern for the sums to agree.
// Size 0 gives the start value, 811c9dc5.
std::string Sum(std::size_t size) {
    std::uint32_t hash = 2166136261u;
    for (std::uint8_t b : Pattern(size)) hash = (hash ^ b) * 16777619u;
    char text[16];
    std::snprintf(text, sizeof text, "%08x", hash);
    return text;
}

// Keeps the peers' log files out of the user's folders.
const char* TemporaryStateFolder() {
    // Made once per test process, so both peers share the folder. mkdtemp writes the final name
    // into its argument, which is why the path is a writable array.
    static const std::string folder = [] {
        char path[] = "/tmp/pondrell-peers-XXXXXX";
        const char* made = ::mkdtemp(path);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
    return NETWORK_PEER_PROGRAM;
}

struct Peer {
    // The folder call stands in the argument list of the process, so XDG_STATE_HOME is set before
    // the child starts and inherits it.
    explicit Peer(const std::string& peerId) : id(peerId), process({TemporaryStateFolder(), peerId}) {
        const auto ready = process.ReadLine(10s);
        EXPECT_TRUE(ready.has_value());
        // Without a ready line both ports stay 0, which the test checks before it uses them.
        if (ready) std::sscanf(ready->c_str(), "ready tcp=%hu udp=%hu", &tcp, &udp);
    }
    // Sends a command and returns the next line that starts with `expectPrefix`.
    std::string Ask(const std::string& command, const std::string& expectPrefix) {
        process.Write(command + "\n");
        return Next(expectPrefix);
    }
    // Lines with another prefix are thrown away, so replies have to be asked for in the order they
    // come. The 30 s apply to each line, not to the whole search.
    std::string Next(const std::string& prefix) {
        for (;;) {
            auto line = process.ReadLine(30s);
            if (!line) return "<nothing>";
            if (line->rfind(prefix, 0) == 0) return *line;
        }
    }

    std::string id;
    TestSupport::ChildProcess process;
    std::uint16_t tcp = 0;
    std::uint16_t udp = 0;
};

TEST(TwoPeers, ExchangeFramesProbesPingsAndDatagrams) {
    Peer a("a1b2c3d4a1b2c3d4a1b2c3d4a1b2c3d4");
    Peer b("0f0e0d0c0b0a09080706050403020100");
    ASSERT_NE(a.tcp, 0);
    ASSERT_NE(b.tcp, 0);
    EXPECT_EQ(a.udp, a.tcp);

    ASSERT_EQ(a.Ask("connect ::1 " + std::to_string(b.tcp), "connect"), "connected");
    // The largest payload is 16 MiB less the 8 header bytes: 16777216 - 8 = 16777208.
    const struct {
        const char* type;
        std::size_t size;
    } frames[] = {{"53435243", 0}, {"5343564e", 1}, {"53435246", 65536}, {"53435254", 1000},
                  {"53435246", 16777208}};
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.size);
        ASSERT_EQ(a.Ask("send " + std::string(frame.type) + " " + std::to_string(frame.size), "sent"), "sent 1");
        EXPECT_EQ(b.Next("packet"), "packet type=" + std::string(frame.type) + " size=" +
                                        std::to_string(frame.size) + " sum=" + Sum(frame.size));
    }

    // Only A opened a connection, yet probes and pings have to work in both directions.
    for (Peer* prober : {&a, &b}) {
        Peer& target = prober == &a ? b : a;
        SCOPED_TRACE(prober->id);
        const std::string where = " ::1 " + std::to_string(target.tcp) + " ";
        EXPECT_EQ(prober->Ask("probe" + where + target.id + " 5000", "probe"),
                  "probe response nonce=OK id=" + target.id);
        // A probe for an id the target does not have gets no answer, while the ping below is
        // echoed whatever id it names.
        EXPECT_EQ(prober->Ask("probe" + where + "not-the-id 500", "probe"), "probe none");
        EXPECT_EQ(prober->Ask("ping" + where + "any-id 5000", "ping"), "ping echo same=1");
    }

    ASSERT_EQ(a.Ask("udp ::1 " + std::to_string(b.udp) + " 53435255 24", "udp sent"), "udp sent 1");
    // The source port is A's own UDP port, so A sends from the socket it receives on.
    EXPECT_EQ(b.Next("udp type"), "udp type=53435255 size=24 from=::1 port=" + std::to_string(a.udp));

    for (Peer* peer : {&a, &b}) {
        EXPECT_EQ(peer->Ask("quit", "stopped"), "stopped");
        EXPECT_EQ(peer->process.Wait(10s), 0);
    }
}

}  // namespace
