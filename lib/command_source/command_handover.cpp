#include "command_handover.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "command_encoding.h"
#include "directory_files.h"

namespace commandsource {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* commandFileName = "Commands.txt";
constexpr const char* freePictureName = "K47_CommandFree.bmp";
// Where the controller moves a command that it removes unread: one it could not open, or
// one that it found at its start that no controller had taken.
constexpr const char* unreadCommandName = ".Commands.txt.unread";
constexpr auto pollInterval = std::chrono::milliseconds(1);
constexpr int temporaryNameAttempts = 100;
// The controller copies the picture right after it removes the command; on a loaded
// machine or a network share the copy can show a little later. A command that ends past
// the limit still gets this long for its picture.
constexpr auto pictureLag = std::chrono::milliseconds(2000);
// How often a hand-over held by a Stop looks whether a controller is ready again.
constexpr auto readyPollInterval = std::chrono::milliseconds(20);
// How often a command under way looks whether its controller has ended: another one
// through its start-up, which removes a taken command without carrying it out again.
constexpr auto takerEndPollInterval = std::chrono::milliseconds(200);

struct FileId {
    dev_t device;
    ino_t inode;
};

bool isFile(int dirFd, const char* name, FileId id) {
    struct stat status;
    return fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == id.device &&
           status.st_ino == id.inode;
}

std::string secondsText(std::chrono::milliseconds duration) {
    long long ms = duration.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char fraction[8];
        snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
        text += fraction;
        text.erase(text.find_last_not_of('0') + 1);
    }
    return text + " s";
}

std::string systemError(const std::string& what) {
    return what + ": " + strerror(errno);
}

// Polls until condition holds; false when the deadline passes or ended() holds first.
template <typename Condition, typename Ended>
bool waitUntil(Condition condition, Clock::time_point deadline, Ended ended) {
    while (!condition()) {
        if (Clock::now() >= deadline || ended()) return false;
        std::this_thread::sleep_for(pollInterval);
    }
    return true;
}

// The lock file, created if need be, never through a symbolic link and never blocking on
// a FIFO: only a regular file will do. Opened for reading, which is all flock needs, so
// that a file another user created serves every sender.
int openLockFile(int dirFd, const std::string& path, std::string& error) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = openat(dirFd, lockFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // Readable by all as the umask allows: senders of other users lock it too.
            fd = openat(dirFd, lockFileName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
            if (fd < 0 && errno == EEXIST) continue;
        }
        if (fd < 0) {
            error = errno == ELOOP ? path + " is a symbolic link; refused"
                                   : systemError("cannot open " + path);
            return -1;
        }
        struct stat status;
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            close(fd);
            error = path + " is not a regular file; refused";
            return -1;
        }
        return fd;
    }
    error = "cannot create " + path;
    return -1;
}

template <typename Ended>
bool lockExclusively(int fd, Clock::time_point deadline, Ended ended, std::string& error) {
    bool failed = false;
    bool locked = waitUntil(
        [&] {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EWOULDBLOCK || errno == EINTR) return false;
            failed = true;
            return true;
        },
        deadline, ended);
    if (failed) error = systemError("cannot lock");
    return locked && !failed;
}

// Writes line to a fresh temporary file in the directory; gives its name and identity.
bool writeTemporary(int dirFd, const std::string& content, std::string& name, FileId& id,
                    std::string& error) {
    static std::atomic<unsigned> counter{0};
    int fd = -1;
    for (int attempt = 0; attempt < temporaryNameAttempts && fd < 0; ++attempt) {
        name = ".Commands.txt." + std::to_string(getpid()) + "." + std::to_string(counter++);
        // Readable and writable as the umask allows: the controller may run as another user.
        fd =
            openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = systemError("cannot create a temporary file");
        return false;
    }
    struct stat status;
    bool written = write(fd, content.data(), content.size()) == ssize_t(content.size()) &&
                   fstat(fd, &status) == 0;
    if (written) id = {status.st_dev, status.st_ino};
    if (!written) error = systemError("cannot write " + name);
    if (close(fd) != 0 && written) {
        error = systemError("cannot write " + name);
        written = false;
    }
    if (!written) unlinkat(dirFd, name.c_str(), 0);
    return written;
}

enum class Placing { placed, occupied, failed };

// renameat2 by its system call: the C library's wrapper came only with glibc 2.28, after
// the board's own tools; a kernel without the call answers ENOSYS, as the wrapper would.
int renameNoReplace(int dirFd, const char* from, const char* to) {
#ifdef SYS_renameat2
    constexpr unsigned noReplace = 1;  // RENAME_NOREPLACE
    return int(syscall(SYS_renameat2, dirFd, from, dirFd, to, noReplace));
#else
    (void)dirFd;
    (void)from;
    (void)to;
    errno = ENOSYS;
    return -1;
#endif
}

// Renames from to to unless a file has that name: the controller must never see a command
// replaced, nor one with a second name (it refuses a file that keeps one). Where the file
// system has no such rename, a hard link, which cannot replace a file either, and the old
// name's removal right after; where it has no hard links either, a plain rename.
Placing renameWithoutReplacing(int dirFd, const char* from, const char* to) {
    if (renameNoReplace(dirFd, from, to) == 0) return Placing::placed;
    if (errno == EEXIST) return Placing::occupied;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Placing::failed;
    if (linkat(dirFd, from, dirFd, to, 0) == 0) {
        unlinkat(dirFd, from, 0);
        return Placing::placed;
    }
    if (errno == EEXIST) return Placing::occupied;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return Placing::failed;
    if (isPresent(dirFd, to)) return Placing::occupied;
    return renameat(dirFd, from, dirFd, to) == 0 ? Placing::placed : Placing::failed;
}

// Takes back a command that was not taken in time. Moving it away is atomic: from then on
// the controller cannot open it. Returns false when it turns out to have been taken.
bool withdraw(int dirFd, FileId ours) {
    const std::string withdrawn = ".Commands.txt.withdrawn." + std::to_string(getpid());
    if (renameat(dirFd, commandFileName, dirFd, withdrawn.c_str()) != 0) return false;
    if (isFile(dirFd, withdrawn.c_str(), ours)) {
        unlinkat(dirFd, withdrawn.c_str(), 0);
        return true;
    }
    // Someone else's command, dropped after ours was taken: put it back, replacing nothing.
    renameWithoutReplacing(dirFd, withdrawn.c_str(), commandFileName);
    return false;
}

HandOverResult result(HandOverOutcome outcome, std::string message) {
    return {outcome, std::move(message)};
}

HandOverResult timedOut(HandOverOutcome outcome, std::string message) {
    return {outcome, std::move(message), true};
}

}  // namespace

std::chrono::milliseconds safeWithdrawalDelay() {
    return std::chrono::milliseconds(longestCarryOutTimeUs() / 1000) + carryOutGrace;
}

HandOverResult handOverCommand(const std::string& dir, const std::string& line,
                               const HandOverLimits& limits,
                               const std::function<bool()>& beforeSending,
                               const std::atomic<bool>* abandon,
                               const std::function<void()>& whenLate,
                               const StopMarkId* acceptedUnder) {
    const std::string quoted = "'" + line + "'";
    Descriptor dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0) {
        return result(HandOverOutcome::notTaken, systemError("cannot open " + dir));
    }
    // A Stop is a stop mark other than the one there when the command was accepted.
    const StopMarkId accepted = acceptedUnder != nullptr ? *acceptedUnder : stopMarkId(dirFd.get());
    bool stopSeen = false;
    auto stopCame = [&] {
        stopSeen = stopSeen || stopMarkId(dirFd.get()) != accepted;
        return stopSeen;
    };
    auto cancelled = [&] {
        StopMark mark;
        readStopMark(dirFd.get(), mark);
        return result(HandOverOutcome::cancelledByStop,
                      quoted + " was cancelled by a Stop" +
                          (mark.by.empty() ? "" : " from " + mark.by) + "; it was not sent");
    };
    auto abandoned = [&] { return abandon != nullptr && *abandon; };
    // Abandoned, or stopped: a wait that ends early for either.
    // The Stop first: a queue that is stopped also abandons what it waits for.
    auto endedEarly = [&] { return stopCame() || abandoned(); };
    std::string error;
    Descriptor lock(openLockFile(dirFd.get(), dir + "/" + lockFileName, error));
    if (lock.get() < 0) return result(HandOverOutcome::notTaken, error);

    // The turn: the lock, then no command pending.
    const Clock::time_point turnDeadline = Clock::now() + limits.turn;
    auto gaveUp = [&](const std::string& why) {
        if (stopSeen) return cancelled();
        if (abandoned()) {
            return result(HandOverOutcome::abandoned, quoted + " was not sent: given up");
        }
        return timedOut(HandOverOutcome::notTaken,
                        quoted + " was not sent: " + why + " within " + secondsText(limits.turn));
    };
    if (!lockExclusively(lock.get(), turnDeadline, endedEarly, error)) {
        if (!error.empty()) return result(HandOverOutcome::notTaken, error);
        return gaveUp("another sender held " + dir + "/" + lockFileName);
    }
    std::string temporary;
    FileId ours{};
    if (!writeTemporary(dirFd.get(), line + "\n", temporary, ours, error)) {
        return result(HandOverOutcome::notTaken, quoted + " was not sent: " + error);
    }
    auto dropTemporary = [&] { unlinkat(dirFd.get(), temporary.c_str(), 0); };

    Placing placing = Placing::occupied;
    bool sawPending = false;
    while (placing == Placing::occupied) {
        // Stopped before it was accepted: it waits until a controller is ready again, whose
        // start-up removes the stopped command (no picture comes for that one).
        StopMark mark;
        if (readStopMark(dirFd.get(), mark) && mark.id == accepted &&
            stoppedBy(dirFd.get(), mark)) {
            auto nextLook = Clock::now();
            bool ready = waitUntil(
                [&] {
                    if (Clock::now() < nextLook) return false;
                    nextLook = Clock::now() + readyPollInterval;
                    return !stoppedBy(dirFd.get(), mark);
                },
                turnDeadline, endedEarly);
            if (!ready) {
                dropTemporary();
                return gaveUp("the vehicle was stopped, and no controller was ready again");
            }
        }
        if (!waitUntil(
                [&] {
                    bool pending = isPresent(dirFd.get(), commandFileName);
                    sawPending = sawPending || pending;
                    return !pending;
                },
                turnDeadline, endedEarly)) {
            dropTemporary();
            return gaveUp("a command was still pending in " + dir);
        }
        // One pending under our lock was left by a sender that stopped waiting, and the
        // controller copies the picture only after it removes the command: that picture,
        // still to come, must not be taken for ours.
        if (sawPending && !isPresent(dirFd.get(), freePictureName)) {
            waitUntil([&] { return isPresent(dirFd.get(), freePictureName); },
                      std::min(turnDeadline, Clock::now() + pictureLag), endedEarly);
        }
        // The picture comes back only once this command is done.
        if (unlinkat(dirFd.get(), freePictureName, 0) != 0 && errno != ENOENT) {
            dropTemporary();
            return result(HandOverOutcome::notTaken,
                          quoted + " was not sent: " +
                              systemError("cannot remove " + dir + "/" + freePictureName));
        }
        if (stopCame()) {
            dropTemporary();
            return cancelled();
        }
        if ((beforeSending && !beforeSending()) || abandoned()) {
            dropTemporary();
            return result(HandOverOutcome::abandoned, quoted + " was not sent: given up");
        }
        placing = renameWithoutReplacing(dirFd.get(), temporary.c_str(), commandFileName);
    }
    if (placing == Placing::failed) {
        error = systemError("cannot put " + dir + "/" + commandFileName + " in place");
        dropTemporary();
        return result(HandOverOutcome::notTaken, quoted + " was not sent: " + error);
    }

    const Clock::time_point placedAt = Clock::now();
    const Clock::time_point carryOutDeadline = placedAt + limits.carryOut;
    const Clock::time_point withdrawDeadline =
        placedAt + std::max(limits.carryOut, limits.withdrawAfter);
    bool stillOurs = true;
    bool setAside = false;
    bool pictureBack = false;
    Clock::time_point pictureDeadline = Clock::time_point::max();
    bool lateTold = false;
    // The controller that takes it is the one there now: should another be ready while the
    // command is neither back nor set aside, this one ended while it ran.
    const FoundController placedWith = findController(dirFd.get());
    const pid_t takerPid =
        placedWith.finding == Finding::controller || placedWith.finding == Finding::unverified
            ? placedWith.pid
            : -1;
    bool takerEnded = false;
    Clock::time_point nextTakerLook = placedAt + takerEndPollInterval;
    waitUntil(
        [&] {
            // The picture first: the controller removes the command before it copies the
            // picture, so a command still there after the picture is back was not removed.
            pictureBack = isPresent(dirFd.get(), freePictureName);
            stillOurs = isFile(dirFd.get(), commandFileName, ours);
            // Moved there by the rename that took it from Commands.txt: seen at once.
            setAside = !stillOurs && isFile(dirFd.get(), unreadCommandName, ours);
            if (setAside) return true;
            const Clock::time_point now = Clock::now();
            if (!stillOurs && pictureDeadline == Clock::time_point::max()) {
                pictureDeadline = std::max(carryOutDeadline, now + pictureLag);
            }
            if (!stillOurs && !pictureBack && takerPid > 0 && now >= nextTakerLook) {
                nextTakerLook = now + takerEndPollInterval;
                if (readyAfter(dirFd.get(), takerPid)) {
                    // Its start-up sets aside, before it is ready, one that nobody took.
                    setAside = isFile(dirFd.get(), unreadCommandName, ours);
                    pictureBack = isPresent(dirFd.get(), freePictureName);
                    takerEnded = !setAside && !pictureBack;
                    return true;
                }
            }
            if (stillOurs && !pictureBack && now >= carryOutDeadline && !lateTold) {
                lateTold = true;
                if (whenLate) whenLate();
            }
            return pictureBack || now >= pictureDeadline || (stillOurs && now >= withdrawDeadline);
        },
        withdrawDeadline + pictureLag, endedEarly);
    if (setAside) {
        // Ours alone while we hold the lock: no other command can be set aside meanwhile.
        unlinkat(dirFd.get(), unreadCommandName, 0);
        return result(HandOverOutcome::notTaken,
                      quoted +
                          " was removed unread by the controller (at its start, or as a "
                          "file that it could not open); it did not run");
    }
    if (stopCame() && !pictureBack) {
        // Whether or not the stopped controller took it, nothing may run it later.
        if (stillOurs) withdraw(dirFd.get(), ours);
        StopMark mark;
        readStopMark(dirFd.get(), mark);
        return result(HandOverOutcome::stopped, quoted + " was stopped by a Stop" +
                                                    (mark.by.empty() ? "" : " from " + mark.by) +
                                                    "; it will not run again");
    }
    if (pictureBack && !stillOurs) return result(HandOverOutcome::done, "");
    if (takerEnded) {
        return result(HandOverOutcome::stopped, quoted + " was stopped: the controller (pid " +
                                                    std::to_string(takerPid) +
                                                    ") ended while it ran; it will not run again");
    }
    if (pictureBack) {
        return result(HandOverOutcome::carriedOutNotRemoved,
                      quoted + " was carried out, but the controller could not remove " + dir +
                          "/" + commandFileName +
                          ", which is still there: no further command can be sent until it "
                          "is removed");
    }
    if (abandon != nullptr && *abandon) {
        return result(HandOverOutcome::abandoned, quoted + " was sent, but no longer waited for");
    }
    if (stillOurs && withdraw(dirFd.get(), ours)) {
        return timedOut(HandOverOutcome::notTaken, "the controller did not take " + quoted +
                                                       " within " + secondsText(limits.carryOut) +
                                                       "; it was withdrawn and will not run");
    }
    return timedOut(HandOverOutcome::carriedOutNotFree,
                    quoted + " was carried out, but the controller did not signal free (no " +
                        freePictureName + " within " + secondsText(limits.carryOut) +
                        "; is IndicationPicture.bmp there?)");
}

int exitStatusOf(HandOverOutcome outcome) {
    switch (outcome) {
        case HandOverOutcome::done:
            return 0;
        case HandOverOutcome::carriedOutNotFree:
        case HandOverOutcome::carriedOutNotRemoved:
            return 3;
        case HandOverOutcome::stopped:
        case HandOverOutcome::cancelledByStop:
            return stoppedExitStatus;
        case HandOverOutcome::notTaken:
        case HandOverOutcome::abandoned:
            break;
    }
    return 1;
}

}  // namespace commandsource
