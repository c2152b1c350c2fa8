#include "controller_stop.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "directory_files.h"

namespace commandsource {
namespace {

constexpr const char* controllerLockName = ".k47c1.lock";
constexpr const char* commandFileName = "Commands.txt";
constexpr size_t maxLocksTableBytes = 1 << 20;
constexpr size_t maxMarkBytes = 4096;
constexpr size_t maxLineBytes = 1000;
// Where and how the controller records its pid and what it does: "%10ld %-8s\n".
constexpr off_t controllerRecordOffset = 128;
constexpr size_t controllerRecordBytes = 20;
// The controller's programs: on the board, on the simulated board, and that with the
// board's recorder in front.
constexpr const char* controllerExecutables[] = {"k47c1", "k47c1-sim", "k47c1-sim-recorded"};

// The whole of a /proc file (its size is not known before it is read), up to limit.
bool readProcFile(const char* path, std::string& text, size_t limit) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    ssize_t got = 0;
    while (text.size() < limit && (got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, size_t(got));
    }
    close(fd);
    return got >= 0 || text.size() >= limit;
}

// A regular file in the directory, read without following a link, up to limit bytes.
bool readSmallFile(int dirFd, const char* name, size_t limit, std::string& text,
                   struct stat* opened = nullptr) {
    Descriptor fd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status;
    if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    char buffer[4096];
    ssize_t got = 0;
    text.clear();
    while (text.size() < limit && (got = read(fd.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, size_t(got));
    }
    if (text.size() > limit) text.resize(limit);
    if (opened != nullptr) *opened = status;
    return got >= 0;
}

// A pidfd pins the process: a signal through it never reaches another that got its pid.
// -1 where the kernel has none (before Linux 5.3), and the pid itself is signalled instead.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

int sendSignal(int pidfd, pid_t pid, int signal) {
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) return int(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
#endif
    (void)pidfd;
    return kill(pid, signal);
}

// Whether the process looked at is still there: then what /proc said was of it.
bool stillRunning(int pidfd, pid_t pid) {
    if (pidfd >= 0) {
        pollfd ended{pidfd, POLLIN, 0};
        return poll(&ended, 1, 0) == 0;
    }
    return kill(pid, 0) == 0 || errno == EPERM;
}

Activity activityNamed(const std::string& name) {
    for (Activity activity : {Activity::starting, Activity::idle, Activity::command,
                              Activity::shutdown, Activity::lowBattery}) {
        if (name == activityName(activity)) return activity;
    }
    return Activity::unknown;
}

std::string pidText(pid_t pid, const std::string& executable) {
    return "pid " + std::to_string(pid) + (executable.empty() ? "" : ", " + executable);
}

FoundController found(Finding finding, pid_t pid, std::string message) {
    FoundController result;
    result.finding = finding;
    result.pid = pid;
    result.message = std::move(message);
    return result;
}

// findController, with the holder's pidfd left in pidfd for the signal.
FoundController findPinned(int dirFd, Descriptor& pidfd) {
    struct stat lock;
    if (fstatat(dirFd, controllerLockName, &lock, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(lock.st_mode)) {
        return found(Finding::none, -1,
                     "no controller has worked in this directory (no .k47c1.lock)");
    }
    std::string table;
    if (!readProcFile("/proc/locks", table, maxLocksTableBytes)) {
        return found(Finding::none, -1, std::string("cannot read /proc/locks: ") + strerror(errno));
    }
    pid_t pid = lockHolderIn(table, major(lock.st_dev), minor(lock.st_dev),
                             (unsigned long long)lock.st_ino);
    if (pid < 0) return found(Finding::none, -1, "no controller runs in this directory");
    // Pinned before anything is looked at, so that all that follows is of one process.
    pidfd.reset(openPidfd(pid));
    if (pidfd.get() < 0 && errno == ESRCH) {
        return found(Finding::none, -1, "the controller has just ended");
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    auto notToBeSeen = [&] {
        if (errno == EACCES || errno == EPERM) {
            return found(Finding::unverified, pid,
                         "the controller (pid " + std::to_string(pid) +
                             ") runs as another user, whom this program may not stop");
        }
        return found(Finding::none, -1, "the controller has just ended");
    };
    char target[PATH_MAX];
    ssize_t length = readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    if (length < 0) return notToBeSeen();
    std::string executable(target, size_t(length));
    const std::string deleted = " (deleted)";  // replaced by a new build: still a controller
    if (executable.size() > deleted.size() &&
        executable.compare(executable.size() - deleted.size(), deleted.size(), deleted) == 0) {
        executable.resize(executable.size() - deleted.size());
    }
    struct stat cwd, dir;
    if (stat((proc + "/cwd").c_str(), &cwd) != 0) return notToBeSeen();
    if (fstat(dirFd, &dir) != 0) return found(Finding::none, -1, strerror(errno));

    const std::string base = executable.substr(executable.rfind('/') + 1);
    bool controllerProgram = false;
    for (const char* name : controllerExecutables) controllerProgram |= base == name;
    if (!controllerProgram) {
        return found(Finding::stranger, pid,
                     "the holder of .k47c1.lock (" + pidText(pid, executable) +
                         ") is not the controller; it was left alone");
    }
    if (cwd.st_dev != dir.st_dev || cwd.st_ino != dir.st_ino) {
        return found(Finding::stranger, pid,
                     "the holder of .k47c1.lock (" + pidText(pid, executable) +
                         ") works in another directory; it was left alone");
    }
    // What the controller recorded in the file it locked: its own pid.
    std::string record;
    struct stat opened;
    Descriptor lockFd(
        openat(dirFd, controllerLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (lockFd.get() < 0 && (errno == EACCES || errno == EPERM)) return notToBeSeen();
    char text[controllerRecordBytes + 1] = {};
    ssize_t got = lockFd.get() >= 0 && fstat(lockFd.get(), &opened) == 0 &&
                          opened.st_dev == lock.st_dev && opened.st_ino == lock.st_ino
                      ? pread(lockFd.get(), text, controllerRecordBytes, controllerRecordOffset)
                      : -1;
    long recordedPid = -1;
    char activity[16] = {};
    if (got <= 0 || sscanf(text, "%ld %15s", &recordedPid, activity) != 2 || recordedPid != pid) {
        return found(Finding::stranger, pid,
                     "the holder of .k47c1.lock (" + pidText(pid, executable) +
                         ") is not the controller recorded there; it was left alone");
    }
    if (!stillRunning(pidfd.get(), pid)) {
        return found(Finding::none, -1, "the controller has just ended");
    }
    FoundController result = found(Finding::controller, pid, "");
    result.activity = activityNamed(activity);
    return result;
}

// The record that a controller keeps in the file it locks, read through its descriptor fd:
// its own pid and what it does.
bool readRecord(int fd, long& recordedPid, char (&activity)[16]) {
    char text[controllerRecordBytes + 1] = {};
    ssize_t got = pread(fd, text, controllerRecordBytes, controllerRecordOffset);
    return got > 0 && sscanf(text, "%ld %15s", &recordedPid, activity) == 2;
}

// Whether process pid is a controller working in dir and holding the lock on a file that
// records pid as its own: the file it opened as .k47c1.lock, wherever that name is now.
bool isControllerAt(pid_t pid, const struct stat& dir, const std::string& locksTable,
                    Activity& activity) {
    const std::string proc = "/proc/" + std::to_string(pid);
    char target[PATH_MAX];
    ssize_t length = readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    std::string executable(target, size_t(length));
    const std::string deleted = " (deleted)";
    if (executable.size() > deleted.size() &&
        executable.compare(executable.size() - deleted.size(), deleted.size(), deleted) == 0) {
        executable.resize(executable.size() - deleted.size());
    }
    const std::string base = executable.substr(executable.rfind('/') + 1);
    bool controllerProgram = false;
    for (const char* name : controllerExecutables) controllerProgram |= base == name;
    struct stat cwd;
    if (!controllerProgram || stat((proc + "/cwd").c_str(), &cwd) != 0 ||
        cwd.st_dev != dir.st_dev || cwd.st_ino != dir.st_ino) {
        return false;
    }
    DIR* fds = opendir((proc + "/fd").c_str());
    if (fds == nullptr) return false;
    bool found = false;
    for (dirent* entry = readdir(fds); entry != nullptr && !found; entry = readdir(fds)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string path = proc + "/fd/" + entry->d_name;
        struct stat file;
        // Only a regular file that this very process holds the lock on is opened and read.
        if (stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) ||
            lockHolderIn(locksTable, major(file.st_dev), minor(file.st_dev),
                         (unsigned long long)file.st_ino) != pid) {
            continue;
        }
        Descriptor record(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        long recordedPid = -1;
        char named[16] = {};
        if (record.get() >= 0 && readRecord(record.get(), recordedPid, named) &&
            recordedPid == pid) {
            activity = activityNamed(named);
            found = true;
        }
    }
    closedir(fds);
    return found;
}

// The controller of the directory found by what it is, when the file named .k47c1.lock
// does not lead to it: moved aside, removed, or replaced by another process's.
FoundController findByWorkingDirectory(int dirFd, Descriptor& pidfd, pid_t skip = -1) {
    struct stat dir;
    std::string table;
    if (fstat(dirFd, &dir) != 0 || !readProcFile("/proc/locks", table, maxLocksTableBytes)) {
        return found(Finding::none, -1, "");
    }
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return found(Finding::none, -1, "");
    FoundController result = found(Finding::none, -1, "");
    for (dirent* entry = readdir(processes); entry != nullptr; entry = readdir(processes)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == getpid() || pid == skip) {
            continue;
        }
        // Pinned before it is looked at, so that what follows is of one process.
        pidfd.reset(openPidfd(pid_t(pid)));
        Activity activity = Activity::unknown;
        if (isControllerAt(pid_t(pid), dir, table, activity) &&
            stillRunning(pidfd.get(), pid_t(pid))) {
            result = found(Finding::controller, pid_t(pid), "");
            result.activity = activity;
            break;
        }
    }
    closedir(processes);
    if (result.finding != Finding::controller) pidfd.reset(-1);
    return result;
}

// The controller by its lock file, or else by what it is: a Stop must reach it even when
// someone who may write the directory has moved or removed that file.
FoundController findAnywhere(int dirFd, Descriptor& pidfd) {
    FoundController byLock = findPinned(dirFd, pidfd);
    if (byLock.finding != Finding::none && byLock.finding != Finding::stranger) return byLock;
    Descriptor other;
    FoundController byDirectory = findByWorkingDirectory(dirFd, other);
    if (byDirectory.finding != Finding::controller) return byLock;
    pidfd.reset(other.release());
    // The stranger, if any, is named and left alone.
    byDirectory.message = byLock.finding == Finding::stranger ? byLock.message : "";
    return byDirectory;
}

// The first line of the command in place, for the mark; empty when there is none.
std::string commandInPlace(int dirFd) {
    std::string text;
    if (!readSmallFile(dirFd, commandFileName, maxLineBytes, text)) return "";
    return text.substr(0, text.find_first_of("\r\n"));
}

// Written under a temporary name and renamed into place: a reader sees a whole mark.
bool writeStopMark(int dirFd, pid_t pid, const std::string& by, const std::string& line,
                   std::string& error) {
    static std::atomic<unsigned> counter{0};
    std::string content = "pid=" + std::to_string(pid) + "\nby=" + by + "\nline=" + line + "\n";
    std::string name;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        name = std::string(stopMarkName) + "." + std::to_string(getpid()) + "." +
               std::to_string(counter++);
        // Readable by every source, whichever user it runs as.
        fd =
            openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = std::string("cannot write the stop mark: ") + strerror(errno);
        return false;
    }
    fchmod(fd, 0644);
    bool written = write(fd, content.data(), content.size()) == ssize_t(content.size());
    written = close(fd) == 0 && written;
    if (written && renameat(dirFd, name.c_str(), dirFd, stopMarkName) == 0) return true;
    error = std::string("cannot write the stop mark: ") + strerror(errno);
    unlinkat(dirFd, name.c_str(), 0);
    return false;
}

StopResult stopResult(StopOutcome outcome, pid_t pid, std::string message, std::string line = "") {
    StopResult result;
    result.outcome = outcome;
    result.pid = pid;
    result.message = std::move(message);
    result.line = std::move(line);
    return result;
}

}  // namespace

const int stopSignal = SIGUSR1;

const char* activityName(Activity activity) {
    switch (activity) {
        case Activity::starting:
            return "starting";
        case Activity::idle:
            return "idle";
        case Activity::command:
            return "command";
        case Activity::shutdown:
            return "shutdown";
        case Activity::lowBattery:
            return "battery";
        case Activity::unknown:
            break;
    }
    return "unknown";
}

pid_t lockHolderIn(const std::string& locksTable, unsigned deviceMajor, unsigned deviceMinor,
                   unsigned long long inode) {
    std::istringstream lines(locksTable);
    for (std::string line; std::getline(lines, line);) {
        // "1: FLOCK  ADVISORY  WRITE 812 fe:00:1093 0 EOF"; a waiter's line has "->" after
        // the number, and an open file description lock has no owner (-1).
        std::istringstream fields(line);
        std::string number, kind, mode, access, owner, where;
        fields >> number >> kind >> mode >> access >> owner >> where;
        if (kind != "FLOCK" || access != "WRITE") continue;
        unsigned major = 0, minor = 0;
        unsigned long long node = 0;
        char end = '\0';
        if (sscanf(where.c_str(), "%x:%x:%llu%c", &major, &minor, &node, &end) != 3) continue;
        if (major != deviceMajor || minor != deviceMinor || node != inode) continue;
        char* rest = nullptr;
        long pid = strtol(owner.c_str(), &rest, 10);
        if (rest != owner.c_str() && *rest == '\0' && pid > 0) return pid_t(pid);
    }
    return -1;
}

FoundController findController(int dirFd) {
    Descriptor pidfd;
    return findAnywhere(dirFd, pidfd);
}

FoundController findOtherControllerAt(int dirFd) {
    Descriptor pidfd;
    return findByWorkingDirectory(dirFd, pidfd);
}

bool operator==(const StopMarkId& a, const StopMarkId& b) {
    if (!a.present || !b.present) return a.present == b.present;
    return a.device == b.device && a.inode == b.inode && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec;
}

StopMarkId stopMarkId(int dirFd) {
    StopMarkId id;
    struct stat status;
    if (fstatat(dirFd, stopMarkName, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode)) {
        return id;
    }
    id.present = true;
    id.device = status.st_dev;
    id.inode = status.st_ino;
    id.changed = status.st_ctim;
    return id;
}

bool readStopMark(int dirFd, StopMark& mark) {
    mark = StopMark();
    std::string text;
    struct stat status;
    if (!readSmallFile(dirFd, stopMarkName, maxMarkBytes, text, &status)) return false;
    mark.id.present = true;
    mark.id.device = status.st_dev;
    mark.id.inode = status.st_ino;
    mark.id.changed = status.st_ctim;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "pid") mark.pid = pid_t(strtol(value.c_str(), nullptr, 10));
        if (key == "by") mark.by = value;
        if (key == "line") mark.line = value;
    }
    return true;
}

bool readyAfter(int dirFd, pid_t pid) {
    FoundController controller = findController(dirFd);
    if (controller.finding == Finding::controller) {
        // Its start-up, which removes the stopped command, is through.
        return controller.pid != pid && controller.activity != Activity::starting &&
               controller.activity != Activity::lowBattery &&
               controller.activity != Activity::unknown;
    }
    if (controller.finding == Finding::none) {
        // None runs now: the record left in the lock file tells whether another controller
        // got through its start-up after the Stop and has ended since (its service stopped).
        Descriptor lockFd(
            openat(dirFd, controllerLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        long recordedPid = -1;
        char named[16] = {};
        if (lockFd.get() < 0 || !readRecord(lockFd.get(), recordedPid, named)) return false;
        const Activity activity = activityNamed(named);
        return recordedPid != pid && activity != Activity::starting &&
               activity != Activity::lowBattery && activity != Activity::unknown;
    }
    // Another user's, whose record cannot be read: back once the stopped command is gone.
    return controller.finding == Finding::unverified && controller.pid != pid &&
           !isPresent(dirFd, commandFileName);
}

bool stoppedBy(int dirFd, const StopMark& mark) {
    static std::mutex mutex;
    static StopMarkId readySince;  // the mark after which a controller was seen ready
    if (!mark.id.present) return false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (readySince == mark.id) return false;
    }
    const bool ready = readyAfter(dirFd, mark.pid);
    if (ready) {
        std::lock_guard<std::mutex> lock(mutex);
        readySince = mark.id;
    }
    return !ready;
}

bool stoppedNow(int dirFd, StopMark& mark) {
    return readStopMark(dirFd, mark) && stoppedBy(dirFd, mark);
}

StopResult stopVehicle(int dirFd, const std::string& by) {
    StopMark earlier;
    bool marked = readStopMark(dirFd, earlier);
    Descriptor pidfd;
    FoundController controller = findAnywhere(dirFd, pidfd);
    const pid_t pid = controller.pid;
    switch (controller.finding) {
        case Finding::none:
            if (marked && stoppedBy(dirFd, earlier)) {
                return stopResult(StopOutcome::stoppedAlready, earlier.pid,
                                  "stopped already; the controller is starting again",
                                  earlier.line);
            }
            // Nothing in place: there is nothing to stop, with or without a controller.
            if (!isPresent(dirFd, commandFileName)) {
                return stopResult(StopOutcome::nothingUnderWay, -1,
                                  "nothing was under way; " + controller.message);
            }
            return stopResult(StopOutcome::noController, -1, controller.message);
        case Finding::stranger:
            return stopResult(StopOutcome::notController, pid, controller.message);
        case Finding::unverified:
            return stopResult(StopOutcome::notPermitted, pid, controller.message);
        case Finding::controller:
            break;
    }
    if (marked && earlier.pid == pid) {
        return stopResult(StopOutcome::stoppedAlready, pid,
                          controller.activity == Activity::lowBattery
                              ? "stopped already; the board halts for its low battery"
                              : "stopped already; the controller is ending",
                          earlier.line);
    }
    std::string error;
    if (controller.activity == Activity::lowBattery) {
        // The wheels are at 0 and the halt must come: only the sources are stopped.
        writeStopMark(dirFd, pid, by, "", error);
        return stopResult(StopOutcome::lowBattery, pid,
                          "the controller (pid " + std::to_string(pid) +
                              ") halts the board for its low battery: the wheels are at 0, the "
                              "halt goes on, and nothing is sent before it");
    }
    const bool underWay = controller.activity == Activity::command ||
                          controller.activity == Activity::shutdown ||
                          isPresent(dirFd, commandFileName);
    if (!underWay) return stopResult(StopOutcome::nothingUnderWay, pid, "nothing was under way");
    if (sendSignal(pidfd.get(), pid, 0) != 0) {
        if (errno == ESRCH) return stopResult(StopOutcome::noController, -1, "it has just ended");
        return stopResult(StopOutcome::notPermitted, pid,
                          "the controller (pid " + std::to_string(pid) +
                              ") runs as another user, whom this program may not stop");
    }
    std::string line = commandInPlace(dirFd);
    if (line.empty() && controller.activity == Activity::shutdown) line = "ShutDown";
    // The mark first, so that no source sends anything in between; the wheels stop even
    // when it cannot be written.
    bool markWritten = writeStopMark(dirFd, pid, by, line, error);
    if (sendSignal(pidfd.get(), pid, stopSignal) != 0) {
        if (errno == ESRCH) return stopResult(StopOutcome::noController, -1, "it has just ended");
        return stopResult(StopOutcome::failed, pid,
                          std::string("cannot signal the controller: ") + strerror(errno));
    }
    // What holds the lock file may pass for the controller and not be the one that drives
    // (another program under its name, its lock file moved aside): any other controller
    // working in this directory with something under way is stopped as well, after the first
    // signal, which it does not delay; one that its service has just started is not.
    std::string others;
    Descriptor otherPidfd;
    FoundController other = findByWorkingDirectory(dirFd, otherPidfd, pid);
    if (other.finding == Finding::controller &&
        (other.activity == Activity::command || other.activity == Activity::shutdown) &&
        sendSignal(otherPidfd.get(), other.pid, stopSignal) == 0) {
        others = "; pid " + std::to_string(other.pid) +
                 ", a controller's program in this directory too, stops as well";
    }
    return stopResult(StopOutcome::signalled, pid,
                      "the controller (pid " + std::to_string(pid) +
                          ") stops and its service starts it again" + others +
                          (controller.message.empty() ? "" : "; " + controller.message) +
                          (markWritten ? "" : "; " + error + ", so other sources may not know"),
                      line);
}

bool leavesStopped(StopOutcome outcome) {
    return outcome == StopOutcome::signalled || outcome == StopOutcome::stoppedAlready ||
           outcome == StopOutcome::lowBattery;
}

}  // namespace commandsource
