// Reading a board trace, as the simulated board and the board's recorder write it: one
// line per board call,
//   <us> <libmraa function> <pin or -> [<value> | failed]
// (virtual microseconds since the start on the simulated board, the board's monotonic
// clock in the recorder's),
// plus "<t> init 0" (the halt was asked for), "<t> poweroff" (the machine went down) and
// "<t> lost <n>" (from t on, n calls went unrecorded: a full disk, say; what the outputs
// did until they are set again is unknown). A file may end in a line cut short or in NUL
// bytes (a power cut, the writer killed): its whole lines are read, and the rest told.
// Shared by the programs that show what a run did.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace boardtrace {

enum class Event {
    call,      // a libmraa call
    halt,      // "init 0"
    poweroff,  // the simulated machine went down
    lost,      // calls went unrecorded from here: value holds how many
};

struct Record {
    int64_t timeUs = 0;  // virtual microseconds since the board started
    Event event = Event::call;
    std::string function;  // libmraa function, calls only
    int pin = -1;          // -1: a handle that did not open ("-"), or no pin
    bool hasValue = false;
    long long value = 0;  // pulse width in us, level, enable flag, period in ms, reading,
                          // or the number of calls lost
    bool failed = false;  // an init that returned no context
    int lineNumber = 0;   // 1-based line in the file it came from
};

// Parses one line without its line feed. On failure returns false and says why in error.
bool parseLine(const std::string& line, Record& record, std::string& error);

// Told once per file whose end is left out: "FILE:N: ..." naming its first line left out.
using LeftOutNote = std::function<void(const std::string&)>;

// Whether line, the last piece of a file, is a line cut short or a tail of NUL bytes,
// which a reader leaves out: no line feed, or NUL bytes where text should be.
bool isCutTail(const std::string& line, bool endsWithLineFeed);

// Reads a whole trace. A missing or empty file, or a malformed line, gives false and a
// message naming the file (and the line) in error.
bool readFile(const std::string& path, std::vector<Record>& records, std::string& error,
              const LeftOutNote& leftOut = nullptr);

// Reads several files in order as one run, e.g. a recorder's FILE.1 and then FILE: each
// file's times go on from the one before. Any of them may be empty, but not all. A file's
// cut end is left out and told to leftOut.
bool readFiles(const std::vector<std::string>& paths, std::vector<Record>& records,
               std::string& error, const LeftOutNote& leftOut = nullptr);

// The same, giving each record to each as it is read, so that a trace of any length is
// read in the memory of one line. On failure the records before it have been given.
bool readEach(const std::vector<std::string>& paths, const std::function<void(const Record&)>& each,
              std::string& error, const LeftOutNote& leftOut = nullptr);

// The board's channels, by the pins the controller uses.
struct Channel {
    int pin;
    const char* role;  // e.g. "left_wheel"
    enum Kind { pwm, digital, analogue } kind;
};
constexpr Channel channels[] = {
    {6, "left_wheel", Channel::pwm}, {5, "right_wheel", Channel::pwm},
    {3, "camera", Channel::pwm},     {10, "headlight", Channel::pwm},
    {13, "busy", Channel::digital},  {2, "battery", Channel::analogue},
};

// Indices of the PWM outputs in BoardState::pwm, in the order of channels[].
constexpr int leftWheelPwm = 0;
constexpr int rightWheelPwm = 1;
constexpr int cameraPwm = 2;
constexpr int headlightPwm = 3;
constexpr int pwmOutputCount = 4;

// What the board's outputs are doing after some prefix of a trace.
struct BoardState {
    struct Pwm {
        bool enabled = false;
        int pulseWidthUs = 0;  // last width set; it only reaches the pin while enabled
        int periodMs = 0;
        // An enable or a period seen. A width set before either was set on an output that
        // was running already: the trace begins after its set-up (a recorder's file once
        // the one before it has been dropped).
        bool setUp = false;
        // False after lost calls, until a width is set again or the output disabled.
        bool known = true;
    };
    Pwm pwm[pwmOutputCount];  // in the order of channels[]: left, right, camera, headlight
    int busyLevel = -1;       // -1 until written
    bool batteryRead = false;
    long long batteryReading = 0;  // last analogue reading
    bool halted = false;           // "init 0" seen
    bool poweredOff = false;
    bool inGap = false;       // calls were lost, and some output is not set again yet
    long long lostCalls = 0;  // over the whole run

    // The width that the pin carries now: 0 while disabled, and while unknown after lost
    // calls, so that nothing is made up from a width that may have changed (a wheel's
    // motion); those that show the outputs tell unknown ones by pwmKnown.
    int effectivePulseWidthUs(int pwmIndex) const {
        return pwm[pwmIndex].enabled && pwm[pwmIndex].known ? pwm[pwmIndex].pulseWidthUs : 0;
    }
    bool pwmKnown(int pwmIndex) const { return pwm[pwmIndex].known; }
};

// Index of pin in channels[] among the PWM outputs (0 to 3), or -1.
int pwmIndexOfPin(int pin);

// The channel's role and pin as one name, e.g. "left_wheel_pin6", as the tools label it.
std::string channelName(const Channel& channel);

// Applies one record; returns true when it changed anything that BoardState holds.
bool apply(BoardState& state, const Record& record);

}  // namespace boardtrace
