#include "safe_stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform.h"

volatile sig_atomic_t stopSignal = 0;

namespace {

// How long the last line may wait for room in standard output before it is dropped.
constexpr int stopLineWaitMs = 1000;

// The file status flags of standard output and error before the stop, given back on the way
// out, since other processes may share their open files; -1 where nothing was changed.
volatile sig_atomic_t flagsBeforeStop[] = {-1, -1, -1};

// A pipe or socket that nobody reads, or a terminal held by Ctrl-S, blocks a write for
// ever; no line may keep the vehicle from stopping. From the stop on, a line that cannot
// go at once is dropped. Async-signal-safe.
void stopBlockingOnOutput() {
    for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd) {
        struct stat status;
        // A regular file's writes do not wait for a reader; O_NONBLOCK means nothing there.
        if (fstat(fd, &status) != 0 || S_ISREG(status.st_mode)) continue;
        int flags = fcntl(fd, F_GETFL);
        // Also where standard error shares standard output's open file, already done.
        if (flags < 0 || (flags & O_NONBLOCK) != 0) continue;
        if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) flagsBeforeStop[fd] = flags;
    }
}

void restoreOutputFlags() {
    for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (flagsBeforeStop[fd] >= 0) fcntl(fd, F_SETFL, int{flagsBeforeStop[fd]});
    }
}

void recordStopSignal(int signal) {
    if (stopSignal == 0) {
        int interruptedError = errno;
        stopSignal = signal;
        stopBlockingOnOutput();
        errno = interruptedError;
    }
}

// Only there so that a wait the process was stopped in returns when it is continued, and
// measures what is left of it from its deadline instead of starting its rest again.
void noteContinued(int) {}

[[noreturn]] void stopVehicle(const BoardChannels& channels, int signal) {
    mraa_pwm_pulsewidth_us(channels.leftWheel, 0);
    mraa_pwm_pulsewidth_us(channels.rightWheel, 0);
    mraa_pwm_pulsewidth_us(channels.cameraServo, 0);
    mraa_gpio_write(channels.busyIndicator, 0);
    // The vehicle is safe; the line waits a while for room, no longer.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    poll(&output, 1, stopLineWaitMs);
    printf("Stopped by signal %d\n", signal);
    fflush(stdout);
    restoreOutputFlags();

    // End by the same signal, so that the parent sees the true cause.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
}

}  // namespace

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = recordStopSignal;
    // One handler at a time: the first signal is the one recorded, and acted on once.
    sigset_t termination = terminationSignalSet();
    action.sa_mask = termination;
    // Not restarted: a write blocked on a full pipe gives way to the stop, as the waits do.
    action.sa_flags = 0;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&termination, signal) == 1) sigaction(signal, &action, nullptr);
    }
    // A continue must cut nothing short but the waits, which look at their deadline again.
    action.sa_handler = noteContinued;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &action, nullptr);
    action.sa_handler = SIG_IGN;
    for (int signal : ignoredSignals) {
        sigaction(signal, &action, nullptr);
    }
}

void stopIfSignalled(const BoardChannels& channels) {
    int signal = stopSignal;
    if (signal != 0) {
        stopVehicle(channels, signal);
    }
}

void waitOrStop(const BoardChannels& channels, int64_t durationUs) {
    waitMicroseconds(durationUs);
    stopIfSignalled(channels);
}
