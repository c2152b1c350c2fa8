#include "K47C1.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "battery_monitor.h"
#include "command_intake.h"
#include "controller_stop.h"
#include "idle_wait.h"
#include "platform.h"
#include "program_info.h"
#include "safe_stop.h"
#include "shell_commands.h"

int run = 1;

namespace {

constexpr const char* controllerLockName = ".k47c1.lock";

constexpr const char usageText[] =
    "usage: k47c1        (k47c1-sim: the same on the simulated board)\n"
    "Runs the vehicle from the working directory until a signal stops it: takes one command\n"
    "at a time from Commands.txt, says what it does on standard output and checks the\n"
    "battery every 31 s. It takes no arguments; its settings come from the environment:\n"
    "  K47C1_IDLE=spin|wait   while idle: look for Commands.txt again and again (spin, the\n"
    "                         default) or sleep until it may have come (wait)\n"
    "  K47C1_TRACE=FILE       k47c1: record every board call in FILE\n"
    "  K47C1_TRACE_MAX=BYTES  k47c1: FILE becomes FILE.1 past this size (default 8388608)\n"
    "  K47_SIM_TRACE, K47_SIM_TRACE_APPEND, K47_SIM_SPEED, K47_SIM_BATTERY,\n"
    "  K47_SIM_BATTERY_FILE, K47_SIM_FAIL_PINS, K47_SIM_HALT_AFTER, K47_SIM_CALL_US\n"
    "                         k47c1-sim: the simulated board's trace, speed, battery reading,\n"
    "                         failing pins, halt and call time\n"
    "  --help                 show this help\n"
    "  --version              show the version\n";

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

// Whether a file may serve as the lock: a regular file of the controller's own user with no
// other name, which nobody else may open (whoever can open it can hold the lock and keep
// the controller from starting). privateOnly: with no access for group or others either.
bool isOwnLockFile(const struct stat& status, bool privateOnly) {
    return S_ISREG(status.st_mode) && status.st_uid == geteuid() && status.st_nlink == 1 &&
           (!privateOnly || (status.st_mode & 077) == 0);
}

// Opens the lock file if it is the controller's own; where it cannot be replaced (a directory
// the controller may not write to), one that others may open is made private in place.
// -1 with errno EAGAIN when it is not such a file (any longer): look again.
int openOwnLockFile(bool makePrivate) {
    int fd = open(controllerLockName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened {};
    if (fstat(fd, &opened) == 0 && isOwnLockFile(opened, !makePrivate) &&
        (!makePrivate || fchmod(fd, 0600) == 0)) {
        return fd;
    }
    close(fd);
    errno = EAGAIN;
    return -1;
}

// The lock file, created afresh in place of anything under its name that is not the
// controller's own (a symbolic link, a FIFO, another user's file), which is removed without
// following it. -1 with errno set when there is none to be had.
int openLockFile() {
    constexpr int attempts = 5;  // each one is lost only to a file planted meanwhile
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int fd = open(controllerLockName,
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
        struct stat seen {};
        if (lstat(controllerLockName, &seen) != 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        if (isOwnLockFile(seen, true)) {
            fd = openOwnLockFile(false);
            if (fd >= 0 || (errno != EAGAIN && errno != ENOENT && errno != ELOOP)) return fd;
            continue;
        }
        int removal = S_ISDIR(seen.st_mode) ? AT_REMOVEDIR : 0;
        if (unlinkat(AT_FDCWD, controllerLockName, removal) == 0 || errno == ENOENT) continue;
        if ((errno == EACCES || errno == EPERM) && isOwnLockFile(seen, false)) {
            return openOwnLockFile(true);
        }
        return -1;
    }
    errno = EEXIST;
    return -1;
}

// Two controllers in one directory would carry out every command twice. The kernel drops
// the lock with the process, however it ends. Returns the lock file's descriptor.
int lockWorkingDirectory() {
    char directory[PATH_MAX] = "the working directory";
    if (getcwd(directory, sizeof directory) == nullptr) {
        snprintf(directory, sizeof directory, "the working directory");
    }
    int lock = openLockFile();
    if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0) {
        // The lock of a controller whose file was removed or moved aside is on a file of
        // another name, or of none: that controller is found by what it is.
        int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        commandsource::FoundController other;
        if (here >= 0) other = commandsource::findOtherControllerAt(here);
        if (here >= 0) close(here);
        if (other.finding != commandsource::Finding::controller) return lock;  // held to the end
        fprintf(stderr,
                "Another controller is already running in %s (pid %ld), though %s no longer "
                "leads to it\n",
                directory, long(other.pid), controllerLockName);
    } else if (lock >= 0 && errno == EWOULDBLOCK) {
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

int main(int argc, char** argv) {
    // Before anything else: an answer here touches no board and no file.
    int answered = programinfo::answerArguments(argc, argv, usageText);
    if (answered >= 0) return answered;
    openMissingStandardDescriptors();
    // Standard output goes to a pipe or a log: every line must be out before the board
    // halts, and in order with what the shell commands print.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    IdleMode idleMode = readIdleMode();
    installStopHandlers();

    // Battery checks are timed from before the channels are opened.
    int64_t lastBatteryCheck = readMonotonicSeconds();
    keepTakenCommandRecord(lockWorkingDirectory());
    BoardChannels channels = openBoardChannels();
    removeStaleCommandFile();
    removeStalePublicationTemporaries(completionPictureName);
    removeStalePublicationTemporaries(batteryFileName);
    idleMode = startIdling(idleMode);
    // From here on a command put in place is taken, not removed as a stale one.
    recordControllerActivity(ControllerActivity::idle);

    CommandsLine commandsLine{};
    // In the spin no pause between passes: a new command file is noticed within one access
    // test.
    while (run) {
        runLoopPass(channels, commandsLine, lastBatteryCheck);
        if (run) idleUntilNextPass(idleMode, lastBatteryCheck);
    }
    return 0;
}
