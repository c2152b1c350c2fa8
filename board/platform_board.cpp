// The platform seam on the real board: the system's monotonic clock and sleeps, and
// halting through the init system.
#include "../src/platform.h"
#include "../src/shell_commands.h"
#include "monotonic_wait.h"

int64_t readMonotonicSeconds() {
    return monotonicNowNs() / 1000000000;
}

void waitMicroseconds(int64_t durationUs) {
    if (durationUs <= 0) {
        return;
    }
    sleepUntilNs(monotonicNowNs() + durationUs * 1000);
}

void haltBoard() {
    runShellCommand("init 0");
}
