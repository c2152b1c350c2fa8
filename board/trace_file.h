// Writing a board trace, one line per board call: "<us> <call>", as k47c1-trace reads it.
// Shared by the board's recorder and the simulated board. Each line goes out in one write,
// so that a reader sees whole lines as they happen. With a size limit, a file that would
// grow past it is renamed to PATH.1 (replacing the one before) and a fresh PATH begun.
// A write that fails never stops the caller: the line is lost, the recorder says so once on
// standard error and tries again, on a fresh open of PATH, a while later. The first line
// written after lost ones is "<t> lost <n>": n calls went unrecorded from time t on.
#pragma once

#include <cstdint>
#include <string>

struct TraceFile {
    std::string path;
    int64_t maxBytes = 0;  // 0: no limit
    int fd = -1;
    int64_t size = 0;  // bytes of whole lines in the file
    bool failing = false;
    int64_t retryAtUs = 0;   // failing: when the next open is tried, in the lines' time
    std::string label;       // names the writer in its messages, e.g. "k47c1"
    int64_t lostCalls = 0;   // lines lost since the last one written
    int64_t lostFromUs = 0;  // the time of the first of them
};

// How long a failing trace waits before it opens its file again, in the lines' time.
constexpr int64_t traceRetryUs = 10000000;

enum class TraceStart {
    fresh,     // PATH is rewritten
    append,    // PATH is added to
    continued  // PATH is added to while its last line is no later than startUs and whole;
               // otherwise (another boot's clock, a cut last line) it becomes PATH.1 first
};

// Opens path for writing. Returns false, with the reason in error, when it cannot be
// opened; the trace then counts as failing and tries again later like any failed write.
bool openTraceFile(TraceFile& trace, const std::string& path, int64_t maxBytes, TraceStart start,
                   int64_t startUs, std::string& error);

// Adds "<timeUs> <call>\n"; call is at most 127 characters.
void writeTraceLine(TraceFile& trace, int64_t timeUs, const char* call);

void closeTraceFile(TraceFile& trace);
