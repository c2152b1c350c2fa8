// The board trace as a Value Change Dump (IEEE 1364), timescale 1 us, as a logic analyser
// on the board's pins would have recorded it: one 1-bit wire per PWM output carrying its
// pulse train, one for the busy indicator, and one each for "init 0" and the poweroff,
// which go high for one microsecond at the moment they happen. From lost calls on, each
// output's wire is unknown ('x') until the output is set again.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "board_trace.h"

namespace tracetool {

// Wire names besides the channels' own (e.g. left_wheel_pin6).
constexpr const char* haltWireName = "init_0";
constexpr const char* poweroffWireName = "poweroff";

// Writes the dump of records (in time order) to out as it goes; sourceName goes into its
// header. Returns false when writing fails.
bool writeVcd(const std::vector<boardtrace::Record>& records, const std::string& sourceName,
              FILE* out);

}  // namespace tracetool
