#pragma once

#include <sched.h>

namespace TestSupport {

// Runs the calling thread, and the threads it starts later, on the first `count` CPUs, so
// a benchmark measures what that many cores can do.
inline void pinToFirstCores(int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < count; ++cpu) {
        CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace TestSupport
