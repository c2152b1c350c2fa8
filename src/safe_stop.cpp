#include "safe_stop.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "platform.h"

volatile sig_atomic_t stopSignal = 0;

namespace {

void recordStopSignal(int signal) {
    if (stopSignal == 0) {
        stopSignal = signal;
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
    printf("Stopped by signal %d\n", signal);
    fflush(stdout);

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
    sigemptyset(&action.sa_mask);
    // Restarted calls keep output and the wait for a shell command whole; the waits of
    // the platform are never restarted and see the signal at once.
    action.sa_flags = SA_RESTART;
    for (int signal : terminationSignals) {
        sigaction(signal, &action, nullptr);
    }
    action.sa_handler = noteContinued;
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
