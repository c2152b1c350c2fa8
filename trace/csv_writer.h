// The board trace as a table for spreadsheets and plotting tools: a header, then one row at
// the start and one for every change, each giving the time in seconds and every channel's
// state after the change: the pulse width that reaches each PWM pin (us, 0 while disabled),
// the busy level, the latest analogue reading (a row for every reading, even a repeated
// one), whether "init 0" and the poweroff have happened, and how many calls were lost so
// far. A level or reading not yet seen is an empty cell, and so is every output from lost
// calls on until it is set again: what it did then is unknown.
#pragma once

#include <cstdio>
#include <vector>

#include "board_trace.h"

namespace tracetool {

// Writes the table of records (in time order) to out; false when writing fails.
bool writeCsv(const std::vector<boardtrace::Record>& records, FILE* out);

}  // namespace tracetool
