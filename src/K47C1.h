// The controller's life: start-up, then one polling loop on one thread.
#pragma once

#include <cstdint>

#include "board_channels.h"
#include "command_intake.h"

// Non-zero while the loop runs; cleared only when a present command file cannot be opened.
extern int run;

// One pass of the polling loop: stop if told to, take a command if one is present, then
// check the battery if more than 30 s have passed since lastBatteryCheck (monotonic whole
// seconds).
void runLoopPass(const BoardChannels& channels, CommandsLine& commandsLine,
                 int64_t& lastBatteryCheck);
