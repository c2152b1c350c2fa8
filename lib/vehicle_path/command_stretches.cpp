/*
 * Turns a board trace into numbered busy stretches, each named after how the wheels moved in it.
 * BusyStretchFinder::add() keeps a running board state and opens or ends a stretch where the busy
 * level changes. describeStretches() then lays the path over the stretches, and describeMotion()
 * averages the wheel speeds for nameMotion() to name. Records and path are matched by time alone,
 * so both must be in time order and on the same clock.
 */
#include "command_stretches.h"

#include <algorithm>
#include <cmath>

namespace tracetool {
namespace {

// Wheels whose mean speeds differ by less than this share drive straight.
constexpr double straightShare = 0.1;

// Sums each wheel's distance within the stretch and divides by the moving time alone, so pauses do
// not lower the means. A point's speeds hold until the next point, so the last point adds nothing.
void describeMotion(CommandStretch& stretch, const std::vector<PathPoint>& path) {
    double leftM = 0;
    double rightM = 0;
    int64_t movingUs = 0;
    stretch.motionStartUs = -1;
    // The path is in time order: only the points from the last one at or before the
    // stretch's start to its end count, so that a long trace is not scanned whole for each.
    size_t first = size_t(
        std::upper_bound(path.begin(), path.end(), stretch.startUs,
                         [](int64_t t, const PathPoint& point) { return t < point.timeUs; }) -
        path.begin());
    first = first > 0 ? first - 1 : 0;
    for (size_t i = first; i + 1 < path.size() && path[i].timeUs < stretch.endUs; ++i) {
        const PathPoint& point = path[i];
        if (point.leftSpeedMps == 0 && point.rightSpeedMps == 0) continue;
        // Clipped to the stretch: points at 0 and 4 s around a stretch from 1 to 3 s count for 2
        // s.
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
    // No wheel turned: motion stays empty, and returning here avoids dividing by a movingS of 0.
    if (stretch.motionStartUs < 0) {
        stretch.motionStartUs = stretch.motionEndUs = stretch.startUs;
        return;
    }
    const double movingS = double(movingUs) / 1e6;
    stretch.motion = nameMotion(leftM / movingS, rightM / movingS);
}

}  // namespace

void BusyStretchFinder::add(const boardtrace::Record& record) {
    boardtrace::apply(state_, record);
    if (record.event == boardtrace::Event::halt) {
        haltUs_ = record.timeUs;
        // The busy level may fall just before the halt at the same moment; the stretch that ended
        // then is marked too.
        if (busy_ || (!stretches_.empty() && stretches_.back().endUs == haltUs_)) {
            stretches_.back().halted = true;
        }
    }
    const bool nowBusy = state_.busyLevel == 1;
    if (nowBusy && !busy_) {
        // Low, halt and high all at 5000 reopen the same stretch; without the halt, the high would
        // begin a new one.
        const bool resumed = !stretches_.empty() && stretches_.back().endUs == record.timeUs &&
                             haltUs_ == record.timeUs;
        if (resumed) {
            stretches_.back().endUs = -1;
        } else {
            stretches_.push_back({record.timeUs, -1, false});
        }
    } else if (!nowBusy && busy_) {
        stretches_.back().endUs = record.timeUs;
    }
    busy_ = nowBusy;
}

// Count must be at least 1 while a stretch lasts, since add() ends it through stretches_.back().
void BusyStretchFinder::keepLatest(size_t count) {
    if (stretches_.size() <= count) return;
    const size_t drop = stretches_.size() - count;
    stretches_.erase(stretches_.begin(), stretches_.begin() + long(drop));
    dropped_ += drop;
}

std::vector<CommandStretch> describeStretches(const std::vector<BusyStretchFinder::Stretch>& busy,
                                              int firstNumber, int64_t lastUs,
                                              const std::vector<PathPoint>& path) {
    std::vector<CommandStretch> stretches;
    // At most one each: a long trace's are not copied as they grow.
    stretches.reserve(busy.size());
    int number = firstNumber;
    for (const BusyStretchFinder::Stretch& each : busy) {
        CommandStretch stretch;
        // Counted before the check below, so a stretch left out leaves a gap and the later ones
        // keep their numbers.
        stretch.number = number++;
        if (path.empty() || each.startUs < path.front().timeUs) continue;
        stretch.startUs = each.startUs;
        stretch.endUs = each.endUs < 0 ? lastUs : each.endUs;
        stretch.halted = each.halted;
        describeMotion(stretch, path);
        stretches.push_back(stretch);
    }
    return stretches;
}

std::string nameMotion(double meanLeftSpeedMps, double meanRightSpeedMps) {
    const double left = meanLeftSpeedMps;
    const double right = meanRightSpeedMps;
    if (left == 0 && right == 0) return "";
    if (left < 0 && right > 0) return "turn left";
    if (left > 0 && right < 0) return "turn right";
    const bool forward = left + right > 0;
    const double faster = std::max(std::fabs(left), std::fabs(right));
    // Speeds 0.20 and 0.19 differ by 0.01, within 0.02, so they are "forward"; 0 and 0.2 give
    // "front left arc".
    if (std::fabs(left - right) <= straightShare * faster) return forward ? "forward" : "backward";
    // An arc curves towards its slower wheel.
    const bool leftSlower = std::fabs(left) < std::fabs(right);
    return std::string(forward ? "front " : "back ") + (leftSlower ? "left" : "right") + " arc";
}

std::vector<CommandStretch> findCommandStretches(const std::vector<boardtrace::Record>& records,
                                                 const std::vector<PathPoint>& path) {
    BusyStretchFinder finder;
    for (const boardtrace::Record& record : records) finder.add(record);
    const int64_t lastUs = records.empty() ? 0 : records.back().timeUs;
    return describeStretches(finder.stretches(), 1, lastUs, path);
}

}  // namespace tracetool
