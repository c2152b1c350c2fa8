// The timeline's horizontal axis: time in proportion, except that long idle stretches (the
// busy indicator low and no output changing for over 10 s) are drawn short, so that the
// commands are not lost in the waits before and between them.
#pragma once

#include <cstdint>
#include <vector>

#include "board_trace.h"

namespace tracetool {

constexpr int64_t longIdleUs = 10000000;
constexpr int64_t idleContextUs = 1000000;  // kept in proportion at either end of a long idle
constexpr double shortIdlePx = 44;          // the width of a long idle, or less when many

struct AxisSegment {
    int64_t fromUs;
    int64_t toUs;
    bool shortened;  // a long idle, drawn short
    double fromX;
    double toX;
};

struct TimeAxis {
    std::vector<AxisSegment> segments;  // back to back, covering the whole trace
    double pxPerUs = 0;                 // the scale of the segments in proportion
};

// Lays the span of records (in time order, at least one) out between leftX and rightX, as
// RunSummary::layOutAxis does.
TimeAxis layOutTimeAxis(const std::vector<boardtrace::Record>& records, double leftX,
                        double rightX);

// Where timeUs lies on the axis (clamped to the trace's span).
double timeToX(const TimeAxis& axis, int64_t timeUs);

}  // namespace tracetool
