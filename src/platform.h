// The controller's seam to its platform, beside the libmraa calls themselves:
// the clock, waits and halting. The board build links board/, the host build sim/.
#pragma once

#include <cstdint>

// Whole seconds of a clock that only goes forward; setting the wall clock does not move it.
int64_t readMonotonicSeconds();

// Blocks for durationUs microseconds; a duration of 0 or less returns at once.
// A signal that interrupts the wait does not shorten it.
void waitMicroseconds(int64_t durationUs);

// Asks the operating system to halt the machine and returns at once; the controller
// keeps running until the shutdown stops it.
void haltBoard();
