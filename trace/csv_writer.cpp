/*
 * Runs the records through one BoardState and prints a row when its formatted text differs from
 * the last one printed. Header and rows walk the same channel list, which keeps their columns
 * aligned. The time stays out of the formatted text, so two states can be compared as strings.
 */
#include "csv_writer.h"

#include <cinttypes>
#include <string>

namespace tracetool {
namespace {

using boardtrace::BoardState;
using boardtrace::Channel;

void writeHeader(FILE* out) {
    fputs("time_s", out);
    for (const Channel& channel : boardtrace::channels) {
        const char* unit = channel.kind == Channel::pwm ? "_us" : "";
        fprintf(out, ",%s%s", boardtrace::channelName(channel).c_str(), unit);
    }
    fputs(",init_0,poweroff,lost_calls\n", out);
}

std::string formatRow(const BoardState& state) {
    std::string row;
    for (const Channel& channel : boardtrace::channels) {
        // The comma comes before the value is looked at, so an unknown value still leaves its
        // cell.
        row += ',';
        const int pwmIndex = boardtrace::pwmIndexOfPin(channel.pin);
        // An output not known since lost calls has an empty cell, as one never set.
        if (channel.kind == Channel::pwm && state.pwmKnown(pwmIndex)) {
            row += std::to_string(state.effectivePulseWidthUs(pwmIndex));
        } else if (channel.kind == Channel::pwm) {
        } else if (channel.kind == Channel::digital && state.busyLevel >= 0) {
            row += std::to_string(state.busyLevel);
        } else if (channel.kind == Channel::analogue && state.batteryRead) {
            row += std::to_string(state.batteryReading);
        }
    }
    row += state.halted ? ",1" : ",0";
    row += state.poweredOff ? ",1" : ",0";
    row += "," + std::to_string(state.lostCalls);
    return row;
}

void writeRow(FILE* out, int64_t timeUs, const std::string& row) {
    // 12000345 us prints as 12.000345; the padding to six digits keeps the zeros.
    fprintf(out, "%" PRId64 ".%06" PRId64 "%s\n", timeUs / 1000000, timeUs % 1000000, row.c_str());
}

}  // namespace

bool writeCsv(const std::vector<boardtrace::Record>& records, FILE* out) {
    writeHeader(out);
    BoardState state;
    std::string lastRow = formatRow(state);
    // This is the state before the first record is applied, under that record's time.
    if (!records.empty()) writeRow(out, records.front().timeUs, lastRow);
    for (const boardtrace::Record& record : records) {
        if (!boardtrace::apply(state, record)) continue;
        std::string row = formatRow(state);
        // Enabling an output whose width is 0, say, changes no column.
        if (row == lastRow && record.function != "mraa_aio_read" &&
            record.event != boardtrace::Event::lost) {
            continue;
        }
        writeRow(out, record.timeUs, row);
        lastRow = row;
    }
    // ferror remembers a write that failed earlier, and fflush brings out one still waiting in the
    // buffer.
    return fflush(out) == 0 && !ferror(out);
}

}  // namespace tracetool
