// Records every log line the process writes, for tests to look for.
#include "Support/LogCapture.h"

#include "Platform/Debug/DebugOutput.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace TestSupport {

namespace {

// Collects the process's log lines in one shared list that tests can search or wait on. Sink()
// builds the recorder on first use and installs it as the debug sink, so lines written before the
// first LogCapture are not in the list. Write appends under the mutex and wakes waiters.
// LogCapture holds no state of its own: its methods lock or copy that one list, so Clear on one
// object empties it for all others.
class RecordingSink final : public Platform::Debug::IDebugSink {
public:
    void Write(std::string_view text) noexcept override {
        // Write is noexcept, so an allocation failure escaping from here would end the process;
        // the line is dropped instead.
        try {
            std::string line(text);
            const auto start = line.find("[Pondrell Screen]");
            if (start != std::string::npos) line.erase(0, start);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
            changed.notify_all();
        } catch (...) {
        }
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

RecordingSink& Sink() {
    static RecordingSink* const sink = [] {
        // A folder already chosen by the environment is kept; otherwise the process id separates
        // test processes running at once.
        if (std::getenv("XDG_STATE_HOME") == nullptr) {
            const auto folder = std::filesystem::temp_directory_path() / ("pondrell-test-state-" + std::to_string(::getpid()));
            std::filesystem::create_directories(folder);
            ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
        }
        auto* created = new RecordingSink;  // never destroyed: see the class comment
        Platform::Debug::SetSink(created);
        return created;
    }();
    return *sink;
}

std::size_t CountIn(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) ++count;
    }
    return count;
}

}  // namespace

LogCapture::LogCapture() { Clear(); }

void LogCapture::Clear() {
    RecordingSink& sink = Sink();
    std::lock_guard lock(sink.mutex);
    sink.lines.clear();
}

std::vector<std::string> LogCapture::Lines() const {
    RecordingSink& sink = Sink();
    std::lock_guard lock(sink.mutex);
    return sink.lines;
}

std::vector<std::string> LogCapture::Matching(const std::string& text) const {
    std::vector<std::string> result;
    for (auto& line : Lines()) {
        if (line.find(text) != std::string::npos) result.push_back(std::move(line));
    }
    return result;
}

std::size_t LogCapture::Count(const std::string& text) const { return CountIn(Lines(), text); }

bool LogCapture::WaitFor(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) const {
    RecordingSink& sink = Sink();
    std::unique_lock lock(sink.mutex);
    // The predicate runs before the first wait, so lines already recorded count. It reads
    // sink.lines directly because Count would lock the mutex this thread already holds.
    return sink.changed.wait_for(lock, timeout, [&] { return CountIn(sink.lines, text) >= count; });
}

}  // namespace TestSupport
