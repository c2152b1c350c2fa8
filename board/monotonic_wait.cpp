#include "monotonic_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <ctime>

#include "../src/platform.h"

namespace {

// Opened at the first wait and kept: one descriptor for the life of the process. -1 while
// none could be opened; the waits then fall back on a poll timeout.
int deadlineTimer = -1;
bool deadlineTimerTried = false;

timespec toTimespec(int64_t ns) {
    timespec value{};
    value.tv_sec = time_t(ns / 1000000000);
    value.tv_nsec = long(ns % 1000000000);
    return value;
}

void armDeadlineTimer(int64_t deadlineNs) {
    if (!deadlineTimerTried) {
        deadlineTimerTried = true;
        deadlineTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    }
    if (deadlineTimer < 0) return;
    itimerspec at{};
    at.it_value = toTimespec(deadlineNs > 0 ? deadlineNs : 1);
    if (timerfd_settime(deadlineTimer, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
        close(deadlineTimer);
        deadlineTimer = -1;
    }
}

void disarmDeadlineTimer() {
    if (deadlineTimer < 0) return;
    itimerspec never{};
    timerfd_settime(deadlineTimer, 0, &never, nullptr);
    uint64_t expirations = 0;
    if (read(deadlineTimer, &expirations, sizeof expirations) < 0) {
        // Not expired: nothing to drain.
    }
}

}  // namespace

int64_t monotonicNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int64_t realMonotonicUs() {
    return monotonicNowNs() / 1000;
}

void sleepUntilNs(int64_t deadlineNs) {
    sleepUntilNsOrReadable(deadlineNs, -1);
}

bool sleepUntilNsOrReadable(int64_t deadlineNs, int fd) {
    // The termination signals are held back between the test of stopSignal and the sleep
    // and let through only inside ppoll, so that one arriving in between cannot be missed.
    sigset_t termination = terminationSignalSet();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &termination, &previous);
    armDeadlineTimer(deadlineNs);
    bool readable = false;
    for (int64_t remainingNs = deadlineNs - monotonicNowNs();
         !readable && stopSignal == 0 && remainingNs > 0;
         remainingNs = deadlineNs - monotonicNowNs()) {
        // A descriptor of -1 is left out by ppoll.
        pollfd waitedOn[] = {{deadlineTimer, POLLIN, 0}, {fd, POLLIN, 0}};
        if (deadlineTimer >= 0) {
            ppoll(waitedOn, 2, nullptr, &previous);
        } else {
            timespec remaining = toTimespec(remainingNs);
            ppoll(waitedOn + 1, 1, &remaining, &previous);
        }
        readable = (waitedOn[1].revents & POLLIN) != 0;
    }
    disarmDeadlineTimer();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return readable;
}
