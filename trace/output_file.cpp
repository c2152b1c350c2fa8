/*
 * Hands the caller's callback a stream on a uniquely named file beside the target, then swaps that
 * file in. Both names lie in one directory, so rename can replace the old file in a single step.
 * With an empty path the callback writes straight to standard output, where a failure may leave a
 * part already written.
 */
#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tracetool {
namespace {

// The mask can be read only by setting it, so it is 0 for a moment and put back at once. A mask of
// 022 gives mode 0644.
mode_t creationMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

bool writeOutput(const std::string& path, const std::function<bool(FILE*)>& write,
                 std::string& error) {
    if (path.empty()) {
        if (!write(stdout) || fflush(stdout) != 0) {
            error = std::string("cannot write to standard output: ") + strerror(errno);
            return false;
        }
        return true;
    }
    std::string pattern = path + ".XXXXXX";
    std::vector<char> temporary(pattern.begin(), pattern.end());
    temporary.push_back('\0');
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        error = path + ": cannot be written: " + strerror(errno);
        return false;
    }
    FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        close(fd);
        unlink(temporary.data());
        error = path + ": cannot be written: " + strerror(errno);
        return false;
    }
    // mkstemp makes it private; the output gets the usual mode of a new file.
    errno = 0;
    bool written =
        fchmod(fd, creationMode()) == 0 && write(file) && fflush(file) == 0 && fsync(fd) == 0;
    // Saved before fclose and unlink can change errno. It stays 0 when the callback failed without
    // setting it, and the message then gives no reason.
    int why = errno;
    if (fclose(file) != 0 && written) {
        written = false;
        why = errno;
    }
    if (written && rename(temporary.data(), path.c_str()) != 0) {
        written = false;
        why = errno;
    }
    if (!written) {
        unlink(temporary.data());
        error = path + ": cannot be written" + (why != 0 ? std::string(": ") + strerror(why) : "");
    }
    return written;
}

}  // namespace tracetool
