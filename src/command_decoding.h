// Decoding one command line: a fixed-position record plus a keyword anywhere.
//
//   position  0-5  not read          7-8   duration in half-seconds, decimal
//             6    motion code       11-12 camera position, decimal
//             9-10 not read          13    headlight level
//   anywhere: "ShutDown"
//
// A field at or past the end of the line is absent, and one that only partly lies inside
// it is read from the part inside: nothing left in the buffer by an earlier line is ever
// decoded again.
#pragma once

#include <cstdint>

#include "board_channels.h"

constexpr int32_t durationUnitUs = 500000;
constexpr int64_t busyPauseUs = 500000;

// The decimal value of the two characters at position (strtol rules: leading blanks, one
// sign, up to the first non-digit); 0 when the field does not start with a number.
int parseTwoDigits(const char* line, int position);

// Decodes and carries out one line: the shutdown request, the busy pause, the camera, the
// manoeuvre, the headlight. Leaves the busy indicator high.
void executeCommandLine(const BoardChannels& channels, const char* line);
