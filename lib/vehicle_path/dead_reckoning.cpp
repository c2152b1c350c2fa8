/*
 * Turns pulse widths into wheel speeds, and those into a path of timed poses. PathReckoner::add()
 * keeps the board state and a current point, and moves that point on when a wheel's speed changes,
 * so each stored point starts a segment of constant speeds. advancePose() computes the motion
 * along such a segment, for add(), for the closing point and for poseAt() between points. Records
 * must come in time order, as durations are differences of their times.
 */
#include "dead_reckoning.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tracetool {
namespace {

constexpr double neutralUs = 1500;
constexpr double fullRangeUs = 500;  // from neutral to full speed

// Below this the turn rate counts as none: the path is a straight line.
constexpr double straightTurnRadPerS = 1e-12;

}  // namespace

bool parseGeometryValue(const char* text, double& value) {
    char* end = nullptr;
    double parsed = strtod(text, &end);
    // Written as !(parsed > 0) so that NaN is refused too; infinity fails the upper bound. On
    // failure value is left as it was.
    if (end == text || *end != '\0' || !(parsed > 0) || parsed > 1000) return false;
    value = parsed;
    return true;
}

double wheelSpeedMps(int pulseWidthUs, Side side, const VehicleGeometry& geometry) {
    // Without this, a width of 0 would be clamped to full speed instead of a stopped wheel.
    if (pulseWidthUs <= 0) return 0;
    // A width of 1750 gives a share of 0.5: at 0.2 m/s full speed, the left wheel does 0.1 and the
    // right one -0.1.
    double share = std::min(1.0, std::max(-1.0, (pulseWidthUs - neutralUs) / fullRangeUs));
    return geometry.fullSpeedMps * (side == Side::left ? share : -share);
}

Pose advancePose(const Pose& start, double leftSpeedMps, double rightSpeedMps, double durationS,
                 const VehicleGeometry& geometry) {
    const double speedMps = (leftSpeedMps + rightSpeedMps) / 2;
    const double turnRadPerS = (rightSpeedMps - leftSpeedMps) / geometry.trackWidthM;
    Pose end = start;
    end.headingRad = start.headingRad + turnRadPerS * durationS;
    // Keeps a turn rate of about 0 out of the division for the radius below.
    if (std::fabs(turnRadPerS) < straightTurnRadPerS) {
        end.xM += speedMps * durationS * std::cos(start.headingRad);
        end.yM += speedMps * durationS * std::sin(start.headingRad);
    } else {
        // Signed, positive for a left turn: speeds 0.1 and 0.2 on a 0.15 m track give 0.15 /
        // 0.667, about 0.225 m. On the spot it is 0, so the position stays.
        const double radiusM = speedMps / turnRadPerS;
        end.xM += radiusM * (std::sin(end.headingRad) - std::sin(start.headingRad));
        end.yM -= radiusM * (std::cos(end.headingRad) - std::cos(start.headingRad));
    }
    return end;
}

void PathReckoner::add(const boardtrace::Record& record) {
    if (points_.empty()) {
        current_.timeUs = record.timeUs;
        points_.push_back(current_);
    }
    if (!boardtrace::apply(state_, record)) return;
    double left = wheelSpeedMps(state_.effectivePulseWidthUs(boardtrace::leftWheelPwm), Side::left,
                                geometry_);
    double right = wheelSpeedMps(state_.effectivePulseWidthUs(boardtrace::rightWheelPwm),
                                 Side::right, geometry_);
    // The current point keeps its older time here, so the next change advances the pose over the
    // whole segment at once.
    if (left == current_.leftSpeedMps && right == current_.rightSpeedMps) return;
    // Must come before the new speeds are stored: the time since the last change was driven at the
    // old ones.
    current_.pose = advancePose(current_.pose, current_.leftSpeedMps, current_.rightSpeedMps,
                                double(record.timeUs - current_.timeUs) / 1e6, geometry_);
    current_.timeUs = record.timeUs;
    current_.leftSpeedMps = left;
    current_.rightSpeedMps = right;
    // Several changes at one moment leave one point, with the speeds they end in.
    if (points_.back().timeUs == current_.timeUs) {
        points_.back() = current_;
    } else {
        points_.push_back(current_);
    }
}

namespace {

void endPathAt(std::vector<PathPoint>& path, int64_t endUs, const VehicleGeometry& geometry) {
    if (!path.empty() && path.back().timeUs < endUs) {
        PathPoint last = path.back();
        last.pose = advancePose(last.pose, last.leftSpeedMps, last.rightSpeedMps,
                                double(endUs - last.timeUs) / 1e6, geometry);
        last.timeUs = endUs;
        path.push_back(last);
    }
}

}  // namespace

// Works on a copy, so the closing point does not enter points_ and add() can go on.
std::vector<PathPoint> PathReckoner::pathUntil(int64_t endUs) const {
    std::vector<PathPoint> path = points_;
    endPathAt(path, endUs, geometry_);
    return path;
}

std::vector<PathPoint> PathReckoner::takePathUntil(int64_t endUs) {
    std::vector<PathPoint> path;
    path.swap(points_);
    endPathAt(path, endUs, geometry_);
    return path;
}

// Count must be at least 1 if add() is to go on: with no points left, it restarts the clock
// without advancing the pose.
void PathReckoner::keepLatest(size_t count) {
    if (points_.size() > count) points_.erase(points_.begin(), points_.end() - long(count));
}

std::vector<PathPoint> reckonPath(const std::vector<boardtrace::Record>& records,
                                  const VehicleGeometry& geometry) {
    if (records.empty()) return {};
    PathReckoner reckoner(geometry);
    for (const boardtrace::Record& record : records) reckoner.add(record);
    return reckoner.takePathUntil(records.back().timeUs);
}

Pose poseAt(const std::vector<PathPoint>& path, int64_t timeUs, const VehicleGeometry& geometry) {
    if (path.empty()) return Pose{};
    if (timeUs <= path.front().timeUs) return path.front().pose;
    // The last point at or before timeUs.
    auto after =
        std::upper_bound(path.begin(), path.end(), timeUs,
                         [](int64_t t, const PathPoint& point) { return t < point.timeUs; });
    // There is a point before after, since timeUs is later than the first point's time.
    const PathPoint& from = *(after - 1);
    if (after == path.end()) return from.pose;
    return advancePose(from.pose, from.leftSpeedMps, from.rightSpeedMps,
                       double(timeUs - from.timeUs) / 1e6, geometry);
}

}  // namespace tracetool
