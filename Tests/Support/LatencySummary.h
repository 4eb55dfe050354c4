#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

// Figures of the measuring programs: per-picture times in milliseconds and the process's
// CPU time.
namespace TestSupport {

struct LatencySummary {
    double p50 = 0, p95 = 0, mean = 0;
};

inline LatencySummary Summarise(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const auto at = [&](std::size_t percent) {
        return values[std::min(values.size() - 1, values.size() * percent / 100)];
    };
    double sum = 0;
    for (const double value : values) sum += value;
    return {at(50), at(95), sum / double(values.size())};
}

// When a stage began and ended for one picture.
struct TimeSpan {
    std::chrono::steady_clock::time_point begin;
    std::chrono::steady_clock::time_point end;
};

// A steady-clock time in microseconds, as the engine stamps pictures.
inline std::uint64_t SteadyMicros(std::chrono::steady_clock::time_point time) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
}

inline double MillisBetween(std::chrono::steady_clock::time_point from,
                            std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// User and system time of the whole process so far.
inline double ProcessCpuMillis() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& time) { return time.tv_sec * 1000.0 + time.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// One indented line of a stage's figures.
inline void PrintStage(const char* stage, const std::vector<double>& values) {
    const LatencySummary summary = Summarise(values);
    std::printf("    %-19s p50 %6.2f ms  p95 %6.2f ms  mean %6.2f ms\n", stage, summary.p50, summary.p95,
                summary.mean);
}

}  // namespace TestSupport
