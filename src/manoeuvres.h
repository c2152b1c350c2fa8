// Timed wheel manoeuvres: four steady ones and four arcs, each announced before it starts
// and each ending with both wheels stopped.
#pragma once

#include <cstdint>

#include "board_channels.h"

enum class Wheel { left, right };

// An arc's cycle: the pulsed wheel stops, then runs for a third of the cycle.
constexpr int64_t arcStopUs = 160000;
constexpr int64_t arcRunUs = 80000;
constexpr int64_t arcCycleUs = arcStopUs + arcRunUs;

// Prints message with durationUs, runs both wheels for durationUs in one wait, then stops
// them. A duration of 0 or less sets the wheels and stops them at once.
void steadyManoeuvre(const BoardChannels& channels, const char* message, int32_t leftWidthUs,
                     int32_t rightWidthUs, int32_t durationUs);

// Prints message with durationUs, runs the steady wheel, pulses the other in
// durationUs / 240 ms whole cycles (none for a duration under one cycle), then stops both.
void arcManoeuvre(const BoardChannels& channels, const char* message, Wheel steadyWheel,
                  int32_t steadyWidthUs, Wheel pulsedWheel, int32_t pulsedWidthUs,
                  int32_t durationUs);

// Runs the manoeuvre of motionCode for durationUs; a code in no row does nothing at all.
void runManoeuvre(const BoardChannels& channels, char motionCode, int32_t durationUs);
