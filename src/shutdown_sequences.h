// Halting the board, on command or on a low battery: a warning blink of the headlight,
// a message, then the platform's halt.
#pragma once

#include <cstdint>

#include "board_channels.h"

constexpr int commandShutdownBlinks = 10;
constexpr int lowBatteryShutdownBlinks = 50;
constexpr int64_t blinkHalfPeriodUs = 500000;
constexpr int64_t lowBatteryHaltWaitUs = 100 * int64_t{1000000};

// count times: headlight fully on for 0.5 s, off for 0.5 s. Ends with the headlight off.
void warningBlink(const BoardChannels& channels, int count);

// Removes the command file (if it is still the one being carried out), blinks 10 times with the
// busy indicator high, announces the halt and asks for it; returns at once so that the rest of the
// line is carried out.
void shutDownOnCommand(const BoardChannels& channels);

// Blinks 50 times, announces the halt, asks for it and waits 100 s for it to happen;
// returns if the controller is still running then.
void shutDownOnLowBattery(const BoardChannels& channels);
