#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Desktop/DBusDaemon.h"
#include "Support/Net/NetNamespace.h"
#include "Support/TempFolder.h"
#include "Support/X11/XvfbServer.h"

namespace Share::Test {

struct ShareHostOptions {
    // The SharePeer program.
    std::string program;
    int width = 1280;
    int height = 720;
    // Put before the program, e.g. {"taskset", "-c", "0,1"}.
    std::vector<std::string> prefix;
    // Sent before "start" (e.g. "rtpv2 off").
    std::vector<std::string> beforeStart;
};

// Where a host's program runs when not on an Xvfb of its own.
struct ShareHostPlace {
    // An X server to use instead of an Xvfb of the host's own (the options' size then unused).
    std::string display;
    // Folders mounted over machine folders for the program (see ChildOptions).
    std::vector<std::pair<std::string, std::string>> bindMounts;
};

// One simulated host of a two-instance test, inside one namespace of a LinkedHosts pair:
// its own X server, session bus and XDG folders, and the SharePeer program there, whose
// every output line is kept (a thread reads them, so the program never waits on its pipe).
// Throws std::runtime_error when something does not start.
class ShareHost {
public:
    ShareHost(const TestSupport::NetNamespace& ns, const ShareHostOptions& options, const ShareHostPlace& place = {});
    ~ShareHost();
    ShareHost(const ShareHost&) = delete;
    ShareHost& operator=(const ShareHost&) = delete;

    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return peer_->Pid(); }
    const std::string& DisplayName() const { return display_; }
    void Send(const std::string& command);
    // Sends the command and returns the first later line that starts with `answer`.
    std::optional<std::string> Ask(const std::string& command, const std::string& answer,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // How many lines arrived so far: a place to search from.
    std::size_t Mark() const;
    // The first line from `from` on that contains the text, waiting for it up to `timeout`.
    std::optional<std::string> WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                                       std::size_t from = 0) const;
    std::vector<std::string> Lines(std::size_t from = 0) const;
    // What the program's day log files hold on disk; "flush" first writes out what it still holds.
    std::string DayLogs() const;

    // Runs body with a client of this host's X server, inside the namespace.
    void OnScreen(const std::function<void(TestSupport::XTestClient&)>& body) const;
    // A client of the host's screen to keep: it touches no environment once open, so another
    // thread may meanwhile work on another host's screen.
    std::unique_ptr<TestSupport::XTestClient> OpenScreen() const;
    // Whether any top-level window of the X server is mapped.
    bool HasMappedWindow() const;

    // SIGKILL, then reap; the remaining output is still read.
    void Kill();

private:
    void ReadLines();
    void StopReading();

    const TestSupport::NetNamespace& ns_;
    TestSupport::TempFolder folder_{"pondrell-share-host"};
    std::unique_ptr<TestSupport::XvfbServer> xvfb_;
    std::string display_;
    std::unique_ptr<TestSupport::DBusDaemon> bus_;
    std::unique_ptr<TestSupport::ChildProcess> peer_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    bool stopReading_ = false;
    std::thread reader_;
};

// Gives each host of a LinkedHosts pair (a in its namespace a, b in b) the other's endpoint, as
// discovery would; false when one of them does not confirm.
bool Introduce(ShareHost& a, ShareHost& b, const TestSupport::LinkedHosts& hosts);

// Prints the host's last `count` lines of output under "--- last <n> lines of <name>".
void PrintLastLines(const ShareHost& host, const std::string& name, std::size_t count);

// The number after `key` in the line, or -1.
long long NumberAfter(const std::string& line, const std::string& key);

// The last round a claiming host announced ("round <n>") so far, 0 before its first.
long long LastRound(const ShareHost& claimant);

// The Y-PSNR in dB between two pictures of 0xRRGGBB pixels of the same size, over the pixels
// for which `counted(x, y)` holds (all when empty); 99 when they are equal.
double LumaPsnr(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, int width,
                const std::function<bool(int x, int y)>& counted = {});

}  // namespace Share::Test
