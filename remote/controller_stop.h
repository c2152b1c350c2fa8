// Stopping the controller that works in a directory, whoever started it: the one that
// holds the lock on .k47c1.lock there, as the kernel's table of file locks names it.
// The signal is the controller's own safe stop (wheels and camera 0, busy low, ended by
// that signal); its service starts it again and counts this end as asked for.
#pragma once

#include <sys/types.h>

#include <string>

namespace remote {

// The signal that asks the controller to stop: SIGUSR1, which it takes like SIGTERM, so
// that its service tells a stop on request from its own stop (SIGTERM) and from a crash.
extern const int stopSignal;

// The pid of the process that holds the controller's lock in the directory dirFd, or -1
// when none does (or the lock file is not there); error says why.
pid_t findController(int dirFd, std::string& error);

// The same, read from a table in the format of /proc/locks, for the lock file's device
// and inode.
pid_t lockHolderIn(const std::string& locksTable, unsigned deviceMajor, unsigned deviceMinor,
                   unsigned long long inode);

enum class StopOutcome { signalled, noController, notPermitted, failed };

struct StopResult {
    StopOutcome outcome;
    pid_t pid;            // the controller's, or -1
    std::string message;  // for a user
};

// Finds the controller of dirFd and sends it stopSignal.
StopResult stopController(int dirFd);

}  // namespace remote
