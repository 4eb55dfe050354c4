// One SharePeer instance in its own network namespace and X server, driven over its pipes.
#include "ShareHost.h"

#include "Support/Desktop/DesktopSession.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace Share::Test {

using namespace std::chrono_literals;

// Runs one program in a network namespace with its own session bus and folders, and turns its
// output lines into something a test can search and wait on. The constructor brings up display,
// bus and program in that order; a reader thread then appends lines to lines_ under mutex_ and
// signals changed_. Ask and WaitFor sleep on that signal and scan from an index, so a Mark taken
// before a command keeps older lines from matching. The free functions at the end link two hosts,
// read numbers out of lines and compare pictures.
ShareHost::ShareHost(const TestSupport::NetNamespace& ns, const ShareHostOptions& options, const ShareHostPlace& place)
    : ns_(ns) {
    display_ = place.display;
    if (display_.empty()) {
        xvfb_ = std::make_unique<TestSupport::XvfbServer>(options.width, options.height, 24,
                                                          TestSupport::ChildOptions{ns.Path(), std::nullopt, {}});
        display_ = xvfb_->DisplayName();
    }
    bus_ = std::make_unique<TestSupport::DBusDaemon>(folder_.Path());
    TestSupport::MakeSessionFolders(folder_.Path());
    // The session's words come first, then the prefix, then the program, so a prefix such as
    // taskset takes the program as its argument.
    std::vector<std::string> argv =
        TestSupport::SessionEnvironment(folder_.Path(), display_, bus_->Address());
    argv.insert(argv.end(), options.prefix.begin(), options.prefix.end());
    argv.push_back(options.program);
    peer_ = std::make_unique<TestSupport::ChildProcess>(
        argv, TestSupport::ChildOptions{ns.Path(), std::nullopt, place.bindMounts});
    // Started only once peer_ is set, which ReadLines uses, and before the first Ask, which sees
    // only lines this thread has stored.
    reader_ = std::thread([this] { ReadLines(); });
    for (const auto& command : options.beforeStart) Send(command);
    const auto ready = Ask("start", "ready port=", 30s);
    if (!ready || std::sscanf(ready->c_str(), "ready port=%hu", &port_) != 1) {
        // A throwing constructor skips the destructor, and destroying a thread that is still
        // joinable terminates the process.
        StopReading();
        throw std::runtime_error("SharePeer did not start");
    }
}

void ShareHost::StopReading() {
    {
        // The lock is released before the join: the reader takes the same mutex on each turn and
        // could otherwise never reach its exit.
        std::lock_guard lock(mutex_);
        stopReading_ = true;
    }
    if (reader_.joinable()) reader_.join();
}

ShareHost::~ShareHost() {
    // The reader keeps draining output while the program quits, so a full pipe cannot hold it up;
    // it is joined only afterwards.
    if (peer_) {
        peer_->Write("quit\n");
        peer_->CloseInput();
        if (!peer_->Wait(10s)) peer_->Kill();
    }
    StopReading();
}

void ShareHost::ReadLines() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopReading_) return;
        }
        const auto line = peer_->ReadLine(100ms);
        if (!line) {
            // Also the end of the output, which ReadLine reports at once.
            std::this_thread::sleep_for(10ms);
            continue;
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(*line);
        changed_.notify_all();
    }
}

void ShareHost::Send(const std::string& command) { peer_->Write(command + "\n"); }

std::optional<std::string> ShareHost::Ask(const std::string& command, const std::string& answer,
                                          std::chrono::milliseconds timeout) {
    // Taken before sending, or an answer that arrives at once would lie before the search's start.
    const std::size_t from = Mark();
    Send(command);
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            // With position 0, rfind tests only the line's beginning: "ready port=" matches "ready
            // port=4100" but not "not ready port=".
            if (lines_[i].rfind(answer, 0) == 0) {
                found = lines_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::string ShareHost::DayLogs() const { return TestSupport::SessionDayLogs(folder_.Path()); }

std::size_t ShareHost::Mark() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

std::optional<std::string> ShareHost::WaitFor(const std::string& text, std::chrono::milliseconds timeout,
                                              std::size_t from) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // Kept between wake-ups, so each line is examined once; this relies on lines_ only growing.
    std::size_t next = from;
    // The condition is tested before any sleep, so a timeout of 0 still finds a line that is
    // already there.
    changed_.wait_for(lock, timeout, [&] {
        for (; next < lines_.size(); ++next) {
            if (lines_[next].find(text) != std::string::npos) {
                found = lines_[next];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::string> ShareHost::Lines(std::size_t from) const {
    std::lock_guard lock(mutex_);
    // A start past the end gives an empty list; without this check the range would begin after its
    // end.
    if (from >= lines_.size()) return {};
    return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

void ShareHost::OnScreen(const std::function<void(TestSupport::XTestClient&)>& body) const {
    ns_.Run([&] {
        TestSupport::RunWithDisplay(display_, [&] {
            TestSupport::XTestClient screen;
            body(screen);
        });
    });
}

std::unique_ptr<TestSupport::XTestClient> ShareHost::OpenScreen() const {
    std::unique_ptr<TestSupport::XTestClient> screen;
    // Only the opening needs the namespace and display set; the client then outlives both calls.
    ns_.Run([&] { TestSupport::RunWithDisplay(display_, [&] { screen = std::make_unique<TestSupport::XTestClient>(); }); });
    return screen;
}

bool ShareHost::HasMappedWindow() const {
    bool mapped = false;
    OnScreen([&](TestSupport::XTestClient& screen) {
        Display* display = screen.connection().display();
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, screen.connection().root(), &root, &parent, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
                mapped = true;
            }
        }
        if (children) XFree(children);
    });
    return mapped;
}

void ShareHost::Kill() { peer_->Kill(); }

bool Introduce(ShareHost& a, ShareHost& b, const TestSupport::LinkedHosts& hosts) {
    // A scope index has meaning only on the host that uses it, so each command puts its own host's
    // index on both addresses.
    const std::string scopeA = "%" + std::to_string(hosts.indexA);
    const std::string scopeB = "%" + std::to_string(hosts.indexB);
    return a.Ask("endpoint " + hosts.addressB + scopeA + " " + std::to_string(b.Port()) + " " + hosts.addressA +
                     scopeA,
                 "endpoint set") &&
           b.Ask("endpoint " + hosts.addressA + scopeB + " " + std::to_string(a.Port()) + " " + hosts.addressB +
                     scopeB,
                 "endpoint set");
}

long long NumberAfter(const std::string& line, const std::string& key) {
    const auto at = line.find(key);
    // Text without digits after the key gives 0, so -1 means only that the key is missing or the
    // number is -1 itself. For "round 12 won" and "round ", parsing starts at index 6 and gives
    // 12.
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size());
}

long long LastRound(const ShareHost& claimant) {
    long long last = 0;
    for (const std::string& line : claimant.Lines()) {
        if (line.rfind("round ", 0) == 0) last = std::max(last, NumberAfter(line, "round "));
    }
    return last;
}

void PrintLastLines(const ShareHost& host, const std::string& name, std::size_t count) {
    const auto lines = host.Lines();
    // Capped so that the unsigned subtraction below cannot wrap: 40 lines with a count of 120
    // start at index 0.
    const std::size_t shown = std::min(lines.size(), count);
    std::cout << "--- last " << shown << " lines of " << name << "\n";
    for (std::size_t i = lines.size() - shown; i < lines.size(); ++i) std::cout << lines[i] << "\n";
}

double LumaPsnr(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, int width,
                const std::function<bool(int x, int y)>& counted) {
    if (a.size() != b.size() || a.empty() || width <= 0) return 0;
    const auto luma = [](std::uint32_t rgb) {
        // The weights add up to 1, so luma stays within 0 to 255, the peak used for the result.
        return 0.2126 * ((rgb >> 16) & 0xFF) + 0.7152 * ((rgb >> 8) & 0xFF) + 0.0722 * (rgb & 0xFF);
    };
    double squares = 0;
    std::size_t samples = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int x = static_cast<int>(i % static_cast<std::size_t>(width));
        const int y = static_cast<int>(i / static_cast<std::size_t>(width));
        // An empty function is tested first, as calling it would throw.
        if (counted && !counted(x, y)) continue;
        const double difference = luma(a[i]) - luma(b[i]);
        squares += difference * difference;
        ++samples;
    }
    if (samples == 0) return 0;
    const double mse = squares / static_cast<double>(samples);
    // Equal pictures would divide by zero. If luma differs by 5 at each counted pixel, mse is 25
    // and the result is about 34.15 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace Share::Test
