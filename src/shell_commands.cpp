#include "shell_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"

extern char** environ;

namespace {

// After the group has been killed, how long to wait for it to be reaped; a process stuck
// in the kernel (a dead network share) must not hang the controller.
constexpr int64_t reapAfterKillUs = 1000000;

void noteChildEnded(int) {}

std::vector<char*> environmentWithFixedPath() {
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (strncmp(*variable, "PATH=", 5) != 0) environment.push_back(*variable);
    }
    environment.push_back(const_cast<char*>(shellCommandPath));
    environment.push_back(nullptr);
    return environment;
}

// Waits until shell has ended or deadlineUs has passed, or (when stopOnSignal) a
// termination signal has come. Expects SIGCHLD and the termination signals to be blocked;
// lets them through only inside ppoll, so that none can slip in unnoticed.
bool waitForChild(pid_t shell, int64_t deadlineUs, bool stopOnSignal, const sigset_t& waitMask) {
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(shell, &status, WNOHANG);
        if (ended == shell || (ended == -1 && errno != EINTR)) return true;
        if (stopOnSignal && stopSignal != 0) return false;
        int64_t remainingUs = deadlineUs - realMonotonicUs();
        if (remainingUs <= 0) return false;
        timespec remaining{};
        remaining.tv_sec = time_t(remainingUs / 1000000);
        remaining.tv_nsec = long(remainingUs % 1000000) * 1000;
        ppoll(nullptr, 0, &remaining, &waitMask);
    }
}

bool spawnShell(const char* commandLine, pid_t& shell) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Everything the controller handles or ignores goes back to its default.
    sigset_t defaults = terminationSignalSet();
    for (int signal : ignoredSignals) sigaddset(&defaults, signal);
    sigaddset(&defaults, SIGCHLD);
    sigaddset(&defaults, SIGCONT);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &noneBlocked);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char shellName[] = "sh";
    char option[] = "-c";
    char* arguments[] = {shellName, option, const_cast<char*>(commandLine), nullptr};
    std::vector<char*> environment = environmentWithFixedPath();
    int error = posix_spawn(&shell, "/bin/sh", nullptr, &attributes, arguments, environment.data());
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        fprintf(stderr, "The shell command '%s' could not be started: %s\n", commandLine,
                strerror(error));
        return false;
    }
    return true;
}

}  // namespace

void runShellCommand(const char* commandLine, int64_t timeoutUs) {
    if (stopSignal != 0) return;
    // Our own lines must reach the shared output before the command's.
    fflush(stdout);
    // Reaps a command that an earlier kill could not reap in time.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }

    struct sigaction childAction {};
    childAction.sa_handler = noteChildEnded;
    sigemptyset(&childAction.sa_mask);
    childAction.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &childAction, nullptr);
    sigset_t blocked = terminationSignalSet();
    sigset_t previous;
    sigaddset(&blocked, SIGCHLD);
    sigprocmask(SIG_BLOCK, &blocked, &previous);

    // A stop is looked at again now that none can slip in unseen (one may have cut the flush
    // short). The child runs in real time on every platform, so its timeout does too.
    pid_t shell = 0;
    if (stopSignal == 0 && spawnShell(commandLine, shell) &&
        !waitForChild(shell, realMonotonicUs() + timeoutUs, true, previous)) {
        if (stopSignal == 0) {
            fprintf(stderr, "The shell command '%s' did not finish within %g s; it was ended\n",
                    commandLine, double(timeoutUs) / 1e6);
        }
        kill(-shell, SIGKILL);
        waitForChild(shell, realMonotonicUs() + reapAfterKillUs, false, previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

const char* fileKindName(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISREG(mode)) return "a regular file";
    return "not a regular file";
}

namespace {

bool writeAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        length -= size_t(written);
    }
    return true;
}

// Refuses a name that something other than a regular file holds.
bool mayReplace(const char* name) {
    struct stat existing {};
    if (lstat(name, &existing) != 0 || S_ISREG(existing.st_mode)) return true;
    fprintf(stderr, "%s is %s, not a regular file; it is left as it is\n", name,
            fileKindName(existing.st_mode));
    return false;
}

// Closes a file just written; the write counts only when the close succeeds too. error:
// why it did not.
bool closeWritten(int fd, bool written, int& error) {
    error = errno;
    if (close(fd) != 0 && written) {
        error = errno;
        return false;
    }
    return written;
}

// In a directory the controller may not write to, or a sticky one where the file is another
// user's, the file can only be rewritten where it is: then only a regular file with no
// other name, so that nothing else is written through it.
template <typename Fill>
bool rewriteInPlace(const char* name, Fill fill, int renameError) {
    int fd = open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Can't write %s: %s\n", name, strerror(renameError));
        return false;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
        fprintf(stderr, "%s is %s, not a regular file of its own; it is left as it is\n", name,
                S_ISREG(opened.st_mode) ? "a second name of another file"
                                        : fileKindName(opened.st_mode));
        close(fd);
        return false;
    }
    int error = 0;
    bool written = closeWritten(fd, ftruncate(fd, 0) == 0 && fill(fd), error);
    if (!written) fprintf(stderr, "Can't write %s: %s\n", name, strerror(error));
    return written;
}

// Writes what fill produces to a fresh temporary file beside name, then renames it to name.
template <typename Fill>
bool publishWith(const char* name, Fill fill) {
    if (!mayReplace(name)) return false;
    std::string temporary = std::string(".") + name + ".XXXXXX";
    int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        if (error == EACCES || error == EPERM) return rewriteInPlace(name, fill, error);
        fprintf(stderr, "Can't write %s: %s\n", name, strerror(error));
        return false;
    }
    // As a shell redirection would have made it under the usual umask.
    int error = 0;
    bool written = closeWritten(fd, fchmod(fd, 0644) == 0 && fill(fd), error);
    if (written && rename(temporary.c_str(), name) == 0) return true;
    if (written) error = errno;
    unlink(temporary.c_str());
    if (written && (error == EACCES || error == EPERM)) return rewriteInPlace(name, fill, error);
    fprintf(stderr, "Can't write %s: %s\n", name, strerror(error));
    return false;
}

// Only a regular file with no other name is copied: a second name may be a link to a
// file elsewhere that its owner never meant to share. What is refused is named.
bool isCopySource(const char* sourceName, const struct stat& status) {
    if (!S_ISREG(status.st_mode)) {
        fprintf(stderr, "%s is %s, not a regular file; it is not copied\n", sourceName,
                fileKindName(status.st_mode));
        return false;
    }
    if (status.st_nlink != 1) {
        fprintf(stderr,
                "%s is a second name of another file, not a regular file of its own; it is not "
                "copied\n",
                sourceName);
        return false;
    }
    return true;
}

}  // namespace

bool publishFile(const char* name, const char* bytes, size_t length) {
    return publishWith(name, [&](int fd) { return writeAll(fd, bytes, length); });
}

bool publishCopy(const char* sourceName, const char* name) {
    // Looked at before it is opened: opening a device or a FIFO can block or act.
    struct stat seen {};
    if (lstat(sourceName, &seen) != 0) {
        fprintf(stderr, "Can't copy %s to %s: %s\n", sourceName, name, strerror(errno));
        return false;
    }
    if (!isCopySource(sourceName, seen)) return false;
    int source = open(sourceName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) {
        int error = errno;
        fprintf(stderr, "Can't copy %s to %s: %s\n", sourceName, name, strerror(error));
        return false;
    }
    // It may have been replaced since it was looked at.
    struct stat opened {};
    if (fstat(source, &opened) != 0) opened.st_mode = 0;  // named as not a regular file
    if (!isCopySource(sourceName, opened)) {
        close(source);
        return false;
    }
    bool published = publishWith(name, [&](int fd) {
        // From the start each time: a failed rename falls back to a second write.
        if (lseek(source, 0, SEEK_SET) != 0) return false;
        char buffer[8192];
        for (;;) {
            ssize_t got = read(source, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) return true;
            if (!writeAll(fd, buffer, size_t(got))) return false;
        }
    });
    close(source);
    return published;
}

namespace {

// The temporary name that mkostemp gave for name: ".<name>." and six letters or digits.
bool isPublicationTemporary(const char* entry, const char* name) {
    size_t nameLength = strlen(name);
    if (entry[0] != '.' || strncmp(entry + 1, name, nameLength) != 0) return false;
    const char* suffix = entry + 1 + nameLength;
    if (suffix[0] != '.' || strlen(suffix + 1) != 6) return false;
    for (const char* c = suffix + 1; *c != '\0'; ++c) {
        bool letterOrDigit =
            (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9');
        if (!letterOrDigit) return false;
    }
    return true;
}

}  // namespace

void removeStalePublicationTemporaries(const char* name) {
    DIR* directory = opendir(".");
    if (directory == nullptr) return;
    int directoryFd = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        if (!isPublicationTemporary(entry->d_name, name)) continue;
        struct stat status {};
        if (fstatat(directoryFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(status.st_mode) || status.st_uid != geteuid()) continue;
        if (unlinkat(directoryFd, entry->d_name, 0) != 0 && errno != ENOENT) {
            fprintf(stderr, "Can't remove the stale %s: %s\n", entry->d_name, strerror(errno));
        }
    }
    closedir(directory);
}
