/*
 * Collects reported events in memory for a test to read back while other threads may still report;
 * one mutex guards both paths.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/EventLog/EventSink.h"

namespace TestSupport {

// Keeps every entry reported to it, in order.
class RecordingEventSink final : public Platform::EventLog::IEventSink {
public:
    using Entry = std::pair<Platform::EventLog::EventType, std::string>;

    void Report(Platform::EventLog::EventType type, const std::string& text) override {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(type, text);
    }

    // Returns a copy, so the caller can walk it while later reports extend the original.
    std::vector<Entry> Entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace TestSupport
