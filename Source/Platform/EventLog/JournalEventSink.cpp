#include <systemd/sd-journal.h>

#include "Platform/EventLog/EventSink.h"

namespace Platform::EventLog {
namespace {

constexpr int kPriorityWarning = 4;
constexpr int kPriorityInformation = 6;

}  // namespace

void JournalEventSink::Report(EventType type, const std::string& text) {
    // A failed send (no journal socket) loses the entry and nothing else, as an event source
    // that cannot be registered does.
    sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d",
                    type == EventType::Warning ? kPriorityWarning : kPriorityInformation,
                    "SYSLOG_IDENTIFIER=%s", source_.c_str(), nullptr);
}

}  // namespace Platform::EventLog
