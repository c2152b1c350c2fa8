// The platform seam on the real board: the system's monotonic clock and sleeps, and
// halting through the init system.
#include <cerrno>
#include <ctime>

#include "../src/platform.h"
#include "../src/shell_commands.h"

int64_t readMonotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec};
}

void waitMicroseconds(int64_t durationUs) {
    if (durationUs <= 0) {
        return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    int64_t deadlineNs = int64_t{deadline.tv_nsec} + durationUs % 1000000 * 1000;
    deadline.tv_sec += time_t(durationUs / 1000000 + deadlineNs / 1000000000);
    deadline.tv_nsec = long(deadlineNs % 1000000000);
    // An absolute deadline makes a wait that a signal interrupted go on for just the rest.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void haltBoard() {
    runShellCommand("init 0");
}
