/*
 * Finds the process that holds the write lock on a directory's lock file and sends it the stop
 * signal. The file is looked up by device and inode in the kernel's table of locks, so a lock file
 * left behind without a holder counts as no controller. The outcome comes back with a message for
 * the user, and a signal that could not be sent is told apart by its errno.
 */
#include "controller_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace remote {
namespace {

constexpr const char* controllerLockName = ".k47c1.lock";
constexpr size_t maxLocksTableBytes = 1 << 20;

// The whole of a /proc file (its size is not known before it is read), up to limit.
bool readProcFile(const char* path, std::string& text, size_t limit) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    ssize_t got = 0;
    // A single read may return only part of the table, so reading goes on until the end. The limit
    // is tested before each read, so the text can pass it by up to 4095 bytes.
    while (text.size() < limit && (got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, size_t(got));
    }
    close(fd);
    return got >= 0 || text.size() >= limit;
}

}  // namespace

const int stopSignal = SIGUSR1;

pid_t lockHolderIn(const std::string& locksTable, unsigned deviceMajor, unsigned deviceMinor,
                   unsigned long long inode) {
    std::istringstream lines(locksTable);
    for (std::string line; std::getline(lines, line);) {
        // "1: FLOCK  ADVISORY  WRITE 812 fe:00:1093 0 EOF"; a waiter's line has "->" after
        // the number, and an open file description lock has no owner (-1).
        std::istringstream fields(line);
        std::string number, kind, mode, access, owner, where;
        fields >> number >> kind >> mode >> access >> owner >> where;
        // In a waiter's line the "->" lands in kind, so this test drops it as well.
        if (kind != "FLOCK" || access != "WRITE") continue;
        unsigned major = 0, minor = 0;
        unsigned long long node = 0;
        char end = '\0';
        // Device numbers are in hex and the inode in decimal: fe:00:1093 gives 254, 0 and 1093. A
        // fourth conversion would mean extra characters behind the inode, so exactly 3 is asked
        // for.
        if (sscanf(where.c_str(), "%x:%x:%llu%c", &major, &minor, &node, &end) != 3) continue;
        if (major != deviceMajor || minor != deviceMinor || node != inode) continue;
        char* rest = nullptr;
        long pid = strtol(owner.c_str(), &rest, 10);
        // Only a whole positive number is returned, because kill takes 0 and negative values as
        // many processes at once.
        if (rest != owner.c_str() && *rest == '\0' && pid > 0) return pid_t(pid);
    }
    return -1;
}

pid_t findController(int dirFd, std::string& error) {
    struct stat lock;
    // A link is looked at itself, not what it points to, and so fails the test for a regular file.
    if (fstatat(dirFd, controllerLockName, &lock, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(lock.st_mode)) {
        error = "no controller has worked in this directory (no .k47c1.lock)";
        return -1;
    }
    std::string table;
    if (!readProcFile("/proc/locks", table, maxLocksTableBytes)) {
        error = std::string("cannot read /proc/locks: ") + strerror(errno);
        return -1;
    }
    pid_t pid = lockHolderIn(table, major(lock.st_dev), minor(lock.st_dev),
                             (unsigned long long)lock.st_ino);
    if (pid < 0) error = "no controller runs in this directory";
    return pid;
}

StopResult stopController(int dirFd) {
    std::string error;
    pid_t pid = findController(dirFd, error);
    if (pid < 0) return {StopOutcome::noController, -1, error};
    // Success means that the signal was sent, not that the process has ended yet.
    if (kill(pid, stopSignal) == 0) {
        return {StopOutcome::signalled, pid,
                "the controller (pid " + std::to_string(pid) +
                    ") stops and its service starts it again"};
    }
    // The holder can end between the reading of the table and the signal.
    if (errno == ESRCH) return {StopOutcome::noController, -1, "the controller has just ended"};
    if (errno == EPERM) {
        return {StopOutcome::notPermitted, pid,
                "the controller (pid " + std::to_string(pid) +
                    ") runs as another user, whom this remote may not stop"};
    }
    return {StopOutcome::failed, pid,
            std::string("cannot signal the controller: ") + strerror(errno)};
}

}  // namespace remote
