#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Logging/Logger.h"

namespace {

// Cost of one Log call of a typical line with the program's settings, including the share
// of the write-outs (open, append, fsync, close) that a full 1 MiB buffer triggers and of the
// writer's timed ones. Without the day-file limit, which a run this long would reach: every
// line is written.
void BM_LogTypicalLine(benchmark::State& state) {
    char pattern[] = "/tmp/pondrell-logbench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::filesystem::path folder = pattern;
    {
        Logging::LoggerOptions options;
        options.directory = (folder / "Logs").wstring();
        options.capacity = 0x100000;
        options.flushInterval = std::chrono::seconds(2);
        options.clock = [] { return std::chrono::system_clock::now(); };
        options.debugOutput = true;  // as the program runs it; the default sink drops the text
        auto logger = Logging::CreateFileLogger(std::move(options));
        const std::string line = "[Pondrell Screen][Network][Control][TCP] keepalive configured reason=\"idleMs=10000 "
                                 "intervalMs=1000\" wsaError=0 endpoint=[fe80::1%2]:15040";
        for (auto _ : state) logger->Log(line);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (line.size() + 17)));
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LogTypicalLine);

}  // namespace
