// The clock that the benchmark programs time with. They print one line per sample,
// "NAME MICROSECONDS", and leave the medians and percentiles to scripts/bench.sh, which
// pools the samples of several runs.
#pragma once

#include <cstdint>
#include <ctime>

// Nanoseconds of CLOCK_MONOTONIC.
inline int64_t monotonicNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}
