// The platform seam's wait for the command file on the real board: the kernel's watch of the
// working directory, beside a deadline on the system's monotonic clock.
#include "../src/platform.h"
#include "file_watch.h"
#include "monotonic_wait.h"

int watchWorkingDirectory(const char* name) {
    return openFileWatch(name);
}

FileWait waitForFileUntil(int64_t untilS) {
    // readMonotonicSeconds() returns untilS from this moment on.
    return sleepUntilFileChangeNs(untilS * 1000000000);
}
