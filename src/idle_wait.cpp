/*
 * Decides how the polling loop passes the time between two passes. The mode is read from the
 * environment, then confirmed by setting up a directory watch, and falls back to spinning if that
 * fails. Each later call either returns at once or sleeps on that watch, and a watch lost on the
 * way turns the caller's mode to spin for good.
 */
#include "idle_wait.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "battery_monitor.h"
#include "command_intake.h"
#include "platform.h"

IdleMode readIdleMode() {
    const char* value = getenv(idleModeVariable);
    if (value == nullptr || *value == '\0' || strcmp(value, "spin") == 0) return IdleMode::spin;
    if (strcmp(value, "wait") == 0) return IdleMode::wait;
    fprintf(stderr, "%s='%s' is not spin or wait\n", idleModeVariable, value);
    exit(2);
}

IdleMode startIdling(IdleMode mode) {
    if (mode == IdleMode::spin) return mode;
    int error = watchWorkingDirectory(commandFileName);
    if (error == 0) return mode;
    if (error == EREMOTE) {
        fprintf(stderr,
                "The working directory is on a network file system, where a watch does not see "
                "what other machines write; %s is polled instead\n",
                commandFileName);
    } else {
        fprintf(stderr,
                "The working directory cannot be watched for %s (%s); it is polled instead\n",
                commandFileName, strerror(error));
    }
    return IdleMode::spin;
}

void idleUntilNextPass(IdleMode& mode, int64_t lastBatteryCheck) {
    // The grace for a second name runs out in time alone, and the other name may be in
    // another directory: only looking again shows when the file may be taken.
    if (mode == IdleMode::spin || commandFileAwaitsOneName()) return;
    // The extra second matches a check that needs more than 30 s: after one at 100, 130 is still
    // too early, so the sleep ends at 131.
    switch (waitForFileUntil(lastBatteryCheck + batteryCheckIntervalS + 1)) {
        case FileWait::overflowed:
            fprintf(stderr,
                    "More changes came in the working directory than its watch keeps; %s is "
                    "polled from now on\n",
                    commandFileName);
            mode = IdleMode::spin;
            break;
        case FileWait::removed:
            fprintf(stderr,
                    "The watch of the working directory has ended (the directory was removed, "
                    "or its file system unmounted); %s is polled from now on\n",
                    commandFileName);
            mode = IdleMode::spin;
            break;
        // Nothing is handled here for either result, since the next pass looks at the command file
        // and the battery clock itself.
        case FileWait::changed:
        case FileWait::due:
            break;
    }
}
