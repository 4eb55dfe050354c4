#pragma once

#include <string>

// The system log entries the driver tools write for an administrator: the stand-in for the
// event log, one entry per operation.
namespace Platform::EventLog {

enum class EventType { Information, Warning };

class IEventSink {
public:
    virtual ~IEventSink() = default;
    // Writes one entry; a sink that cannot write drops it, the caller never learns of it.
    virtual void Report(EventType type, const std::string& text) = 0;
};

// The systemd journal under the identifier source (PRIORITY 4 for a warning, 6 for
// information, MESSAGE the text as it stands). Without a journal nothing is written.
class JournalEventSink final : public IEventSink {
public:
    explicit JournalEventSink(std::string source) : source_(std::move(source)) {}
    void Report(EventType type, const std::string& text) override;

private:
    std::string source_;
};

}  // namespace Platform::EventLog
