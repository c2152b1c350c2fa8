#include "K47C1.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "battery_monitor.h"
#include "platform.h"
#include "safe_stop.h"
#include "shell_commands.h"

int run = 1;

namespace {

constexpr const char* controllerLockName = ".k47c1.lock";

// Started with one of them closed, the process would have the next file it opens there,
// and its lines written into that file.
void openMissingStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

// Two controllers in one directory would carry out every command twice. The kernel drops
// the lock with the process, however it ends.
void lockWorkingDirectory() {
    char directory[PATH_MAX] = "the working directory";
    if (getcwd(directory, sizeof directory) == nullptr) {
        snprintf(directory, sizeof directory, "the working directory");
    }
    int lock =
        open(controllerLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0) return;  // held until the end
    if (lock >= 0 && errno == EWOULDBLOCK) {
        fprintf(stderr, "Another controller is already running in %s\n", directory);
    } else {
        fprintf(stderr, "Can't lock %s/%s: %s\n", directory, controllerLockName, strerror(errno));
    }
    exit(1);
}

}  // namespace

void runLoopPass(const BoardChannels& channels, CommandsLine& commandsLine,
                 int64_t& lastBatteryCheck) {
    stopIfSignalled(channels);
    takeCommand(channels, commandsLine);
    // Timed from the end of the previous check, its low-battery sequence included.
    if (readMonotonicSeconds() - lastBatteryCheck > batteryCheckIntervalS) {
        checkBattery(channels, commandsLine);
        lastBatteryCheck = readMonotonicSeconds();
    }
}

int main() {
    openMissingStandardDescriptors();
    // Standard output goes to a pipe or a log: every line must be out before the board
    // halts, and in order with what the shell commands print.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    installStopHandlers();

    // Battery checks are timed from before the channels are opened.
    int64_t lastBatteryCheck = readMonotonicSeconds();
    lockWorkingDirectory();
    BoardChannels channels = openBoardChannels();
    removeStaleCommandFile();

    CommandsLine commandsLine{};
    // No pause between passes: a new command file is noticed within one access test.
    while (run) {
        runLoopPass(channels, commandsLine, lastBatteryCheck);
    }
    return 0;
}
