// The commands in a trace: the stretches during which the busy indicator was high, each
// with the motion its wheels made, named as the one who wrote the command would name it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board_trace.h"
#include "dead_reckoning.h"

namespace tracetool {

struct CommandStretch {
    int number = 0;             // 1-based, in order
    int64_t startUs = 0;        // the busy indicator went high
    int64_t endUs = 0;          // it went low again, or the trace ended
    int64_t motionStartUs = 0;  // first moment a wheel turned within the stretch
    int64_t motionEndUs = 0;    // both wheels still again; equal to motionStartUs if none turned
    std::string motion;         // e.g. "forward", "front left arc"; empty if no wheel turned
    bool halted = false;        // an "init 0" came within the stretch
};

// The stretches of records, with their motions from path (reckonPath of the same records).
// A busy indicator that goes low and high again around an "init 0" at one moment, as a
// shutdown command does between its blinking and the rest of its line, does not end a
// stretch.
std::vector<CommandStretch> findCommandStretches(const std::vector<boardtrace::Record>& records,
                                                 const std::vector<PathPoint>& path);

// The motion of mean wheel speeds (forward positive): "forward", "backward", "turn left",
// "turn right", "front left arc" and so on; empty when both are 0.
std::string nameMotion(double meanLeftSpeedMps, double meanRightSpeedMps);

}  // namespace tracetool
