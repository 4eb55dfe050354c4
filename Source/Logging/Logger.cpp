#include "Logging/Logger.h"

// Interim implementation until the daily-file logger lands: lines are dropped.
namespace Logging {

namespace {
class NullLogger final : public ILogger {
public:
    void Log(const std::string&) override {}
    bool Flush() override { return true; }
    std::vector<std::filesystem::path> ListLogFiles() override { return {}; }
};
}  // namespace

ILogger* GetLogger() {
    static NullLogger logger;
    return &logger;
}

std::wstring GetLogDirectory() { return {}; }

void Log(const std::string& message) { GetLogger()->Log(message); }

}  // namespace Logging
