// k47c1-log: the controller's log writer under the boot service. It copies its standard
// input, line by line, to FILE and keeps FILE within a size: when the next line would take
// FILE past MAX_BYTES, FILE is renamed FILE.1 (FILE.1 FILE.2, and so on up to FILE.KEEP,
// the oldest dropped) and a fresh FILE begun; a FILE that is no regular file (a FIFO, a
// serial console, /dev/null) is only written to. Lines are never cut at a rotation, nor
// changed: a line that the next one would take past MAX_BYTES begins the fresh FILE,
// however its pieces came. It always reads on: a line that cannot be written (a full disk,
// a FIFO or a terminal that takes nothing for a second) is dropped, and once writing works
// again one line says how many were lost. A FILE removed or replaced under it is found
// within a second and begun anew (its directory too, when that went), with a line that says
// how many lines went to the lost one. One writer per FILE: a second one is refused, or with
// -w reads on and drops its lines, counted, until the other one has let go of FILE, so that
// whatever writes to it is never held up. Ends at the end of its input, and only then:
// signals that end other programs do not end it.
// A NUL byte in the input ends a line left unfinished and is not written: the supervisor
// sends one before its own line after the controller's end, whose last words may lack a
// line feed, as only the writer knows where its input stands.
// -c: the input goes on from a writer before this one that ended in the middle of a line;
// a FILE that ends in a cut line has its rest first. Otherwise that line is ended as it is.
//   k47c1-log [-c] [-w] [-s MAX_BYTES] [-k KEEP] FILE
#include <fcntl.h>
#include <getopt.h>
#include <libgen.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "program_info.h"

namespace {

constexpr int exitUsage = 2;
constexpr long long defaultMaxBytes = 1024 * 1024;
constexpr int exitFailure = 1;
constexpr int defaultKeep = 4;
// A FIFO or a terminal that takes nothing for this long counts as stalled: its lines are
// dropped, with no wait, until it takes one again.
constexpr int stallMs = 1000;
// How often FILE is looked at: whether its path still names the file being written.
constexpr int pathCheckMs = 1000;

struct Log {
    std::string path;
    long long maxBytes = defaultMaxBytes;
    int keep = defaultKeep;
    int fd = -1;
    long long size = 0;
    long long lineStartSize = 0;  // where the input's current line began in the file
    bool fileEndsLine = true;     // the file's last byte is a line feed, or it is empty
    bool inLine = false;          // the input is in the middle of a line
    bool droppingLine = false;    // the rest of the input's current line is lost
    long long droppedLines = 0;
    std::string dropReason;
    time_t nextOpenAt = 0;  // while FILE cannot be opened: when to try again
    bool rotationFailed = false;
    bool regularFile = true;        // only a regular file is renamed: a FIFO or a terminal stays
    bool stalled = false;           // a FIFO's or a terminal's reader took nothing for stallMs
    long long linesSinceCheck = 0;  // lines ended in the file since its path was last seen right
    pid_t heldBy = 0;               // another writer that has FILE, when the last open found one
};

std::string numbered(const Log& log, int number) {
    return log.path + "." + std::to_string(number);
}

// A write lock on the file itself, as its directory holds only the log. Returns the pid of
// another writer that holds it, or 0.
pid_t lockLog(const Log& log) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(log.fd, F_SETLK, &lock) == 0) return 0;
    if (fcntl(log.fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) return lock.l_pid;
    return 0;  // a file system without locks: written all the same
}

int openPath(const std::string& path) {
    const int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = open(path.c_str(), flags, 0644);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Its directory went (removed, or made again by hand after the writer's start).
    std::string directory = path;
    directory = dirname(&directory[0]);
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        errno = ENOENT;
        return -1;
    }
    return open(path.c_str(), flags, 0644);
}

bool openLog(Log& log) {
    log.fd = openPath(log.path);
    if (log.fd < 0) return false;
    struct stat status;
    bool known = fstat(log.fd, &status) == 0;
    log.size = known ? status.st_size : 0;
    log.regularFile = !known || S_ISREG(status.st_mode);
    log.heldBy = log.regularFile ? lockLog(log) : 0;
    if (log.heldBy != 0) {
        // Never written beside another writer, also when it took FILE at a rotation.
        close(log.fd);
        log.fd = -1;
        return false;
    }
    log.linesSinceCheck = 0;
    // Written as its reader takes it: a blocking write would stop the input being read.
    if (!log.regularFile) fcntl(log.fd, F_SETFL, fcntl(log.fd, F_GETFL) | O_NONBLOCK);
    char last = '\n';
    log.fileEndsLine = log.size == 0 || pread(log.fd, &last, 1, log.size - 1) != 1 || last == '\n';
    return true;
}

// Why the lines go nowhere while FILE cannot be opened; tried again a second later.
void noteOpenFailed(Log& log) {
    log.dropReason = log.heldBy != 0 ? "another writer has it: pid " + std::to_string(log.heldBy)
                                     : std::string("cannot open it: ") + strerror(errno);
    log.nextOpenAt = time(nullptr) + 1;
}

// Where the file's last line begins: it ends in a cut line that the input goes on with.
long long lastLineStart(const Log& log) {
    char buffer[4096];
    long long end = log.size;
    while (end > 0) {
        long long from = std::max(0LL, end - (long long)sizeof buffer);
        ssize_t got = pread(log.fd, buffer, size_t(end - from), off_t(from));
        if (got != end - from) return log.size;
        const void* feed = memrchr(buffer, '\n', size_t(got));
        if (feed != nullptr) return from + (static_cast<const char*>(feed) - buffer) + 1;
        end = from;
    }
    return 0;
}

// A line of the writer's own, stamped as the supervisor stamps its lines.
std::string ownLine(const std::string& text) {
    char stamp[32] = "";
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    }
    return std::string(stamp) + " k47c1 log: " + text + "\n";
}

long long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Writes data to a FIFO or a terminal as its reader takes it, for stallMs at most (none
// while it is stalled). Returns what was written; -1, with errno, when nothing was.
ssize_t writeToReader(Log& log, const char* data, size_t length) {
    const long long deadlineMs = monotonicMs() + (log.stalled ? 0 : stallMs);
    size_t done = 0;
    while (done < length) {
        ssize_t written = write(log.fd, data + done, length - done);
        if (written > 0) {
            done += size_t(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN) break;
        pollfd room{log.fd, POLLOUT, 0};
        long long leftMs = deadlineMs - monotonicMs();
        if (leftMs <= 0 || poll(&room, 1, int(leftMs)) <= 0) {
            log.stalled = true;
            errno = EAGAIN;
            break;
        }
    }
    if (done == length) log.stalled = false;
    return done > 0 ? ssize_t(done) : -1;
}

// Writes all of data, or leaves the file as it was and returns false.
bool writeWhole(Log& log, const char* data, size_t length) {
    ssize_t written =
        log.regularFile ? write(log.fd, data, length) : writeToReader(log, data, length);
    if (written == ssize_t(length)) {
        log.size += written;
        return true;
    }
    int error = written < 0 || !log.regularFile ? errno : ENOSPC;
    if (written > 0 && ftruncate(log.fd, off_t(log.size)) != 0) {
        // Nothing more to do: the cut piece stays, and the next line begins on a new one.
        log.size += written;
        log.fileEndsLine = false;
    }
    log.dropReason = strerror(error);
    return false;
}

// Moves the start of the input's current line, bytes from to the end of the file from,
// to the end of the log's file. Returns false when it could not all be written.
bool carryLineStart(Log& log, int from, long long start, long long end) {
    static char buffer[65536];
    while (start < end) {
        size_t want = size_t(std::min<long long>(end - start, sizeof buffer));
        ssize_t got = pread(from, buffer, want, off_t(start));
        if (got <= 0 || !writeWhole(log, buffer, size_t(got))) return false;
        start += got;
    }
    return true;
}

// After the file changed under a line in progress: the line goes on from its start in the
// new file, or, when that cannot be written, is dropped whole.
void carryOrDropLine(Log& log, int from, long long start, long long end) {
    log.lineStartSize = log.size;
    if (!log.inLine || start >= end) return;
    if (log.fd >= 0 && carryLineStart(log, from, start, end)) {
        log.fileEndsLine = false;
        return;
    }
    if (log.fd >= 0 && ftruncate(log.fd, off_t(log.lineStartSize)) == 0) {
        log.size = log.lineStartSize;
    }
    ++log.droppedLines;
    log.droppingLine = true;
    log.inLine = false;
}

// FILE becomes FILE.1 and a fresh FILE is begun. A line in progress goes with it whole: its
// start moves from the old file to the new one.
void rotate(Log& log) {
    for (int number = log.keep; number >= 2; --number) {
        rename(numbered(log, number - 1).c_str(), numbered(log, number).c_str());
    }
    int result = log.keep > 0 ? rename(log.path.c_str(), numbered(log, 1).c_str())
                              : unlink(log.path.c_str());
    if (result != 0 && errno != ENOENT) {
        // The file grows on past its size rather than lose lines; said once, between lines.
        if (log.inLine) return;
        if (!log.rotationFailed) {
            std::string line = ownLine("cannot rename " + log.path + ": " + strerror(errno) +
                                       "; it grows past its size");
            writeWhole(log, line.data(), line.size());
            log.fileEndsLine = true;
        }
        log.rotationFailed = true;
        return;
    }
    log.rotationFailed = false;
    const int old = log.fd;
    const long long lineStart = log.lineStartSize;
    const long long end = log.size;
    log.fd = -1;
    log.size = 0;
    log.fileEndsLine = true;
    if (!openLog(log)) noteOpenFailed(log);
    const bool carrying = log.inLine && lineStart < end;
    carryOrDropLine(log, old, lineStart, end);
    // The old file ends with the line before.
    if (carrying && ftruncate(old, off_t(lineStart)) != 0) {
    }
    close(old);
}

// Whether FILE's path still names the file being written. One removed, replaced or in a
// directory made again is begun anew: the lines written meanwhile are said to be lost.
void checkPath(Log& log) {
    if (log.fd < 0 || !log.regularFile) return;
    struct stat named;
    struct stat written;
    if (stat(log.path.c_str(), &named) == 0 && fstat(log.fd, &written) == 0 &&
        named.st_dev == written.st_dev && named.st_ino == written.st_ino) {
        log.linesSinceCheck = 0;
        return;
    }
    const long long lost = log.linesSinceCheck;
    const int old = log.fd;
    const long long lineStart = log.lineStartSize;
    const long long end = log.size;
    log.fd = -1;
    log.size = 0;
    if (!openLog(log)) {
        noteOpenFailed(log);
        close(old);
        if (log.inLine) {
            ++log.droppedLines;
            log.droppingLine = true;
            log.inLine = false;
        }
        return;
    }
    std::string line =
        ownLine(log.path + " was removed or replaced: " + std::to_string(lost) + " line" +
                (lost == 1 ? "" : "s") + " went to the file that it named before");
    if (!log.fileEndsLine) line.insert(0, "\n");
    if (writeWhole(log, line.data(), line.size())) log.fileEndsLine = true;
    carryOrDropLine(log, old, lineStart, end);
    close(old);
}

bool ensureOpen(Log& log) {
    if (log.fd >= 0) return true;
    time_t now = time(nullptr);
    if (now < log.nextOpenAt) return false;
    if (openLog(log)) return true;
    noteOpenFailed(log);
    return false;
}

// The notice of lost lines, before the first line that can be written again.
bool sayWhatWasLost(Log& log) {
    if (log.droppedLines == 0) return true;
    std::string line =
        ownLine(std::to_string(log.droppedLines) + " line" + (log.droppedLines == 1 ? "" : "s") +
                " lost: cannot write " + log.path + " (" + log.dropReason + ")");
    if (!log.fileEndsLine) line.insert(0, "\n");
    if (!writeWhole(log, line.data(), line.size())) return false;
    log.fileEndsLine = true;
    log.droppedLines = 0;
    return true;
}

// Ends a line that the file was left in, so that the next line begins a line of its own.
bool endLastLine(Log& log) {
    if (log.fileEndsLine) return true;
    if (!writeWhole(log, "\n", 1)) return false;
    log.fileEndsLine = true;
    return true;
}

// One piece of the input: a whole line with its line feed, or the start or the rest of one.
void addPiece(Log& log, const char* piece, size_t length) {
    const bool endsLine = piece[length - 1] == '\n';
    if (log.droppingLine) {
        if (endsLine) log.droppingLine = log.inLine = false;
        return;
    }
    bool written = ensureOpen(log);
    const bool full = log.regularFile && log.size + (long long)length > log.maxBytes;
    if (written && !log.inLine) {
        if (full && log.size > 0) rotate(log);
        written = log.fd >= 0 && sayWhatWasLost(log) && endLastLine(log);
        log.lineStartSize = log.size;
    } else if (written && full && log.lineStartSize > 0) {
        // A line that no longer fits after the ones before it begins the next file.
        rotate(log);
        if (log.droppingLine) {
            if (endsLine) log.droppingLine = false;
            return;
        }
        written = log.fd >= 0;
    }
    if (written && writeWhole(log, piece, length)) {
        log.fileEndsLine = endsLine;
        log.inLine = !endsLine;
        if (endsLine) ++log.linesSinceCheck;
        return;
    }
    // A line's start already in the file goes too, rather than stay cut.
    if (log.inLine && log.fd >= 0 && log.size > log.lineStartSize &&
        ftruncate(log.fd, off_t(log.lineStartSize)) == 0) {
        log.size = log.lineStartSize;
        log.fileEndsLine = true;
    }
    ++log.droppedLines;
    log.droppingLine = log.inLine = !endsLine;
}

void addText(Log& log, const char* data, size_t length) {
    size_t start = 0;
    while (start < length) {
        const void* feed = memchr(data + start, '\n', length - start);
        size_t end = feed == nullptr ? length : size_t(static_cast<const char*>(feed) - data) + 1;
        addPiece(log, data + start, end - start);
        start = end;
    }
}

void addInput(Log& log, const char* data, size_t length) {
    size_t start = 0;
    while (start < length) {
        const void* mark = memchr(data + start, '\0', length - start);
        size_t end = mark == nullptr ? length : size_t(static_cast<const char*>(mark) - data);
        addText(log, data + start, end - start);
        if (mark == nullptr) break;
        if (log.inLine) addPiece(log, "\n", 1);
        start = end + 1;
    }
}

bool parseNumber(const char* text, long long low, long long& value) {
    errno = 0;
    char* end = nullptr;
    long long parsed = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || parsed < low) return false;
    value = parsed;
    return true;
}

void printUsage(FILE* out) {
    fprintf(out,
            "Usage: k47c1-log [-c] [-w] [-s MAX_BYTES] [-k KEEP] FILE\n"
            "Copies standard input to FILE, keeping FILE under MAX_BYTES (default %lld) by\n"
            "renaming it FILE.1 and so on, KEEP old files at most (default %d).\n"
            "  -c            the input goes on with a line that FILE ends in the middle of\n"
            "  -w            while another writer has FILE, read on and drop the lines\n"
            "                (counted) rather than refuse\n"
            "  -s MAX_BYTES  the most that FILE holds, 1 or more\n"
            "  -k KEEP       old files kept, 0 to 1000\n"
            "  --help        show this help\n"
            "  --version     show the version\n",
            defaultMaxBytes, defaultKeep);
}

int usage(const char* problem) {
    fprintf(stderr, "k47c1-log: %s\n", problem);
    printUsage(stderr);
    return exitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    Log log;
    bool continues = false;
    bool waitsForFile = false;
    const option longOptions[] = {{"help", no_argument, nullptr, 'H'},
                                  {"version", no_argument, nullptr, 'V'},
                                  {nullptr, 0, nullptr, 0}};
    for (int option; (option = getopt_long(argc, argv, "cws:k:", longOptions, nullptr)) != -1;) {
        long long value = 0;
        if (option == 'H') {
            printUsage(stdout);
            return 0;
        } else if (option == 'V') {
            programinfo::printVersion("k47c1-log");
            return 0;
        } else if (option == 'c') {
            continues = true;
        } else if (option == 'w') {
            waitsForFile = true;
        } else if (option == 's' && parseNumber(optarg, 1, value)) {
            log.maxBytes = value;
        } else if (option == 'k' && parseNumber(optarg, 0, value) && value <= 1000) {
            log.keep = int(value);
        } else {
            return usage("bad option or value");
        }
    }
    if (optind != argc - 1 || argv[optind][0] == '\0') return usage("one FILE is needed");
    log.path = argv[optind];

    // Only the end of the input ends the writer: the controller's last words, and the
    // supervisor's after them, come after any signal to the service's group or to itself.
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);

    const bool opened = openLog(log);
    if (!opened && log.heldBy != 0 && !waitsForFile) {
        fprintf(stderr, "k47c1-log: %s is written by another writer (pid %ld); one at a time\n",
                log.path.c_str(), long(log.heldBy));
        return exitFailure;
    }
    if (opened && log.regularFile) {
        if (continues && !log.fileEndsLine) {
            log.lineStartSize = lastLineStart(log);
            log.inLine = true;
        }
    }
    static char buffer[65536];
    long long checkAtMs = monotonicMs() + pathCheckMs;
    for (;;) {
        long long leftMs = std::max(0LL, checkAtMs - monotonicMs());
        pollfd input{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&input, 1, int(leftMs));
        if (ready < 0 && errno != EINTR) return exitFailure;
        if (monotonicMs() >= checkAtMs) {
            checkPath(log);
            checkAtMs = monotonicMs() + pathCheckMs;
        }
        if (ready <= 0) continue;
        ssize_t length = read(STDIN_FILENO, buffer, sizeof buffer);
        if (length < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (length < 0) return exitFailure;
        if (length == 0) break;
        addInput(log, buffer, size_t(length));
    }
    if (log.fd >= 0) {
        sayWhatWasLost(log);
        close(log.fd);
    }
    return 0;
}
