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

// The stretches of a trace that is still growing, record by record, before their motions
// are known.
class BusyStretchFinder {
  public:
    struct Stretch {
        int64_t startUs;
        int64_t endUs;  // -1 while it lasts
        bool halted;
    };
    void add(const boardtrace::Record& record);
    const std::vector<Stretch>& stretches() const { return stretches_; }
    // How many stretches have been dropped by keepLatest: the first kept has number
    // dropped() + 1.
    size_t dropped() const { return dropped_; }
    void keepLatest(size_t count);

  private:
    boardtrace::BoardState state_;
    bool busy_ = false;
    int64_t haltUs_ = -1;  // the latest "init 0"
    std::vector<Stretch> stretches_;
    size_t dropped_ = 0;
};

// Numbers the stretches from firstNumber, ends one that lasts at lastUs, and names the
// motion of each from path. One that began before path's first point is left out: its
// motion is not known in full.
std::vector<CommandStretch> describeStretches(const std::vector<BusyStretchFinder::Stretch>& busy,
                                              int firstNumber, int64_t lastUs,
                                              const std::vector<PathPoint>& path);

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
