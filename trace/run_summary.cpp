#include "run_summary.h"

#include <algorithm>
#include <cmath>

#include "command_stretches.h"

namespace tracetool {
namespace {

using boardtrace::Event;
using boardtrace::Record;

// At least a second, so that a trace of one moment still has a readable scale.
constexpr int64_t minimumSpanUs = 1000000;
// Arcs are drawn through a pose every 20 ms.
constexpr int64_t sampleUs = 20000;
// Once there are too many, columns narrower than this are merged...
constexpr double narrowColumnPx = 0.5;
// ...and path vertices closer than this to the last one kept are left out.
constexpr double closeVertexPx = 0.25;
// "init 0" and the poweroff come once in a run; a hostile trace may repeat them.
constexpr size_t eventCap = 64;

bool isMoving(const PathPoint& point) {
    return point.leftSpeedMps != 0 || point.rightSpeedMps != 0;
}

void mergeInto(TimeColumn& into, const TimeColumn& next) {
    into.idleShare += next.idleShare;
    into.proportionalUs += next.proportionalUs;
    into.merged = true;
    for (int index = 0; index < boardtrace::pwmOutputCount; ++index) {
        into.pwmLow[index] = std::min(into.pwmLow[index], next.pwmLow[index]);
        into.pwmHigh[index] = std::max(into.pwmHigh[index], next.pwmHigh[index]);
        into.pwmLast[index] = next.pwmLast[index];
    }
    if (next.readings > 0) {
        if (into.readings == 0) into.firstReadingUs = next.firstReadingUs;
        into.lastReadingUs = next.lastReadingUs;
        into.readingLow =
            into.readings > 0 ? std::min(into.readingLow, next.readingLow) : next.readingLow;
        into.readingHigh =
            into.readings > 0 ? std::max(into.readingHigh, next.readingHigh) : next.readingHigh;
        into.readings += next.readings;
    }
    if (next.busyCommand != 0) into.busyCommand = next.busyCommand;
    if (into.startingCommand == 0 && next.startingCommand != 0) {
        into.startingCommand = next.startingCommand;
        into.motion = next.motion;
        into.halted = next.halted;
    }
}

double distanceM(const PathVertex& vertex, double xM, double yM) {
    return std::hypot(vertex.xM - xM, vertex.yM - yM);
}

}  // namespace

RunSummary::RunSummary(const VehicleGeometry& geometry, const SummaryLimits& limits)
    : geometry_(geometry), limits_(limits) {}

void RunSummary::add(const Record& record) {
    const int64_t timeUs = record.timeUs;
    if (!started_) {
        started_ = true;
        startUs_ = lastChangeUs_ = pathUs_ = attributedUs_ = timeUs;
        segment_.timeUs = timeUs;
        vertices_.push_back({0, 0, timeUs, 0});
        openColumn(timeUs);
    }
    lastUs_ = timeUs;
    // A command that ended before now cannot resume any more.
    if (stretchEnding_ && timeUs > stretch_.endUs) finishStretch();
    const bool wasBusy = state_.busyLevel == 1;
    const bool applied = boardtrace::apply(state_, record);
    if (record.event == Event::halt) {
        haltUs_ = timeUs;
        if (wasBusy || (stretchEnding_ && stretch_.endUs == timeUs)) stretch_.halted = true;
    }
    if (!applied) return;
    if (record.event == Event::lost) {
        if (gapOpen_ && gaps_.back().fromUs <= timeUs) {
            gaps_.back().lostCalls += record.value;
        } else if (gaps_.size() < eventCap) {
            gaps_.push_back({timeUs, timeUs, record.value});
            gapOpen_ = true;
        }
    } else if (gapOpen_ && !state_.inGap) {
        gaps_.back().toUs = timeUs;
        gapOpen_ = false;
    }
    if (record.event != Event::call && record.event != Event::lost && events_.size() < eventCap) {
        events_.push_back({timeUs, record.event});
    }
    // A battery reading is not a change of the outputs: it may fall inside an idle.
    const bool reading = record.function == "mraa_aio_read";
    if (!reading) {
        closeIdle(timeUs);
        lastChangeUs_ = timeUs;
        busySinceChange_ = state_.busyLevel == 1;
        anyCommand_ = anyCommand_ || busySinceChange_;
    }
    if (columns_.back().fromUs != timeUs) openColumn(timeUs);
    if (reading) {
        TimeColumn& column = columns_.back();
        column.readingLow =
            column.readings > 0 ? std::min(column.readingLow, record.value) : record.value;
        column.readingHigh =
            column.readings > 0 ? std::max(column.readingHigh, record.value) : record.value;
        if (column.readings == 0) column.firstReadingUs = timeUs;
        column.lastReadingUs = timeUs;
        ++column.readings;
        readingLow_ = readingCount_ > 0 ? std::min(readingLow_, record.value) : record.value;
        readingHigh_ = readingCount_ > 0 ? std::max(readingHigh_, record.value) : record.value;
        ++readingCount_;
    }
    trackBusy(timeUs, wasBusy);
    changeSpeeds(timeUs);
    updateColumn(columns_.back());
    if (columns_.size() > limits_.columnCap) compactColumns();
}

void RunSummary::finish() {
    if (!started_ || finished_) return;
    finished_ = true;
    if (stretchOpen_) {
        attributeMotion(lastUs_);
        advancePathTo(lastUs_);
        stretch_.endUs = lastUs_;
        stretchOpen_ = false;
        stretchEnding_ = true;
    }
    if (stretchEnding_) finishStretch();
    if (gapOpen_) gaps_.back().toUs = lastUs_;
    advancePathTo(lastUs_);
    endPose_ = poseAt(lastUs_);
    if (vertices_.back().timeUs != lastUs_) {
        vertices_.push_back({endPose_.xM, endPose_.yM, lastUs_, vertices_.back().command});
    }

    closeIdle(lastUs_);
    axisEndUs_ = std::max(lastUs_, startUs_ + minimumSpanUs);
    if (axisEndUs_ > lastUs_) {
        openColumn(lastUs_);
        columns_.back().blank = true;
        columns_.back().busyCommand = 0;
    }
    // Without a command there is nothing to make room for: no idle is drawn short.
    if (!anyCommand_) {
        resolved_ = 0;
        idleCount_ = 0;
        proportionalUs_ = 0;
    }
    for (size_t index = resolved_; index < columns_.size(); ++index) {
        TimeColumn& column = columns_[index];
        column.idleShare = 0;
        column.proportionalUs = columnEndUs(index) - column.fromUs;
        proportionalUs_ += column.proportionalUs;
    }
    resolved_ = columns_.size();
}

int64_t RunSummary::columnEndUs(size_t index) const {
    return index + 1 < columns_.size() ? columns_[index + 1].fromUs : axisEndUs_;
}

// ---- The timeline.

void RunSummary::openColumn(int64_t timeUs) {
    TimeColumn column;
    column.fromUs = timeUs;
    columns_.push_back(column);
    updateColumn(columns_.back());
}

// What the outputs are doing now, at the end of the column.
void RunSummary::updateColumn(TimeColumn& column) const {
    for (int index = 0; index < boardtrace::pwmOutputCount; ++index) {
        const int width = state_.effectivePulseWidthUs(index);
        if (column.merged) {
            column.pwmLow[index] = std::min(column.pwmLow[index], width);
            column.pwmHigh[index] = std::max(column.pwmHigh[index], width);
        } else {
            column.pwmFirst[index] = column.pwmLow[index] = column.pwmHigh[index] = width;
        }
        column.pwmLast[index] = width;
    }
    column.busyCommand = stretchOpen_ ? stretch_.number : 0;
}

// An output changes at timeUs: the columns since the last change get their weights, drawn
// short if they were a long idle (the busy indicator low and no output changing for over
// 10 s), less a second of context at either end.
void RunSummary::closeIdle(int64_t timeUs) {
    const bool idle = !busySinceChange_ && timeUs - lastChangeUs_ > longIdleUs;
    const int64_t idleFromUs = lastChangeUs_ + idleContextUs;
    const int64_t idleToUs = timeUs - idleContextUs;
    if (idle) {
        splitPendingAt(idleFromUs);
        splitPendingAt(idleToUs);
        ++idleCount_;
    }
    for (size_t index = resolved_; index < columns_.size() && columns_[index].fromUs < timeUs;
         ++index) {
        TimeColumn& column = columns_[index];
        const int64_t fromUs = column.fromUs;
        const int64_t toUs = index + 1 < columns_.size() ? columns_[index + 1].fromUs : timeUs;
        int64_t idleUs = 0;
        if (idle) {
            idleUs = std::max<int64_t>(0, std::min(toUs, idleToUs) - std::max(fromUs, idleFromUs));
            column.idleShare = double(idleUs) / double(idleToUs - idleFromUs);
        }
        column.proportionalUs = toUs - fromUs - idleUs;
        proportionalUs_ += column.proportionalUs;
        resolved_ = index + 1;
    }
}

// Makes timeUs the start of a column among those not yet resolved. Their outputs are alike
// (none has changed since the first), so a column splits into two that differ only in the
// readings: those of a merged column go with the part they fall in. One with readings on
// both sides stays whole, holding some time in proportion and some of the idle.
void RunSummary::splitPendingAt(int64_t timeUs) {
    auto after =
        std::upper_bound(columns_.begin() + resolved_, columns_.end(), timeUs,
                         [](int64_t t, const TimeColumn& column) { return t < column.fromUs; });
    if (after == columns_.begin() + resolved_) return;
    TimeColumn& before = *(after - 1);
    if (before.fromUs == timeUs) return;
    const bool readingsAfter = before.readings > 0 && before.firstReadingUs >= timeUs;
    if (before.readings > 0 && !readingsAfter && before.lastReadingUs >= timeUs) return;
    TimeColumn rest = before;
    rest.fromUs = timeUs;
    for (int index = 0; index < boardtrace::pwmOutputCount; ++index) {
        rest.pwmFirst[index] = rest.pwmLow[index] = rest.pwmHigh[index] = before.pwmLast[index];
    }
    rest.startingCommand = 0;
    rest.motion.clear();
    rest.halted = false;
    if (readingsAfter) {
        before.readings = 0;
    } else {
        rest.readings = 0;
    }
    columns_.insert(after, rest);
}

// The width a resolved column would have if the run ended now. Every later record only
// narrows it.
double RunSummary::estimatedWidth(const TimeColumn& column, size_t index) const {
    const double widthPx = limits_.timelineWidthPx;
    if (!anyCommand_) {
        const double spanUs = double(std::max<int64_t>(lastUs_ - startUs_, 1));
        return widthPx * double(columnEndUs(index) - column.fromUs) / spanUs;
    }
    const double idlePx = idleCount_ == 0 ? 0 : std::min(shortIdlePx, widthPx / 2 / idleCount_);
    const double pxPerUs =
        (widthPx - idlePx * idleCount_) / double(std::max<int64_t>(proportionalUs_, 1));
    return idlePx * column.idleShare + pxPerUs * double(column.proportionalUs);
}

void RunSummary::compactColumns() {
    // Wide enough that what is left fits in half the cap.
    const double narrowPx =
        std::max(narrowColumnPx, 4 * limits_.timelineWidthPx / double(limits_.columnCap));
    size_t kept = 0;
    double keptPx = 0;
    for (size_t index = 0; index < resolved_; ++index) {
        const double widthPx = estimatedWidth(columns_[index], index);
        if (kept > 0 && keptPx + widthPx < narrowPx) {
            mergeInto(columns_[kept - 1], columns_[index]);
            keptPx += widthPx;
        } else {
            if (kept != index) columns_[kept] = std::move(columns_[index]);
            ++kept;
            keptPx = widthPx;
        }
    }
    const size_t removed = resolved_ - kept;
    columns_.erase(columns_.begin() + kept, columns_.begin() + resolved_);
    resolved_ -= removed;
    // A long wait with nothing but battery readings: its columns are alike but for the
    // readings, so neighbours spanning less than a sixteenth of the cap's share of the wait
    // are merged, all but the last, which the next record at its moment may still change.
    // What is left then is at most five eighths of the cap, so that merging is seldom.
    if (columns_.size() - resolved_ > limits_.columnCap / 4) {
        const size_t last = columns_.size() - 1;
        const double narrowUs = double(columns_[last].fromUs - columns_[resolved_].fromUs) * 16 /
                                double(limits_.columnCap);
        kept = resolved_ + 1;
        for (size_t index = resolved_ + 1; index < last; ++index) {
            if (double(columns_[index + 1].fromUs - columns_[kept - 1].fromUs) < narrowUs) {
                mergeInto(columns_[kept - 1], columns_[index]);
            } else {
                if (kept != index) columns_[kept] = std::move(columns_[index]);
                ++kept;
            }
        }
        if (kept != last) columns_[kept] = std::move(columns_[last]);
        columns_.resize(kept + 1);
    }
}

TimeAxis RunSummary::layOutAxis(double leftX, double rightX, std::vector<double>& xOfColumn) const {
    TimeAxis axis;
    const double widthPx = rightX - leftX;
    const double idlePx = idleCount_ == 0 ? 0 : std::min(shortIdlePx, widthPx / 2 / idleCount_);
    axis.pxPerUs = (widthPx - idlePx * idleCount_) / double(std::max<int64_t>(proportionalUs_, 1));
    xOfColumn.assign(columns_.size(), rightX);
    double x = leftX;
    for (size_t index = 0; index < columns_.size(); ++index) {
        const TimeColumn& column = columns_[index];
        const double idleWidthPx = idlePx * column.idleShare;
        const double proportionalPx = axis.pxPerUs * double(column.proportionalUs);
        const double toX = index + 1 < columns_.size() ? x + idleWidthPx + proportionalPx : rightX;
        // Only what lies within a long idle is drawn as one; merged columns that hold
        // time in proportion too are drawn as such.
        const bool shortened = column.proportionalUs == 0 && column.idleShare > 0;
        const int64_t toUs = columnEndUs(index);
        xOfColumn[index] = std::min(x, rightX);
        if (!axis.segments.empty() && axis.segments.back().shortened == shortened) {
            axis.segments.back().toUs = toUs;
            axis.segments.back().toX = toX;
        } else if (toUs > column.fromUs || axis.segments.empty()) {
            axis.segments.push_back({column.fromUs, toUs, shortened, x, toX});
        }
        x = toX;
    }
    axis.segments.back().toX = rightX;  // no rounding gap at the end
    return axis;
}

// ---- The commands.

void RunSummary::trackBusy(int64_t timeUs, bool wasBusy) {
    const bool busy = state_.busyLevel == 1;
    if (busy && !wasBusy) {
        advancePathTo(timeUs);
        // A shutdown lowers the busy indicator and raises it again around its "init 0":
        // one command still.
        const bool resumed = stretchEnding_ && stretch_.endUs == timeUs && haltUs_ == timeUs;
        if (resumed) {
            stretchEnding_ = false;
            stretch_.endUs = -1;
        } else {
            if (stretchEnding_) finishStretch();
            stretch_ = Stretch{};
            stretch_.number = ++commandCount_;
            stretch_.startUs = timeUs;
            TimeColumn& column = columns_.back();
            if (column.startingCommand == 0) column.startingCommand = stretch_.number;
        }
        stretchOpen_ = true;
        attributedUs_ = timeUs;
    } else if (!busy && wasBusy) {
        attributeMotion(timeUs);
        advancePathTo(timeUs);
        stretch_.endUs = timeUs;
        stretchOpen_ = false;
        stretchEnding_ = true;
    }
}

// The stretch has ended for good: its motion is named where the busy lane and the path
// show it.
void RunSummary::finishStretch() {
    stretchEnding_ = false;
    std::string motion;
    if (stretch_.motionStartUs >= 0) {
        const double movingS = double(stretch_.movingUs) / 1e6;
        motion = nameMotion(stretch_.leftM / movingS, stretch_.rightM / movingS);
    }
    auto after =
        std::upper_bound(columns_.begin(), columns_.end(), stretch_.startUs,
                         [](int64_t t, const TimeColumn& column) { return t < column.fromUs; });
    if (after != columns_.begin() && (after - 1)->startingCommand == stretch_.number) {
        (after - 1)->motion = motion;
        (after - 1)->halted = stretch_.halted;
    }
    if (motion.empty() || tooManyToLabel_) return;
    if (pathLabels_.size() >= limits_.pathLabelCap) {
        tooManyToLabel_ = true;
        pathLabels_.clear();
        pathLabels_.shrink_to_fit();
        return;
    }
    // Halfway through the motion in time, along the path as drawn.
    const int64_t middleUs = (stretch_.motionStartUs + stretch_.motionEndUs) / 2;
    auto next =
        std::lower_bound(vertices_.begin(), vertices_.end(), middleUs,
                         [](const PathVertex& vertex, int64_t t) { return vertex.timeUs < t; });
    PathLabel label{stretch_.number, motion, stretch_.from, stretch_.to, 0, 0};
    if (next == vertices_.end()) --next;
    if (next == vertices_.begin() || next->timeUs == middleUs) {
        label.middleXM = next->xM;
        label.middleYM = next->yM;
    } else {
        const PathVertex& before = *(next - 1);
        const double share =
            double(middleUs - before.timeUs) / double(next->timeUs - before.timeUs);
        label.middleXM = before.xM + share * (next->xM - before.xM);
        label.middleYM = before.yM + share * (next->yM - before.yM);
    }
    pathLabels_.push_back(label);
}

// The open stretch's motion from where it was counted up to untilUs, at the wheels' speeds
// since the last change.
void RunSummary::attributeMotion(int64_t untilUs) {
    if (!stretchOpen_) return;
    const int64_t fromUs = std::max(segment_.timeUs, attributedUs_);
    attributedUs_ = std::max(attributedUs_, untilUs);
    if (!isMoving(segment_) || untilUs <= fromUs) return;
    if (stretch_.motionStartUs < 0) {
        stretch_.motionStartUs = fromUs;
        stretch_.from = poseAt(fromUs);
    }
    stretch_.motionEndUs = untilUs;
    stretch_.to = poseAt(untilUs);
    const double seconds = double(untilUs - fromUs) / 1e6;
    stretch_.leftM += segment_.leftSpeedMps * seconds;
    stretch_.rightM += segment_.rightSpeedMps * seconds;
    stretch_.movingUs += untilUs - fromUs;
}

// ---- The path.

void RunSummary::changeSpeeds(int64_t timeUs) {
    const double left = wheelSpeedMps(state_.effectivePulseWidthUs(boardtrace::leftWheelPwm),
                                      Side::left, geometry_);
    const double right = wheelSpeedMps(state_.effectivePulseWidthUs(boardtrace::rightWheelPwm),
                                       Side::right, geometry_);
    if (left == segment_.leftSpeedMps && right == segment_.rightSpeedMps) return;
    attributeMotion(timeUs);
    advancePathTo(timeUs);
    segment_.pose = poseAt(timeUs);
    segment_.timeUs = timeUs;
    segment_.leftSpeedMps = left;
    segment_.rightSpeedMps = right;
}

Pose RunSummary::poseAt(int64_t timeUs) const {
    return advancePose(segment_.pose, segment_.leftSpeedMps, segment_.rightSpeedMps,
                       double(timeUs - segment_.timeUs) / 1e6, geometry_);
}

// Draws the path on to timeUs at the wheels' speeds since the last change: through a pose
// every 20 ms while turning, straight on otherwise.
void RunSummary::advancePathTo(int64_t timeUs) {
    if (timeUs <= pathUs_) return;
    const int command = stretchOpen_ && stretch_.motionStartUs >= 0 ? stretch_.number : 0;
    if (segment_.leftSpeedMps != segment_.rightSpeedMps) {
        for (int64_t sampleAtUs = startUs_ + ((pathUs_ - startUs_) / sampleUs + 1) * sampleUs;
             sampleAtUs < timeUs; sampleAtUs += sampleUs) {
            addVertex(sampleAtUs, poseAt(sampleAtUs), command);
        }
    }
    addVertex(timeUs, poseAt(timeUs), command);
    pathUs_ = timeUs;
}

void RunSummary::addVertex(int64_t timeUs, const Pose& pose, int command) {
    minXM_ = std::min(minXM_, pose.xM);
    maxXM_ = std::max(maxXM_, pose.xM);
    minYM_ = std::min(minYM_, pose.yM);
    maxYM_ = std::max(maxYM_, pose.yM);
    if (toleranceM_ > 0 && distanceM(vertices_.back(), pose.xM, pose.yM) < toleranceM_) return;
    vertices_.push_back({pose.xM, pose.yM, timeUs, command});
    if (vertices_.size() > limits_.vertexCap) thinPath();
}

// The scale the path would be drawn at if the run ended now; it only shrinks.
double RunSummary::pathPxPerM() const {
    // At least half a metre across, as the picture draws it.
    const double spanX = std::max(maxXM_ - minXM_, 0.5);
    const double spanY = std::max(maxYM_ - minYM_, 0.5);
    return std::min(limits_.pathWidthPx / spanX, limits_.pathHeightPx / spanY);
}

// Too many vertices: those closer to the last one kept than a fraction of a pixel go, and
// the distance doubles until half the cap is left.
void RunSummary::thinPath() {
    toleranceM_ = std::max(toleranceM_ * 2, closeVertexPx / pathPxPerM());
    for (;;) {
        size_t kept = 1;
        for (size_t index = 1; index < vertices_.size(); ++index) {
            const PathVertex& vertex = vertices_[index];
            const bool last = index + 1 == vertices_.size();
            if (last || distanceM(vertices_[kept - 1], vertex.xM, vertex.yM) >= toleranceM_) {
                vertices_[kept++] = vertex;
            }
        }
        vertices_.resize(kept);
        if (vertices_.size() <= std::max<size_t>(limits_.vertexCap / 2, 2)) break;
        toleranceM_ *= 2;
    }
}

void summarise(const std::vector<Record>& records, RunSummary& summary) {
    for (const Record& record : records) summary.add(record);
    summary.finish();
}

}  // namespace tracetool
