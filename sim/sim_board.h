// The simulated board: libmraa's functions, the clock, waits and halting, on the host.
// It records every board call in a trace and supplies the analogue reading; it models
// nothing of the robot itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SimSettings {
    std::string tracePath;          // trace file, rewritten at start; empty: no trace file
    bool appendTrace = false;       // add to the trace file instead, after an earlier program's
    double speed = 1;               // virtual time runs this many times as fast as real time
    bool followRealTime = true;     // false: idle time does not flow and waits take no real time
    int batteryReading = 700;       // what every analogue read returns
    std::string batteryFile;        // when set, each read returns the integer in it, or -1
    std::vector<int> failPins;      // pins whose init returns no context
    int64_t haltAfterUs = 5000000;  // virtual us from "init 0" to the poweroff; < 0: never
    int64_t callUs = 0;             // virtual us that every board call takes
    bool keepTrace = false;         // keep the trace in memory as well, for simTrace()
};

constexpr int64_t simHaltNever = -1;

// Reads the settings from the K47_SIM_* variables through lookup (getenv in the program).
// Returns false with a message naming the variable when a value does not parse.
bool parseSimSettings(const std::function<const char*(const char*)>& lookup, SimSettings& settings,
                      std::string& error);

// Starts a fresh board: nothing opened, the virtual clock at 0, an empty trace.
// The program does this on its first board call, from the environment.
void simConfigure(const SimSettings& settings);

struct SimTraceLine {
    int64_t timeUs;    // virtual microseconds since the board was configured
    std::string call;  // the rest of the trace line, e.g. "mraa_pwm_enable 6 0"
};

// The trace kept in memory (settings.keepTrace).
const std::vector<SimTraceLine>& simTrace();
void simClearTrace();

int64_t simNowUs();
// Moves the virtual clock on, as if the controller had been busy for that long.
void simAdvanceClock(int64_t durationUs);
