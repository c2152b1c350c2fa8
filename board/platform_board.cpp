// The platform seam on the real board: the system's monotonic clock and sleeps, and
// halting through the init system.
#include <poll.h>
#include <signal.h>

#include <ctime>

#include "../src/platform.h"
#include "../src/shell_commands.h"

namespace {

int64_t monotonicNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace

int64_t readMonotonicSeconds() {
    return monotonicNowNs() / 1000000000;
}

void waitMicroseconds(int64_t durationUs) {
    if (durationUs <= 0) {
        return;
    }
    int64_t deadlineNs = monotonicNowNs() + durationUs * 1000;
    // The termination signals are held back between the test of stopSignal and the sleep
    // and let through only inside ppoll, so that one arriving in between cannot be missed.
    sigset_t termination;
    sigset_t previous;
    sigemptyset(&termination);
    for (int signal : terminationSignals) sigaddset(&termination, signal);
    sigprocmask(SIG_BLOCK, &termination, &previous);
    for (int64_t remainingNs = deadlineNs - monotonicNowNs(); stopSignal == 0 && remainingNs > 0;
         remainingNs = deadlineNs - monotonicNowNs()) {
        timespec remaining{};
        remaining.tv_sec = time_t(remainingNs / 1000000000);
        remaining.tv_nsec = long(remainingNs % 1000000000);
        ppoll(nullptr, 0, &remaining, &previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

void haltBoard() {
    runShellCommand("init 0");
}
