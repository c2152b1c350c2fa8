/*
 * Splits a trace into numbered commands, one for each stretch with the busy indicator high, and
 * names the motion in each. The records are replayed through the board state to find the
 * stretches. The wheel speeds of the path are then clipped to each stretch and averaged, and the
 * two means decide the name. Records and path must both be in time order.
 */
#include "command_stretches.h"

#include <algorithm>
#include <cmath>

namespace tracetool {
namespace {

// Wheels whose mean speeds differ by less than this share drive straight.
constexpr double straightShare = 0.1;

struct BusyStretch {
    int64_t startUs;
    int64_t endUs;
    bool halted;
};

std::vector<BusyStretch> findBusyStretches(const std::vector<boardtrace::Record>& records) {
    std::vector<BusyStretch> stretches;
    boardtrace::BoardState state;
    bool busy = false;
    // While busy is true, the last stretch is the open one and its endUs is -1.
    int64_t haltUs = -1;  // the latest "init 0"
    for (const boardtrace::Record& record : records) {
        boardtrace::apply(state, record);
        if (record.event == boardtrace::Event::halt) {
            haltUs = record.timeUs;
            // A halt at the very microsecond the indicator fell still counts: with both at
            // 10002000, busy is already false but endUs equals haltUs.
            if (busy || (!stretches.empty() && stretches.back().endUs == haltUs)) {
                stretches.back().halted = true;
            }
        }
        const bool nowBusy = state.busyLevel == 1;
        if (nowBusy && !busy) {
            // A rise at that same moment reopens the stretch, so a halt does not split one command
            // into two.
            const bool resumed = !stretches.empty() && stretches.back().endUs == record.timeUs &&
                                 haltUs == record.timeUs;
            if (resumed) {
                stretches.back().endUs = -1;
            } else {
                stretches.push_back({record.timeUs, -1, false});
            }
        } else if (!nowBusy && busy) {
            stretches.back().endUs = record.timeUs;
        }
        busy = nowBusy;
    }
    // A trace that ends with the indicator high closes its stretch at the last record.
    if (!stretches.empty() && stretches.back().endUs < 0) {
        stretches.back().endUs = records.back().timeUs;
    }
    return stretches;
}

void describeMotion(CommandStretch& stretch, const std::vector<PathPoint>& path) {
    double leftM = 0;
    double rightM = 0;
    int64_t movingUs = 0;
    stretch.motionStartUs = -1;
    // A point's speeds hold until the next point, so the last point only ends an interval.
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        const PathPoint& point = path[i];
        if (point.leftSpeedMps == 0 && point.rightSpeedMps == 0) continue;
        const int64_t fromUs = std::max(point.timeUs, stretch.startUs);
        const int64_t toUs = std::min(path[i + 1].timeUs, stretch.endUs);
        if (toUs <= fromUs) continue;
        if (stretch.motionStartUs < 0) stretch.motionStartUs = fromUs;
        stretch.motionEndUs = toUs;
        const double seconds = double(toUs - fromUs) / 1e6;
        leftM += point.leftSpeedMps * seconds;
        rightM += point.rightSpeedMps * seconds;
        movingUs += toUs - fromUs;
    }
    // Without motion the span is empty at the start, and returning here avoids dividing by zero.
    if (stretch.motionStartUs < 0) {
        stretch.motionStartUs = stretch.motionEndUs = stretch.startUs;
        return;
    }
    // Pauses are left out of the means, so they do not lower the speeds.
    const double movingS = double(movingUs) / 1e6;
    stretch.motion = nameMotion(leftM / movingS, rightM / movingS);
}

}  // namespace

std::string nameMotion(double meanLeftSpeedMps, double meanRightSpeedMps) {
    const double left = meanLeftSpeedMps;
    const double right = meanRightSpeedMps;
    if (left == 0 && right == 0) return "";
    if (left < 0 && right > 0) return "turn left";
    if (left > 0 && right < 0) return "turn right";
    // Opposite signs have returned by now, so the sum gives the shared direction even if one wheel
    // rests.
    const bool forward = left + right > 0;
    const double faster = std::max(std::fabs(left), std::fabs(right));
    // Means of 0.50 and 0.46 differ by 0.04, within the allowed 0.05, and count as straight.
    if (std::fabs(left - right) <= straightShare * faster) return forward ? "forward" : "backward";
    // An arc curves towards its slower wheel.
    const bool leftSlower = std::fabs(left) < std::fabs(right);
    return std::string(forward ? "front " : "back ") + (leftSlower ? "left" : "right") + " arc";
}

std::vector<CommandStretch> findCommandStretches(const std::vector<boardtrace::Record>& records,
                                                 const std::vector<PathPoint>& path) {
    std::vector<CommandStretch> stretches;
    for (const BusyStretch& busy : findBusyStretches(records)) {
        CommandStretch stretch;
        stretch.number = int(stretches.size()) + 1;
        stretch.startUs = busy.startUs;
        stretch.endUs = busy.endUs;
        stretch.halted = busy.halted;
        describeMotion(stretch, path);
        stretches.push_back(stretch);
    }
    return stretches;
}

}  // namespace tracetool
