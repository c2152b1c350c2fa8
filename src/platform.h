// The controller's seam to its platform, beside the libmraa calls themselves:
// the clock, waits and halting. The board build links board/, the host build sim/.
#pragma once

#include <csignal>
#include <cstdint>

// The signals that tell the controller to stop: the system's shutdown, Ctrl-C, a lost
// terminal, and every other signal whose default would end the process with the wheels
// running, crashes aside. The real-time ones, which are not constants, are added by
// terminationSignalSet.
constexpr int terminationSignals[] = {
    SIGTERM,   SIGINT,  SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPOLL, SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The signals the controller ignores: the job-control stops (a key press must not suspend
// a vehicle with its wheels turning) and SIGPIPE (a log reader that went away).
constexpr int ignoredSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};

// Every signal that stops the controller, as a set, for handling or blocking them or giving
// them back their defaults: terminationSignals and the real-time signals, SIGRTMIN to
// SIGRTMAX (not constants: the C library keeps those below SIGRTMIN for itself).
inline sigset_t terminationSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : terminationSignals) sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
    return set;
}

// The first termination signal received, 0 while there is none. Set only by the handler.
extern volatile sig_atomic_t stopSignal;

// Microseconds of the system's monotonic clock, which the simulated board does not speed
// up: for timing what other processes do at their own pace (a shell command, a sender).
int64_t realMonotonicUs();

// Whole seconds of a clock that only goes forward; setting the wall clock does not move it.
int64_t readMonotonicSeconds();

// Blocks for durationUs microseconds; a duration of 0 or less returns at once. Ends at its
// deadline on the monotonic clock, also when the process was stopped and continued in the
// middle. Returns early as soon as stopSignal is set, and at once if it already is; any
// other signal does not shorten the wait.
void waitMicroseconds(int64_t durationUs);

// Asks the operating system to halt the machine and returns at once; the controller
// keeps running until the shutdown stops it.
void haltBoard();

// What ended a wait for the command file (waitForFileUntil).
enum class FileWait {
    changed,     // the file may have appeared or changed since the previous wait: look again
    due,         // the deadline came, or a stop
    overflowed,  // more changes came than the kernel keeps, so some are lost: the watch is closed
    removed,     // the directory went away, or its file system: the watch is closed
};

// Starts watching the working directory for changes to the file name, for waitForFileUntil;
// a second call replaces the first watch. Returns 0, or the errno value that kept the watch
// from being set; EREMOTE where the directory is on a network file system, whose watch
// would not see what other machines write there.
int watchWorkingDirectory(const char* name);

// Sleeps until the watched file may have appeared or changed, until readMonotonicSeconds()
// would return untilS or more, or until stopSignal is set; returns at once when one of them
// is the case already. A change made after the previous wait ended, before this call, ends
// it at once: a look at the file between the two misses nothing.
FileWait waitForFileUntil(int64_t untilS);
