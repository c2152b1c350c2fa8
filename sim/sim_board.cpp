// The simulated board's settings, virtual clock, trace and halting, and the platform
// seam (clock, waits, halting) on top of them.
#include "sim_board.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "../board/file_watch.h"
#include "../board/monotonic_wait.h"
#include "../board/trace_file.h"
#include "../src/platform.h"
#include "sim_state.h"

namespace {

struct SimBoard {
    bool configured = false;
    SimSettings settings;
    TraceFile traceFile;  // the board's recorder writes its trace the same way
    std::vector<SimTraceLine> trace;
    int64_t nowUs = 0;            // virtual time since the board was configured
    int64_t lastClockReadNs = 0;  // real time of the controller's latest clock reading
    double idleRemainderUs = 0;   // idle time not yet on the clock, under 1 us
    bool busySinceClockRead = false;
    int64_t poweroffAtUs = -1;  // virtual time of the scheduled poweroff; -1: none
    bool poweredOff = false;
};

SimBoard board;

int64_t realNowNs() {
    return monotonicNowNs();
}

int64_t virtualNowUs() {
    return board.nowUs;
}

// Virtual time moves in two ways. While the controller works, only its waits and its board
// calls take time, exactly as long as they say, so that a command's trace does not depend
// on how busy the host is. While it idles, polling with nothing but clock readings between
// them, real time flows in at speed times its rate, so that battery checks come due.
// A pass of the spin takes less than a microsecond: what is left of each share over whole
// microseconds is carried to the next, or real time would never reach the clock.
void readIdleTime() {
    int64_t nowNs = realNowNs();
    if (board.settings.followRealTime && !board.busySinceClockRead) {
        double idleUs = board.idleRemainderUs +
                        double(nowNs - board.lastClockReadNs) / 1000.0 * board.settings.speed;
        double wholeUs = std::floor(idleUs);
        board.nowUs += int64_t(wholeUs);
        board.idleRemainderUs = idleUs - wholeUs;
    }
    board.lastClockReadNs = nowNs;
    board.busySinceClockRead = false;
}

// Sleeps durationNs of real time or until the controller is told to stop; returns the
// real time slept.
int64_t sleepRealNs(int64_t durationNs) {
    int64_t startNs = realNowNs();
    sleepUntilNs(startNs + durationNs);
    return realNowNs() - startNs;
}

// Sets the virtual clock to exactly targetUs, sleeping the real share of the way there.
void moveClockTo(int64_t targetUs) {
    if (targetUs <= board.nowUs) {
        return;
    }
    if (!board.settings.followRealTime) {
        board.nowUs = targetUs;
        return;
    }
    int64_t sleptNs =
        sleepRealNs(int64_t(double(targetUs - board.nowUs) * 1000.0 / board.settings.speed));
    // A stop ends the wait where it is in virtual time too.
    int64_t sleptUs = stopSignal == 0 ? targetUs - board.nowUs
                                      : int64_t(double(sleptNs) / 1000.0 * board.settings.speed);
    board.nowUs = std::min(targetUs, board.nowUs + sleptUs);
}

void deliverDuePoweroff() {
    if (board.poweroffAtUs < 0 || board.poweredOff || virtualNowUs() < board.poweroffAtUs) {
        return;
    }
    board.poweredOff = true;
    simRecord("poweroff");
    // The operating system's shutdown stops every process this way.
    kill(getpid(), SIGTERM);
}

// Lets durationUs of virtual time pass, stopping at a poweroff that falls inside it, and
// at once when the controller has been told to stop.
void passTime(int64_t durationUs) {
    board.busySinceClockRead = true;
    if (durationUs > 0 && stopSignal == 0) {
        int64_t targetUs = virtualNowUs() + durationUs;
        if (board.poweroffAtUs >= 0 && !board.poweredOff && board.poweroffAtUs < targetUs) {
            moveClockTo(board.poweroffAtUs);
            deliverDuePoweroff();
        }
        if (stopSignal == 0) {
            moveClockTo(targetUs);
        }
    }
    deliverDuePoweroff();
}

bool parseWhole(const char* text, long long low, long long high, long long& value) {
    errno = 0;
    char* end = nullptr;
    long long parsed = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

bool parseDecimal(const char* text, double& value) {
    errno = 0;
    char* end = nullptr;
    double parsed = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

bool parsePinList(const char* text, std::vector<int>& pins) {
    pins.clear();
    if (*text == '\0') {
        return true;
    }
    // Every item, the last one too, ends with a comma here; an empty item fails.
    std::string list = std::string(text) + ",";
    for (size_t start = 0, comma = 0; (comma = list.find(',', start)) != std::string::npos;
         start = comma + 1) {
        long long pin = 0;
        if (!parseWhole(list.substr(start, comma - start).c_str(), 0, 1000000, pin)) {
            return false;
        }
        pins.push_back(int(pin));
    }
    return true;
}

}  // namespace

bool parseSimSettings(const std::function<const char*(const char*)>& lookup, SimSettings& settings,
                      std::string& error) {
    settings = SimSettings{};
    auto fail = [&error](const char* name, const char* value, const char* expected) {
        error = std::string(name) + "='" + value + "' is not " + expected;
        return false;
    };
    if (const char* value = lookup("K47_SIM_TRACE")) {
        if (*value == '\0') return fail("K47_SIM_TRACE", value, "a file path");
        settings.tracePath = value;
    }
    if (const char* value = lookup("K47_SIM_TRACE_APPEND")) {
        if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) {
            return fail("K47_SIM_TRACE_APPEND", value, "0 or 1");
        }
        settings.appendTrace = *value == '1';
    }
    if (const char* value = lookup("K47_SIM_SPEED")) {
        if (!parseDecimal(value, settings.speed) || settings.speed <= 0) {
            return fail("K47_SIM_SPEED", value, "a number above 0");
        }
    }
    if (const char* value = lookup("K47_SIM_BATTERY")) {
        long long reading = 0;
        if (!parseWhole(value, INT32_MIN, INT32_MAX, reading)) {
            return fail("K47_SIM_BATTERY", value, "a whole number");
        }
        settings.batteryReading = int(reading);
    }
    if (const char* value = lookup("K47_SIM_BATTERY_FILE")) {
        if (*value == '\0') return fail("K47_SIM_BATTERY_FILE", value, "a file path");
        settings.batteryFile = value;
    }
    if (const char* value = lookup("K47_SIM_FAIL_PINS")) {
        if (!parsePinList(value, settings.failPins)) {
            return fail("K47_SIM_FAIL_PINS", value, "a comma-separated list of pin numbers");
        }
    }
    if (const char* value = lookup("K47_SIM_HALT_AFTER")) {
        double seconds = 0;
        if (strcmp(value, "never") == 0) {
            settings.haltAfterUs = simHaltNever;
        } else if (parseDecimal(value, seconds) && seconds >= 0 && seconds <= 1e9) {
            settings.haltAfterUs = int64_t(std::llround(seconds * 1e6));
        } else {
            return fail("K47_SIM_HALT_AFTER", value, "a number of seconds or 'never'");
        }
    }
    if (const char* value = lookup("K47_SIM_CALL_US")) {
        long long callUs = 0;
        if (!parseWhole(value, 0, 1000000000, callUs)) {
            return fail("K47_SIM_CALL_US", value, "a whole number of microseconds");
        }
        settings.callUs = callUs;
    }
    return true;
}

void simConfigure(const SimSettings& settings) {
    closeTraceFile(board.traceFile);
    board = SimBoard{};
    board.settings = settings;
    board.configured = true;
    if (!settings.tracePath.empty()) {
        std::string error;
        board.traceFile.label = "k47c1-sim";
        if (!openTraceFile(board.traceFile, settings.tracePath, 0,
                           settings.appendTrace ? TraceStart::append : TraceStart::fresh, 0,
                           error)) {
            fprintf(stderr, "k47c1-sim: cannot write the trace file %s: %s\n",
                    settings.tracePath.c_str(), error.c_str());
            exit(2);
        }
    }
    board.lastClockReadNs = realNowNs();
}

void simEnsureConfigured() {
    if (board.configured) {
        return;
    }
    SimSettings settings;
    std::string error;
    if (!parseSimSettings(getenv, settings, error)) {
        fprintf(stderr, "k47c1-sim: %s\n", error.c_str());
        exit(2);
    }
    simConfigure(settings);
}

void simRecord(const char* format, ...) {
    char call[128];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(call, sizeof call, format, arguments);
    va_end(arguments);
    int64_t timeUs = virtualNowUs();
    board.busySinceClockRead = true;
    writeTraceLine(board.traceFile, timeUs, call);
    if (board.settings.keepTrace) {
        board.trace.push_back({timeUs, call});
    }
}

void simSpendCallTime() {
    passTime(board.settings.callUs);
}

bool simPinFails(int pin) {
    const std::vector<int>& failing = board.settings.failPins;
    return std::find(failing.begin(), failing.end(), pin) != failing.end();
}

int simBatteryReading() {
    if (board.settings.batteryFile.empty()) {
        return board.settings.batteryReading;
    }
    FILE* file = fopen(board.settings.batteryFile.c_str(), "r");
    if (file == nullptr) {
        return -1;
    }
    char text[32] = {};
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == ' ')) {
        text[--length] = '\0';
    }
    long long reading = 0;
    return parseWhole(text, INT32_MIN, INT32_MAX, reading) ? int(reading) : -1;
}

const std::vector<SimTraceLine>& simTrace() {
    return board.trace;
}

void simClearTrace() {
    board.trace.clear();
}

int64_t simNowUs() {
    return virtualNowUs();
}

void simAdvanceClock(int64_t durationUs) {
    simEnsureConfigured();
    passTime(durationUs);
}

int64_t readMonotonicSeconds() {
    simEnsureConfigured();
    readIdleTime();
    deliverDuePoweroff();
    return virtualNowUs() / 1000000;
}

void waitMicroseconds(int64_t durationUs) {
    simEnsureConfigured();
    passTime(durationUs);
}

void haltBoard() {
    simEnsureConfigured();
    simRecord("init 0");
    // A second request does not put off a shutdown already under way.
    if (board.settings.haltAfterUs >= 0 && board.poweroffAtUs < 0) {
        board.poweroffAtUs = virtualNowUs() + board.settings.haltAfterUs;
    }
    deliverDuePoweroff();
}

int watchWorkingDirectory(const char* name) {
    simEnsureConfigured();
    return openFileWatch(name);
}

// The controller idles here as it does between passes: real time flows into the virtual
// clock at speed times its rate. Without it, the sleep takes no real time: the clock goes
// to the deadline unless a change is there already.
FileWait waitForFileUntil(int64_t untilS) {
    simEnsureConfigured();
    readIdleTime();
    deliverDuePoweroff();
    int64_t targetUs = untilS * 1000000;
    // The system's shutdown comes while the controller sleeps, as on the board.
    if (board.poweroffAtUs >= 0 && !board.poweredOff) {
        targetUs = std::min(targetUs, board.poweroffAtUs);
    }
    int64_t deadlineNs = board.lastClockReadNs;
    if (board.settings.followRealTime && targetUs > board.nowUs) {
        deadlineNs += int64_t(double(targetUs - board.nowUs) * 1000.0 / board.settings.speed);
    }
    FileWait result = sleepUntilFileChangeNs(deadlineNs);
    readIdleTime();
    if (result == FileWait::due && stopSignal == 0) board.nowUs = std::max(board.nowUs, targetUs);
    deliverDuePoweroff();
    return result;
}
