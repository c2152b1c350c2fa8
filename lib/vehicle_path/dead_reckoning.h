// Where the vehicle went, by dead reckoning of its two drive wheels from the pulse widths
// in the board trace.
//
// Each wheel is a continuous-rotation servo: it turns at a speed proportional to its pulse
// width's distance from 1500 us, full speed at 1000 and 2000 us (and beyond), stopped at
// 0. The wheels are mounted mirror-wise: 2000 us drives the left wheel forward and the
// right wheel backward. The vehicle starts at the origin heading along +x; y is to its
// left, and headings grow anticlockwise, seen from above.
#pragma once

#include <cstdint>
#include <vector>

#include "board_trace.h"

namespace tracetool {

struct VehicleGeometry {
    double fullSpeedMps = 0.2;  // a wheel's ground speed at full pulse, metres per second
    double trackWidthM = 0.15;  // distance between the wheels' contact points, metres
};

enum class Side { left, right };

struct Pose {
    double xM = 0;
    double yM = 0;
    double headingRad = 0;
};

// The pose at timeUs, and the wheel speeds that hold from then until the next point.
struct PathPoint {
    int64_t timeUs = 0;
    Pose pose;
    double leftSpeedMps = 0;
    double rightSpeedMps = 0;
};

// A --full-speed or --track-width value as the programs take it: a number above 0 and up to
// 1000 (m/s or m), nothing after it.
bool parseGeometryValue(const char* text, double& value);

// Ground speed of a wheel for a pulse width; forward is positive.
double wheelSpeedMps(int pulseWidthUs, Side side, const VehicleGeometry& geometry);

// The pose after durationS at constant wheel speeds: a straight line, a turn on the spot
// or a circular arc, integrated exactly.
Pose advancePose(const Pose& start, double leftSpeedMps, double rightSpeedMps, double durationS,
                 const VehicleGeometry& geometry);

// A trace that holds several runs one after another, each with its times from 0 (as the
// simulated board appends them after a restart), read as one: each run's times go on from
// where the one before ended.
class RunJoiner {
  public:
    int64_t join(int64_t timeUs) {
        if (seen_ && timeUs + offsetUs_ < lastUs_) offsetUs_ = lastUs_ - timeUs;
        seen_ = true;
        lastUs_ = timeUs + offsetUs_;
        return lastUs_;
    }

  private:
    bool seen_ = false;
    int64_t offsetUs_ = 0;
    int64_t lastUs_ = 0;
};

// Reckons the path record by record, for a trace that is still growing: a point at the
// first record and one wherever a wheel's speed changes.
class PathReckoner {
  public:
    explicit PathReckoner(const VehicleGeometry& geometry) : geometry_(geometry) {}

    void add(const boardtrace::Record& record);
    // The points so far; at most the latest maxPoints are kept, when given.
    const std::vector<PathPoint>& points() const { return points_; }
    // The points so far and one more at endUs (when later than the last).
    std::vector<PathPoint> pathUntil(int64_t endUs) const;
    // The same without a copy, for its last use: the reckoner is left without points.
    std::vector<PathPoint> takePathUntil(int64_t endUs);
    // Keeps only the latest count points; each holds its whole pose, so the rest stay right.
    void keepLatest(size_t count);
    const VehicleGeometry& geometry() const { return geometry_; }

  private:
    VehicleGeometry geometry_;
    boardtrace::BoardState state_;
    PathPoint current_;
    std::vector<PathPoint> points_;
};

// The path over the whole trace: a point at its first record, one wherever a wheel's
// speed changes, and one at its last record. Empty for an empty trace.
std::vector<PathPoint> reckonPath(const std::vector<boardtrace::Record>& records,
                                  const VehicleGeometry& geometry);

// The pose at timeUs along path (clamped to its span).
Pose poseAt(const std::vector<PathPoint>& path, int64_t timeUs, const VehicleGeometry& geometry);

}  // namespace tracetool
