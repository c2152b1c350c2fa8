#include "file_watch.h"

#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "monotonic_wait.h"

namespace {

// File systems whose files other machines change: the kernel's watch sees only what is done
// on this one. Their statfs magic numbers.
constexpr uint32_t remoteFileSystems[] = {
    0x6969,      // NFS
    0x517b,      // SMB
    0xff534d42,  // CIFS
    0xfe534d42,  // SMB2
    0x65735546,  // FUSE (sshfs and the like)
    0x73757245,  // Coda
    0x5346414f,  // AFS
    0x6b414653,  // kAFS
    0x01021997,  // 9P
    0x00c36400,  // Ceph
    0x7461636f,  // OCFS2
    0x01161970,  // GFS2
};

// Whatever can put a command in place or change whether it may be taken: a new name, a
// rewrite, a change of mode or owner.
constexpr uint32_t fileChanges = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

int watchFd = -1;  // the inotify descriptor; -1 while there is no watch
char watchedName[256] = "";

void closeFileWatch() {
    if (watchFd >= 0) close(watchFd);
    watchFd = -1;
}

bool onRemoteFileSystem(int& error) {
    struct statfs fileSystem {};
    if (statfs(".", &fileSystem) != 0) {
        error = errno;
        return false;
    }
    for (uint32_t magic : remoteFileSystems) {
        if (static_cast<uint32_t>(fileSystem.f_type) == magic) return true;
    }
    return false;
}

// Reads the queued events and tells what they amount to, the worst first. A flood of them
// is read a bounded batch at a time: what is left wakes the next sleep at once.
FileWait readFileChanges() {
    constexpr int maxReads = 64;
    bool changed = false;
    bool removed = false;
    alignas(inotify_event) char events[4096];
    ssize_t length = 0;
    for (int reads = 0; reads < maxReads && (length = read(watchFd, events, sizeof events)) > 0;
         ++reads) {
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                closeFileWatch();
                return FileWait::overflowed;
            }
            if ((event->mask & IN_IGNORED) != 0) removed = true;
            // The directory itself: a change of its mode may change what may be taken.
            bool ours = event->len == 0 || strcmp(event->name, watchedName) == 0;
            if (ours && (event->mask & fileChanges) != 0) changed = true;
        }
    }
    if (removed) {
        closeFileWatch();
        return FileWait::removed;
    }
    return changed ? FileWait::changed : FileWait::due;
}

}  // namespace

int openFileWatch(const char* name) {
    closeFileWatch();
    if (strlen(name) >= sizeof watchedName) return ENAMETOOLONG;
    int error = 0;
    if (onRemoteFileSystem(error)) return EREMOTE;
    if (error != 0) return error;
    watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd < 0) return errno;
    if (inotify_add_watch(watchFd, ".", fileChanges | IN_ONLYDIR) < 0) {
        error = errno;
        closeFileWatch();
        return error;
    }
    strcpy(watchedName, name);
    return 0;
}

FileWait sleepUntilFileChangeNs(int64_t deadlineNs) {
    if (watchFd < 0) {
        sleepUntilNs(deadlineNs);
        return FileWait::due;
    }
    // Until a change that is ours: the controller's own files come and go here too.
    for (;;) {
        sleepUntilNsOrReadable(deadlineNs, watchFd);
        FileWait result = readFileChanges();
        if (result != FileWait::due || stopSignal != 0 || monotonicNowNs() >= deadlineNs) {
            return result;
        }
    }
}
