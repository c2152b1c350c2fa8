// Watching the working directory for one file, beside a deadline on the monotonic clock: the
// wait between the controller's passes, on the board and, in real time, on the simulated
// board.
#pragma once

#include <cstdint>

#include "../src/platform.h"

// As watchWorkingDirectory (platform.h).
int openFileWatch(const char* name);

// Sleeps until a change to the watched file, until deadlineNs of monotonicNowNs(), or until
// stopSignal is set, and reads every change that has come by then. Changes to other files
// of the directory are read and passed over. Without a watch (none opened, or closed after
// an overflow or a removal), sleeps until the deadline and answers due.
FileWait sleepUntilFileChangeNs(int64_t deadlineNs);
