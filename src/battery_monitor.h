// Reading the battery, publishing the reading in "Battery.txt", halting when it is low.
#pragma once

#include <cstdint>

#include "board_channels.h"
#include "command_intake.h"

// A check is due when more than this many whole seconds have passed since the last one.
constexpr int64_t batteryCheckIntervalS = 30;
// At or below this raw reading the board is halted.
constexpr float batteryLowThreshold = 435.0f;
constexpr const char* batteryFileName = "Battery.txt";

// Reads the battery, prints and publishes the reading, and runs the low-battery halt when
// it is at or below the threshold. Formats the file's text in commandsLine.
void checkBattery(const BoardChannels& channels, CommandsLine& commandsLine);
