/*
 * Lays out an axis by summarising the whole run first, then maps times to x by linear
 * interpolation within the segment that holds them.
 */
#include "time_axis.h"

#include "run_summary.h"

namespace tracetool {

TimeAxis layOutTimeAxis(const std::vector<boardtrace::Record>& records, double leftX,
                        double rightX) {
    RunSummary summary;
    summarise(records, summary);
    std::vector<double> xOfColumn;
    return summary.layOutAxis(leftX, rightX, xOfColumn);
}

double timeToX(const TimeAxis& axis, int64_t timeUs) {
    const AxisSegment& first = axis.segments.front();
    if (timeUs <= first.fromUs) return first.fromX;
    for (const AxisSegment& segment : axis.segments) {
        if (timeUs > segment.toUs) continue;
        // A boundary time matches the earlier segment, so toUs exceeds fromUs here; 2500 within
        // 2000 to 4000 gives a share of 0.25.
        double share = double(timeUs - segment.fromUs) / double(segment.toUs - segment.fromUs);
        return segment.fromX + share * (segment.toX - segment.fromX);
    }
    return axis.segments.back().toX;
}

}  // namespace tracetool
