#include "trace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string previousPath(const TraceFile& trace) {
    return trace.path + ".1";
}

// Whether the file at path ends with a whole line whose time is no later than startUs, so
// that lines from startUs on continue it in order. An empty or missing file does too.
bool continuesAt(const std::string& path, int64_t startUs) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char tail[192];
    struct stat status;
    bool continues = true;
    if (fstat(fd, &status) == 0 && status.st_size > 0) {
        off_t from = status.st_size > off_t(sizeof tail) ? status.st_size - off_t(sizeof tail) : 0;
        ssize_t length = pread(fd, tail, sizeof tail, from);
        continues = false;
        if (length > 0 && tail[length - 1] == '\n') {
            ssize_t start = length - 1;
            while (start > 0 && tail[start - 1] != '\n') --start;
            // A line that is not all there is cut, and so is one that does not start here.
            if (start > 0 || from == 0) {
                char* end = nullptr;
                long long timeUs = strtoll(tail + start, &end, 10);
                continues = end != tail + start && *end == ' ' && timeUs <= startUs;
            }
        }
    }
    close(fd);
    return continues;
}

bool openFile(TraceFile& trace, bool truncate) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    trace.fd = open(trace.path.c_str(), flags, 0644);
    if (trace.fd < 0) return false;
    struct stat status;
    trace.size = fstat(trace.fd, &status) == 0 ? int64_t(status.st_size) : 0;
    return true;
}

void fail(TraceFile& trace, int64_t timeUs, const char* what, int error) {
    if (trace.fd >= 0) close(trace.fd);
    trace.fd = -1;
    trace.retryAtUs = timeUs + traceRetryUs;
    if (!trace.failing) {
        // Once per stretch of failures: a full disk must not fill the log instead.
        dprintf(STDERR_FILENO, "%s: cannot %s the trace %s: %s; its lines are lost until it can\n",
                trace.label.c_str(), what, trace.path.c_str(), strerror(error));
    }
    trace.failing = true;
}

// PATH becomes PATH.1, replacing the one before, and a fresh PATH is begun.
bool rotate(TraceFile& trace) {
    if (rename(trace.path.c_str(), previousPath(trace).c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    if (trace.fd >= 0) close(trace.fd);
    trace.fd = -1;
    return openFile(trace, true);
}

bool openAt(TraceFile& trace, TraceStart start, int64_t startUs) {
    if (start == TraceStart::continued && !continuesAt(trace.path, startUs)) {
        return rotate(trace);
    }
    return openFile(trace, start == TraceStart::fresh);
}

}  // namespace

bool openTraceFile(TraceFile& trace, const std::string& path, int64_t maxBytes, TraceStart start,
                   int64_t startUs, std::string& error) {
    closeTraceFile(trace);
    trace.path = path;
    trace.maxBytes = maxBytes;
    trace.failing = false;
    if (openAt(trace, start, startUs)) return true;
    error = strerror(errno);
    // The caller says so; the writes to come try again.
    trace.fd = -1;
    trace.failing = true;
    trace.retryAtUs = startUs + traceRetryUs;
    return false;
}

namespace {

void countLost(TraceFile& trace, int64_t timeUs) {
    if (trace.lostCalls == 0) trace.lostFromUs = timeUs;
    ++trace.lostCalls;
}

}  // namespace

void writeTraceLine(TraceFile& trace, int64_t timeUs, const char* call) {
    if (trace.fd < 0) {
        if (!trace.failing || trace.path.empty()) return;
        if (timeUs < trace.retryAtUs) {
            countLost(trace, timeUs);
            return;
        }
        // What is there ends with whole lines, or goes to PATH.1 first.
        if (!openAt(trace, TraceStart::continued, timeUs)) {
            countLost(trace, timeUs);
            fail(trace, timeUs, "open", errno);
            return;
        }
    }
    // The gap before it, if any, goes in the same write: both lines or neither.
    char line[224];
    int gapLength = 0;
    if (trace.lostCalls > 0) {
        gapLength = snprintf(line, sizeof line, "%lld lost %lld\n",
                             static_cast<long long>(trace.lostFromUs),
                             static_cast<long long>(trace.lostCalls));
    }
    int callLength = snprintf(line + gapLength, sizeof line - size_t(gapLength), "%lld %s\n",
                              static_cast<long long>(timeUs), call);
    if (callLength < 0 || callLength >= int(sizeof line) - gapLength) return;
    const int length = gapLength + callLength;
    if (trace.maxBytes > 0 && trace.size > 0 && trace.size + length > trace.maxBytes &&
        !rotate(trace)) {
        countLost(trace, timeUs);
        fail(trace, timeUs, "start a new file for", errno);
        return;
    }
    ssize_t written = write(trace.fd, line, size_t(length));
    if (written != length) {
        int error = written < 0 ? errno : ENOSPC;
        // A line cut short would make the whole file unreadable: it goes too.
        if (written > 0 && ftruncate(trace.fd, off_t(trace.size)) != 0) {
            // The reopen finds the cut line and starts PATH afresh.
        }
        countLost(trace, timeUs);
        fail(trace, timeUs, "write", error);
        return;
    }
    trace.size += length;
    trace.failing = false;
    trace.lostCalls = 0;
}

void closeTraceFile(TraceFile& trace) {
    if (trace.fd >= 0) close(trace.fd);
    trace.fd = -1;
}
