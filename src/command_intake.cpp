#include "command_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "K47C1.h"
#include "command_decoding.h"
#include "platform.h"
#include "shell_commands.h"

namespace {

// Which file a name held: a source that rewrites the file in place makes a new one.
struct FileIdentity {
    bool present;
    dev_t device;
    ino_t inode;
    off_t sizeBytes;
    timespec modified;
};

FileIdentity identityOf(const struct stat& status) {
    return FileIdentity{true, status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.present && b.present && a.device == b.device && a.inode == b.inode &&
           a.sizeBytes == b.sizeBytes && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec;
}

FileIdentity currentCommandFile() {
    struct stat status {};
    return lstat(commandFileName, &status) == 0 ? identityOf(status) : FileIdentity{};
}

// A source may put its command in place with a hard link and remove its temporary name right
// after (k47c1-send does where the file system has no rename that replaces nothing), so a
// second name for a moment is normal. One kept longer may be a link to a file elsewhere
// that is none of the source's business.
constexpr int64_t secondNameGraceUs = 1000000;

FileIdentity takenFile{};     // the file of the command under way, until it is removed
FileIdentity consumedFile{};  // carried out (or stale) but could not be removed: never again
FileIdentity refusedFile{};   // the last thing named as no command: named once, never taken
FileIdentity linkedFile{};    // the last file seen with a second name, and since when
int64_t linkedSinceUs = 0;
int takenRecordFd = -1;  // where the identity of each command taken is recorded

// One line of fixed width, so that each record replaces the last in one write.
constexpr const char* takenRecordFormat =
    "%20" PRIuMAX " %20" PRIuMAX " %20" PRIdMAX " %20" PRIdMAX " %9ld\n";
constexpr size_t takenRecordSize = 4 * 21 + 9 + 1;

void recordTakenCommand(const FileIdentity& taken) {
    if (takenRecordFd < 0) return;
    char record[takenRecordSize + 1];
    int length = snprintf(record, sizeof record, takenRecordFormat, uintmax_t(taken.device),
                          uintmax_t(taken.inode), intmax_t(taken.sizeBytes),
                          intmax_t(taken.modified.tv_sec), long(taken.modified.tv_nsec));
    if (length > 0 && pwrite(takenRecordFd, record, size_t(length), 0) < 0) {
        fprintf(stderr, "Can't record the command taken: %s\n", strerror(errno));
    }
}

// Whether the record names file: a controller took it, and may have carried it out in part.
bool wasTaken(const FileIdentity& file) {
    if (takenRecordFd < 0) return false;
    char record[takenRecordSize + 1] = {};
    if (pread(takenRecordFd, record, takenRecordSize, 0) <= 0) return false;
    uintmax_t device = 0, inode = 0;
    intmax_t sizeBytes = 0, seconds = 0;
    long nanoseconds = 0;
    if (sscanf(record, "%" SCNuMAX " %" SCNuMAX " %" SCNdMAX " %" SCNdMAX " %ld", &device, &inode,
               &sizeBytes, &seconds, &nanoseconds) != 5) {
        return false;
    }
    FileIdentity recorded{true, dev_t(device), ino_t(inode), off_t(sizeBytes),
                          timespec{time_t(seconds), nanoseconds}};
    return sameFile(recorded, file);
}

// Moves the command file, if it is still file, to where a command removed unread goes.
// keepName: gives it that name beside its own (a hard link, where the file system has
// them), for "rm Commands.txt" to remove as it would any stale command.
bool setAsideUnread(const FileIdentity& file, bool keepName) {
    struct stat status {};
    if (lstat(commandFileName, &status) != 0 || !S_ISREG(status.st_mode) ||
        !sameFile(identityOf(status), file)) {
        return false;
    }
    if (keepName) {
        if (unlink(unreadCommandFileName) != 0 && errno != ENOENT) return false;
        if (link(commandFileName, unreadCommandFileName) == 0) return true;
        if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return false;
    }
    return rename(commandFileName, unreadCommandFileName) == 0;
}
bool awaitingOneName = false;  // this pass left such a file for a later one, within the grace

void refuseOnce(const struct stat& status) {
    FileIdentity identity = identityOf(status);
    if (sameFile(identity, refusedFile)) return;
    refusedFile = identity;
    if (S_ISREG(status.st_mode)) {
        fprintf(stderr,
                "%s is a second name of another file, not a regular file of its own; it is not "
                "a command\n",
                commandFileName);
        return;
    }
    fprintf(stderr, "%s is %s, not a regular file; it is not a command\n", commandFileName,
            fileKindName(status.st_mode));
}

// Whether a regular file is a command of its own yet: one with a second name is not taken
// while it has it, and is refused once it has kept it past the grace.
bool hasOneName(const struct stat& status) {
    if (status.st_nlink == 1) return true;
    FileIdentity identity = identityOf(status);
    // The sender runs at its own pace, so the grace is real time on every platform.
    int64_t nowUs = realMonotonicUs();
    if (!sameFile(identity, linkedFile)) {
        linkedFile = identity;
        linkedSinceUs = nowUs;
    } else if (nowUs - linkedSinceUs > secondNameGraceUs) {
        refuseOnce(status);
        return false;
    }
    awaitingOneName = true;
    return false;
}

// openCommandFile's answers beside a descriptor.
constexpr int unopenable = -1;  // a regular file that cannot be opened for reading
constexpr int noCommand = -2;   // gone, carried out already, or not a file of its own

// Opens the command file for reading if it is one. seen: what was opened, or looked at.
int openCommandFile(struct stat& seen) {
    if (lstat(commandFileName, &seen) != 0) return noCommand;
    if (sameFile(identityOf(seen), consumedFile)) return noCommand;
    consumedFile = FileIdentity{};
    // Refused stays refused, also once the file's other name has gone.
    if (sameFile(identityOf(seen), refusedFile)) return noCommand;
    if (!S_ISREG(seen.st_mode)) {
        refuseOnce(seen);
        return noCommand;
    }
    if (!hasOneName(seen)) return noCommand;
    // Not following a link, and never blocking on a FIFO swapped in since the look.
    int fd = open(commandFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Interrupted (on a network share) by a stop, which the next pass makes.
        if (errno == ENOENT || errno == EINTR) return noCommand;
        if (errno == ELOOP || errno == ENXIO) {
            struct stat now {};
            if (lstat(commandFileName, &now) == 0) refuseOnce(now);
            return noCommand;
        }
        return unopenable;
    }
    // What was opened counts: the name may have been given to another file since the look.
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        refuseOnce(opened);
        close(fd);
        return noCommand;
    }
    if (sameFile(identityOf(opened), refusedFile) || !hasOneName(opened)) {
        close(fd);
        return noCommand;
    }
    seen = opened;
    return fd;
}

}  // namespace

void readCommandLine(FILE* file, CommandsLine& commandsLine) {
    char readCharacter = 0;
    int count = 0;
    commandsLine[0] = '\0';
    // The terminator is tested after it has been stored, so it stays in the line.
    while (!feof(file) && readCharacter != '\r' && readCharacter != '\n' &&
           count < commandsLineSize - 1) {
        if (fread(&readCharacter, 1, 1, file) != 1) {
            // A stop signal may cut a read from a network share short: the line stays whole.
            if (ferror(file) && errno == EINTR) {
                clearerr(file);
                continue;
            }
            break;
        }
        commandsLine[count] = readCharacter;
        commandsLine[count + 1] = '\0';
        ++count;
    }
}

void takeCommand(const BoardChannels& channels, CommandsLine& commandsLine) {
    awaitingOneName = false;
    // The command source owns a file we may not write; it is left alone.
    if (access(commandFileName, W_OK) == -1) {
        return;
    }
    struct stat seen {};
    int fd = openCommandFile(seen);
    if (fd == noCommand) return;
    takenFile = identityOf(seen);
    FILE* file = fd != unopenable ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        printf("Can't open Commands.txt!\n");
        run = 0;
        if (setAsideUnread(takenFile, false)) takenFile = FileIdentity{};
    } else {
        readCommandLine(file, commandsLine);
        fclose(file);
        printf("commandsLine='%s'\n", commandsLine);
        // Before anything of it is carried out.
        recordTakenCommand(takenFile);
        recordControllerActivity(ControllerActivity::command);
        executeCommandLine(channels, commandsLine);
    }
    removeTakenCommandFile();
    publishCopy(completionPictureSource, completionPictureName);
    mraa_gpio_write(channels.busyIndicator, 0);
    recordControllerActivity(ControllerActivity::idle);
}

bool commandFileAwaitsOneName() {
    return awaitingOneName;
}

void removeTakenCommandFile() {
    if (!takenFile.present) return;
    FileIdentity taken = takenFile;
    takenFile = FileIdentity{};
    if (!sameFile(currentCommandFile(), taken)) return;
    if (unlink(commandFileName) != 0 && errno != ENOENT) {
        fprintf(stderr, "%s could not be removed (%s); it will not be carried out again\n",
                commandFileName, strerror(errno));
        consumedFile = taken;
    }
}

void removeStaleCommandFile() {
    FileIdentity stale = currentCommandFile();
    // One that a controller took may have been carried out in part: that one is only removed.
    if (stale.present && !wasTaken(stale)) setAsideUnread(stale, true);
    runShellCommand(removeCommandFileCommand);
    // Only what was there before: a command dropped meanwhile is a fresh one.
    if (!sameFile(currentCommandFile(), stale)) return;
    fprintf(stderr, "The stale %s could not be removed; it will not be carried out\n",
            commandFileName);
    consumedFile = stale;
}

void keepTakenCommandRecord(int fd) {
    takenRecordFd = fd;
    recordControllerActivity(ControllerActivity::starting);
}

void recordControllerActivity(ControllerActivity activity) {
    if (takenRecordFd < 0) return;
    static const char* const names[] = {"starting", "idle", "command", "shutdown", "battery"};
    char record[32];
    int length =
        snprintf(record, sizeof record, "%10ld %-8s\n", long(getpid()), names[int(activity)]);
    if (length > 0 && pwrite(takenRecordFd, record, size_t(length), controllerRecordOffset) < 0) {
        fprintf(stderr, "Can't record what the controller does: %s\n", strerror(errno));
    }
}
