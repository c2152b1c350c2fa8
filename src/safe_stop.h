// Leaving the vehicle safe when the process is told to end: the board's PWM outputs keep
// pulsing after the process is gone, so the wheels and the camera are stopped first.
#pragma once

#include <cstdint>

#include "board_channels.h"

// Installs the handlers for the termination signals; each one only records its signal and
// keeps standard output and error from blocking, and interrupts a call that is blocked.
// The ignored signals (platform.h) are ignored from then on.
void installStopHandlers();

// When a termination signal has been recorded: sets both wheels and the camera servo to 0,
// lowers the busy indicator, prints "Stopped by signal N" and ends the process by that
// same signal. Otherwise returns at once. The headlight keeps its level. From the signal on,
// no write to standard output or error waits for a reader (a line that cannot go at once is
// dropped), except that the last line waits up to 1 s for room.
void stopIfSignalled(const BoardChannels& channels);

// Waits durationUs (0 or less: not at all), stopping as above as soon as a termination
// signal comes.
void waitOrStop(const BoardChannels& channels, int64_t durationUs);
