// Sleeping until a deadline on the monotonic clock, as the controller's waits do on the
// board and the simulated board's real-time share of them does on the host.
#pragma once

#include <cstdint>

// Nanoseconds of a clock that only goes forward; setting the wall clock does not move it.
int64_t monotonicNowNs();

// Sleeps until deadlineNs of that clock, or until stopSignal is set, whichever comes
// first; returns at once if it already is. The deadline holds to the kernel's timer slack
// (a poll timeout may end up to 0.1 % late: 50 ms on the longest manoeuvre), and a stop and
// continue of the process in the middle does not move it.
void sleepUntilNs(int64_t deadlineNs);

// The same, also ending as soon as fd is readable (-1: never), which it returns.
bool sleepUntilNsOrReadable(int64_t deadlineNs, int fd);
