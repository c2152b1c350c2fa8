/*
 * Turns trace text into records and replays records into a picture of the board's outputs. The
 * reading functions all end in one loop that takes the files in the order given, parses each line
 * and hands the record to a callback at once, so records before a bad line have been delivered by
 * the time the error is returned. The latest time is carried from file to file, which is why an
 * older file must come before the newer one. Replaying is separate: the caller owns the state and
 * applies records one by one in trace order, learning from each whether anything changed.
 */
#include "board_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace boardtrace {
namespace {

// Whether all that is left to read of file is NUL bytes (or nothing).
bool restIsNul(FILE* file) {
    // The int matters: in a char, EOF could not be told from a byte of 0xFF.
    for (int c; (c = getc(file)) != EOF;) {
        if (c != '\0') return false;
    }
    return true;
}

// Takes the whole text or fails: "12x" stops at the x and is refused. Empty text needs its own
// test because strtoll would give 0 and leave end on the terminator, and errno is cleared first
// because strtoll sets it on overflow but never resets it.
bool parseInteger(const std::string& text, long long& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

}  // namespace

// Missing words stay empty, so the tests for empty strings below also count the words, and extra
// catches a fifth. "1500 mraa_gpio_write 13 1" gives time 1500, pin 13 and value 1. After a false
// return the record may be partly filled.
bool parseLine(const std::string& line, Record& record, std::string& error) {
    record = Record{};
    std::istringstream words(line);
    std::string time;
    std::string name;
    std::string pin;
    std::string value;
    std::string extra;
    words >> time >> name >> pin >> value >> extra;
    long long timeUs = 0;
    if (!parseInteger(time, timeUs) || timeUs < 0) {
        error = "expected a time in microseconds at the start";
        return false;
    }
    record.timeUs = timeUs;
    if (name == "poweroff" && pin.empty()) {
        record.event = Event::poweroff;
        return true;
    }
    // The count stands where a call has its pin: "1500 lost 3" puts "3" in pin and leaves value
    // empty.
    if (name == "lost" && !pin.empty() && value.empty()) {
        long long count = 0;
        if (!parseInteger(pin, count) || count < 1) {
            error = "bad count of lost calls '" + pin + "'";
            return false;
        }
        record.event = Event::lost;
        record.hasValue = true;
        record.value = count;
        return true;
    }
    if (name == "init" && pin == "0" && value.empty()) {
        record.event = Event::halt;
        return true;
    }
    if (name.compare(0, 5, "mraa_") != 0 || pin.empty() || !extra.empty()) {
        error =
            "expected '<time> <mraa function> <pin> [<value>]', 'init 0', 'poweroff' or "
            "'lost <count>'";
        return false;
    }
    record.function = name;
    long long pinNumber = -1;
    // "-" is what the recorder writes for a handle it knows no pin for, and it keeps -1. The upper
    // bound makes the conversion to int below lossless.
    if (pin != "-" && (!parseInteger(pin, pinNumber) || pinNumber < 0 || pinNumber > 1000000)) {
        error = "bad pin '" + pin + "'";
        return false;
    }
    record.pin = int(pinNumber);
    // An open that failed leaves hasValue false, so replaying it changes nothing.
    if (value == "failed") {
        record.failed = true;
    } else if (!value.empty()) {
        if (!parseInteger(value, record.value)) {
            error = "bad value '" + value + "'";
            return false;
        }
        record.hasValue = true;
    }
    return true;
}

bool isCutTail(const std::string& line, bool endsWithLineFeed) {
    return !endsWithLineFeed || line.find('\0') != std::string::npos;
}

namespace {

// One file's records, whose times must continue from lastUs, the latest time before it.
bool readOneFileEach(const std::string& path, const std::function<void(const Record&)>& each,
                     int64_t& lastUs, std::string& error, const LeftOutNote& leftOut) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        error = path + ": cannot be read";
        return false;
    }
    char* buffer = nullptr;
    size_t capacity = 0;
    std::string line;
    Record record;
    int lineNumber = 0;
    bool good = true;
    // getline allocates and grows buffer, so the loop is left by its condition or a break, never a
    // return, to reach the free and fclose below.
    for (ssize_t length; good && (length = getline(&buffer, &capacity, file)) >= 0;) {
        ++lineNumber;
        line.assign(buffer, size_t(length));
        const bool whole = !line.empty() && line.back() == '\n';
        if (whole) line.pop_back();
        // A NUL tail is the last thing in a file: all that follows it goes too.
        if (isCutTail(line, whole) && (!whole || restIsNul(file))) {
            // An empty std::function would throw when called. Leaving the loop here keeps good
            // true: the file still counts as read.
            if (leftOut) {
                leftOut(path + ":" + std::to_string(lineNumber) + ": " +
                        (line.find('\0') != std::string::npos ? "NUL bytes" : "a line cut short") +
                        " at the end (a power cut?): left out, the lines before it read");
            }
            break;
        }
        std::string why;
        if (!parseLine(line, record, why)) {
            error = path + ":" + std::to_string(lineNumber) + ": " + why;
            good = false;
        } else if (record.timeUs < lastUs) {
            // Equal times pass: after 5000, another 5000 is accepted and 4999 is not.
            error = path + ":" + std::to_string(lineNumber) + ": time goes backwards";
            if (lineNumber == 1) error += " from the file before (a run of another boot?)";
            good = false;
        } else {
            // Set only now, since parseLine resets the whole record.
            record.lineNumber = lineNumber;
            lastUs = record.timeUs;
            each(record);
        }
    }
    // getline answers -1 for a read error as well as for the end of the file; only ferror tells
    // them apart.
    if (good && ferror(file)) {
        error = path + ": read error";
        good = false;
    }
    free(buffer);
    fclose(file);
    return good;
}

}  // namespace

bool readFile(const std::string& path, std::vector<Record>& records, std::string& error,
              const LeftOutNote& leftOut) {
    return readFiles(std::vector<std::string>{path}, records, error, leftOut);
}

bool readFiles(const std::vector<std::string>& paths, std::vector<Record>& records,
               std::string& error, const LeftOutNote& leftOut) {
    records.clear();
    return readEach(
        paths, [&records](const Record& record) { records.push_back(record); }, error, leftOut);
}

bool readEach(const std::vector<std::string>& paths, const std::function<void(const Record&)>& each,
              std::string& error, const LeftOutNote& leftOut) {
    // Below any time parseLine accepts, so a first record at 0 passes.
    int64_t lastUs = -1;
    bool any = false;
    auto counted = [&](const Record& record) {
        any = true;
        each(record);
    };
    for (const std::string& path : paths) {
        if (!readOneFileEach(path, counted, lastUs, error, leftOut)) return false;
    }
    if (!any) {
        error = paths.size() == 1 ? paths.front() + ": the trace is empty" : "the traces are empty";
        return false;
    }
    return true;
}

// The index counts PWM channels alone, to match state.pwm: with a PWM, another kind and a PWM in
// the table, the last has index 1.
int pwmIndexOfPin(int pin) {
    int index = 0;
    for (const Channel& channel : channels) {
        if (channel.kind != Channel::pwm) continue;
        if (channel.pin == pin) return index;
        ++index;
    }
    return -1;
}

std::string channelName(const Channel& channel) {
    return std::string(channel.role) + "_pin" + std::to_string(channel.pin);
}

namespace {

template <typename Value>
bool update(Value& field, Value value) {
    if (field == value) return false;
    field = value;
    return true;
}

}  // namespace

namespace {

// Whether an output is still unknown since lost calls.
bool anyUnknown(const BoardState& state) {
    for (const BoardState::Pwm& pwm : state.pwm) {
        if (!pwm.known) return true;
    }
    return state.busyLevel < 0;
}

// Lost calls may have set anything: every output is unknown until it is set again, and a
// width set then reaches the pin as on an output set up before the trace began.
void forgetOutputs(BoardState& state) {
    // The last width, enable and period are kept; only the trust in them is dropped.
    for (BoardState::Pwm& pwm : state.pwm) {
        pwm.known = false;
        pwm.setUp = false;
    }
    state.busyLevel = -1;
    state.batteryRead = false;
    state.inGap = true;
}

bool applyCall(BoardState& state, const Record& record) {
    const int index = pwmIndexOfPin(record.pin);
    const int value = int(record.value);
    if (index >= 0 && record.function == "mraa_pwm_pulsewidth_us") {
        BoardState::Pwm& pwm = state.pwm[index];
        // A width on an output not yet set up implies it is enabled, as its enable call may
        // precede the trace. The updates are made before the return, where || would skip them.
        // After a gap, repeating a width of 1500 is a change, because known flips; repeating it
        // once more is not.
        bool enabled = !pwm.setUp && update(pwm.enabled, true);
        pwm.setUp = true;
        bool known = update(pwm.known, true);
        return update(pwm.pulseWidthUs, value) || enabled || known;
    }
    if (index >= 0 && record.function == "mraa_pwm_enable") {
        BoardState::Pwm& pwm = state.pwm[index];
        // From here on a width alone no longer enables the output, so one that was disabled stays
        // so.
        pwm.setUp = true;
        // A disabled output carries nothing, whatever its width; an enabled one its width,
        // which lost calls may have changed.
        bool known = value == 0 && update(pwm.known, true);
        return update(pwm.enabled, value != 0) || known;
    }
    if (index >= 0 && record.function == "mraa_pwm_period_ms") {
        state.pwm[index].setUp = true;
        return update(state.pwm[index].periodMs, value);
    }
    if (record.pin == 13 && record.function == "mraa_gpio_write") {
        return update(state.busyLevel, value != 0 ? 1 : 0);
    }
    if (record.function == "mraa_aio_read") {
        // A reading is news even when it repeats the last one.
        state.batteryRead = true;
        state.batteryReading = record.value;
        return true;
    }
    return false;
}

}  // namespace

bool apply(BoardState& state, const Record& record) {
    if (record.event == Event::halt) return update(state.halted, true);
    if (record.event == Event::poweroff) return update(state.poweredOff, true);
    if (record.event == Event::lost) {
        state.lostCalls += record.value;
        forgetOutputs(state);
        return true;
    }
    // Opens carry no value and set no output.
    if (!record.hasValue) return false;
    const bool changed = applyCall(state, record);
    // The gap ends once each PWM output is known and the busy level has been written. Making an
    // output known always counts as a change, so testing only after changes misses nothing.
    if (changed && state.inGap) state.inGap = anyUnknown(state);
    return changed;
}

}  // namespace boardtrace
