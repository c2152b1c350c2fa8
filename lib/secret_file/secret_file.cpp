/*
 * Reads a secret whole or not at all. The path is opened once, and the checks and the reading then
 * work on that same descriptor, so a file put under the name meanwhile is not mixed in. The
 * caller's content is filled only after the last check has passed.
 */
#include "secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace secretfile {
namespace {

std::string modeText(mode_t mode) {
    char text[8];
    // The mask drops the file type bits: 0100644 gives 0644.
    snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// Checks what fd is; an empty answer when it may hold a secret.
std::string refusalOf(int fd, const std::string& path) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return path + " is not a regular file";
    // A secret that others may read or change is no secret.
    if ((status.st_mode & 077) != 0) {
        return path + " may be read or written by group or others (mode " +
               modeText(status.st_mode) + "); make it private with: chmod 600 " + path;
    }
    // The effective user counts, so even root is refused a file that someone else owns.
    if (status.st_uid != geteuid()) return path + " belongs to another user";
    return "";
}

}  // namespace

SecretRead readSecretFile(const std::string& path, size_t maxBytes, std::string& content,
                          std::string& error) {
    content.clear();
    // Non-blocking, so that a FIFO in its place cannot hold the start up.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since building the message may change errno.
        int cause = errno;
        error = cause == ELOOP ? path + " is a symbolic link; refused"
                               : "cannot open " + path + ": " + strerror(cause);
        return cause == ENOENT ? SecretRead::missing : SecretRead::refused;
    }
    error = refusalOf(fd, path);
    if (!error.empty()) {
        close(fd);
        return SecretRead::refused;
    }
    // One spare byte tells too long from just fitting: with maxBytes 4, a file of 5 or more fills
    // the buffer and is refused, while one of 4 ends at a read of 0.
    std::vector<char> buffer(maxBytes + 1);
    size_t filled = 0;
    for (;;) {
        ssize_t count = read(fd, buffer.data() + filled, buffer.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            error = "cannot read " + path + ": " + strerror(errno);
            close(fd);
            return SecretRead::refused;
        }
        filled += size_t(count);
        if (count == 0 || filled == buffer.size()) break;
    }
    close(fd);
    if (filled > maxBytes) {
        error = path + " is longer than " + std::to_string(maxBytes) + " bytes";
        return SecretRead::refused;
    }
    content.assign(buffer.data(), filled);
    return SecretRead::read;
}

}  // namespace secretfile
