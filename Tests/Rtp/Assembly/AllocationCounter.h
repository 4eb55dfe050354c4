#pragma once

#include <cstdint>

// Heap allocations made through operator new in this program so far (the benchmark
// program replaces operator new to count them).
uint64_t AllocationCount();
