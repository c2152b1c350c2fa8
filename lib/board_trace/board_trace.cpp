/*
 * Turns the text of trace files into records, and folds records one by one into a picture of what
 * the board's outputs are doing. The three reading functions share one path: readEach carries the
 * latest time from file to file, each line is parsed and its time checked, and only then does its
 * record reach the callback. Nothing is kept between calls, so whoever calls apply owns the
 * BoardState and must feed it records in trace order.
 */
#include "board_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace boardtrace {
namespace {

// strtoll stops quietly at the first odd character, so "12x" would pass as 12; requiring the end
// of the text there refuses it. errno is cleared first because strtoll sets it on overflow but
// never resets it. Negative numbers pass, so callers check the range themselves.
bool parseInteger(const std::string& text, long long& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    value = strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

}  // namespace

bool parseLine(const std::string& line, Record& record, std::string& error) {
    // Callers reuse one record for many lines; without this reset a value or failed flag would
    // carry over from the line before.
    record = Record{};
    std::istringstream words(line);
    std::string time;
    std::string name;
    std::string pin;
    std::string value;
    std::string extra;
    // Words that the line lacks stay empty, and the checks below tell the forms apart by that. "5
    // mraa_pwm_enable 6 1" fills four words, and a fifth makes extra non-empty, which refuses the
    // line.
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
    if (name == "init" && pin == "0" && value.empty()) {
        record.event = Event::halt;
        return true;
    }
    if (name.compare(0, 5, "mraa_") != 0 || pin.empty() || !extra.empty()) {
        error = "expected '<time> <mraa function> <pin> [<value>]', 'init 0' or 'poweroff'";
        return false;
    }
    record.function = name;
    long long pinNumber = -1;
    // "-" skips the parsing and leaves pinNumber at -1. The upper bound keeps the cast to int
    // below from losing anything.
    if (pin != "-" && (!parseInteger(pin, pinNumber) || pinNumber < 0 || pinNumber > 1000000)) {
        error = "bad pin '" + pin + "'";
        return false;
    }
    record.pin = int(pinNumber);
    // hasValue stays false here, so apply leaves the state alone for a failed call.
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

namespace {

// One file's records, whose times must continue from lastUs, the latest time before it.
bool readOneFileEach(const std::string& path, const std::function<void(const Record&)>& each,
                     int64_t& lastUs, std::string& error) {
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
    // good is tested before getline, so nothing more is read after a bad line. getline gives -1
    // both at the end of the file and on an error, hence the ferror check after the loop.
    for (ssize_t length; good && (length = getline(&buffer, &capacity, file)) >= 0;) {
        ++lineNumber;
        line.assign(buffer, size_t(length));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::string why;
        if (!parseLine(line, record, why)) {
            error = path + ":" + std::to_string(lineNumber) + ": " + why;
            good = false;
        } else if (record.timeUs < lastUs) {
            error = path + ":" + std::to_string(lineNumber) + ": time goes backwards";
            // Only a later file can get here on its first line: lastUs starts at -1 and parseLine
            // refuses negative times.
            if (lineNumber == 1) error += " from the file before (a run of another boot?)";
            good = false;
        } else {
            // Set after parsing, because parseLine resets the whole record.
            record.lineNumber = lineNumber;
            lastUs = record.timeUs;
            each(record);
        }
    }
    if (good && ferror(file)) {
        error = path + ": read error";
        good = false;
    }
    free(buffer);
    fclose(file);
    return good;
}

}  // namespace

bool readFile(const std::string& path, std::vector<Record>& records, std::string& error) {
    return readFiles(std::vector<std::string>{path}, records, error);
}

bool readFiles(const std::vector<std::string>& paths, std::vector<Record>& records,
               std::string& error) {
    records.clear();
    return readEach(
        paths, [&records](const Record& record) { records.push_back(record); }, error);
}

bool readEach(const std::vector<std::string>& paths, const std::function<void(const Record&)>& each,
              std::string& error) {
    int64_t lastUs = -1;
    bool any = false;
    // An empty file reads without error, so emptiness is judged over all the files together, by
    // whether any record came through.
    auto counted = [&](const Record& record) {
        any = true;
        each(record);
    };
    for (const std::string& path : paths) {
        if (!readOneFileEach(path, counted, lastUs, error)) return false;
    }
    if (!any) {
        error = paths.size() == 1 ? paths.front() + ": the trace is empty" : "the traces are empty";
        return false;
    }
    return true;
}

// Counts PWM entries only, so the result indexes BoardState::pwm: pin 3 passes pins 6 and 5 and
// gives 2, while pin 13 gives -1 because its channel is digital.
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

bool apply(BoardState& state, const Record& record) {
    if (record.event == Event::halt) return update(state.halted, true);
    if (record.event == Event::poweroff) return update(state.poweredOff, true);
    if (!record.hasValue) return false;
    const int index = pwmIndexOfPin(record.pin);
    const int value = int(record.value);
    if (index >= 0 && record.function == "mraa_pwm_pulsewidth_us") {
        BoardState::Pwm& pwm = state.pwm[index];
        // Must be worked out before setUp is set. A width of 1500 on an untouched output marks it
        // enabled, but after an explicit "enable 0" setUp is true and a width leaves it disabled.
        bool enabled = !pwm.setUp && update(pwm.enabled, true);
        pwm.setUp = true;
        // update comes first so that the width is stored even when enabled is already true; the
        // other way round, || would skip it.
        return update(pwm.pulseWidthUs, value) || enabled;
    }
    if (index >= 0 && record.function == "mraa_pwm_enable") {
        state.pwm[index].setUp = true;
        return update(state.pwm[index].enabled, value != 0);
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

}  // namespace boardtrace
