#include "time_axis.h"

#include <algorithm>

namespace tracetool {
namespace {

constexpr int64_t minimumSpanUs = 1000000;

struct Idle {
    int64_t fromUs;
    int64_t toUs;
};

// The long idle stretches, less their context at either end.
std::vector<Idle> findLongIdles(const std::vector<boardtrace::Record>& records) {
    std::vector<Idle> idles;
    boardtrace::BoardState state;
    int64_t lastChangeUs = records.front().timeUs;
    bool busy = false;
    bool anyCommand = false;
    auto close = [&](int64_t untilUs) {
        if (!busy && untilUs - lastChangeUs > longIdleUs) {
            idles.push_back({lastChangeUs + idleContextUs, untilUs - idleContextUs});
        }
    };
    for (const boardtrace::Record& record : records) {
        // A battery reading is not a change of the outputs: it may fall inside an idle.
        if (!boardtrace::apply(state, record) || record.function == "mraa_aio_read") continue;
        close(record.timeUs);
        lastChangeUs = record.timeUs;
        busy = state.busyLevel == 1;
        anyCommand = anyCommand || busy;
    }
    close(records.back().timeUs);
    // Without a command there is nothing to make room for.
    if (!anyCommand) idles.clear();
    return idles;
}

}  // namespace

TimeAxis layOutTimeAxis(const std::vector<boardtrace::Record>& records, double leftX,
                        double rightX) {
    TimeAxis axis;
    const int64_t startUs = records.front().timeUs;
    // At least a second, so that a trace of one moment still has a readable scale.
    const int64_t endUs = std::max(records.back().timeUs, startUs + minimumSpanUs);
    std::vector<Idle> idles = findLongIdles(records);
    int64_t idleUs = 0;
    for (const Idle& idle : idles) idleUs += idle.toUs - idle.fromUs;
    const double widthPx = rightX - leftX;
    const double idlePx = idles.empty() ? 0 : std::min(shortIdlePx, widthPx / 2 / idles.size());
    axis.pxPerUs = (widthPx - idlePx * idles.size()) / double(endUs - startUs - idleUs);

    double x = leftX;
    int64_t fromUs = startUs;
    auto add = [&](int64_t toUs, bool shortened) {
        if (toUs <= fromUs) return;
        double toX = shortened ? x + idlePx : x + double(toUs - fromUs) * axis.pxPerUs;
        axis.segments.push_back({fromUs, toUs, shortened, x, toX});
        x = toX;
        fromUs = toUs;
    };
    for (const Idle& idle : idles) {
        add(idle.fromUs, false);
        add(idle.toUs, true);
    }
    add(endUs, false);
    axis.segments.back().toX = rightX;  // no rounding gap at the end
    return axis;
}

double timeToX(const TimeAxis& axis, int64_t timeUs) {
    const AxisSegment& first = axis.segments.front();
    if (timeUs <= first.fromUs) return first.fromX;
    for (const AxisSegment& segment : axis.segments) {
        if (timeUs > segment.toUs) continue;
        double share = double(timeUs - segment.fromUs) / double(segment.toUs - segment.fromUs);
        return segment.fromX + share * (segment.toX - segment.fromX);
    }
    return axis.segments.back().toX;
}

}  // namespace tracetool
