// A run reduced, one record at a time, to what its picture can show: the timeline as
// columns of time with what each lane did in them, the commands, the path seen from above
// as a polyline, and the few marks and numbers the picture writes out.
//
// A picture has a fixed number of pixels, so the summary is bounded whatever the length of
// the run: while the columns or the path's vertices are few, each holds one moment exactly;
// past a limit, neighbouring columns narrower than a fraction of a pixel are merged into
// one that keeps the range of each lane, and the path drops vertices closer together than
// a fraction of a pixel at the scale it will be drawn at. Both scales only shrink as the
// run goes on, so what was merged stays below the picture's resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board_trace.h"
#include "dead_reckoning.h"
#include "time_axis.h"

namespace tracetool {

// The sizes of the picture that the summary is reduced for, and how much it keeps.
struct SummaryLimits {
    double timelineWidthPx = 1002;  // the lanes, from the first moment to the last
    double pathWidthPx = 942;       // the area the path is fitted into
    double pathHeightPx = 460;
    size_t columnCap = 8192;    // columns kept before merging narrow ones
    size_t vertexCap = 32768;   // path vertices kept before thinning them
    size_t pathLabelCap = 100;  // commands labelled on the path; more get none there
};

// A stretch of time: one moment of change and what follows until the next column, or
// several merged.
struct TimeColumn {
    int64_t fromUs = 0;          // until the next column's fromUs (or the run's end)
    double idleShare = 0;        // how much of the long idles it holds, drawn short (1: one)
    int64_t proportionalUs = 0;  // how much of it is drawn in proportion
    bool merged = false;
    bool blank = false;  // after the last record, where a short run's axis goes on
    // Each PWM output's width reaching the pin: at the start, lowest, highest, at the end.
    int pwmFirst[boardtrace::pwmOutputCount] = {};
    int pwmLow[boardtrace::pwmOutputCount] = {};
    int pwmHigh[boardtrace::pwmOutputCount] = {};
    int pwmLast[boardtrace::pwmOutputCount] = {};
    int readings = 0;  // battery readings in it, their range, the first's and last's times
    long long readingLow = 0;
    long long readingHigh = 0;
    int64_t firstReadingUs = 0;
    int64_t lastReadingUs = 0;
    int busyCommand = 0;      // the (last) command the busy indicator was high for; 0: none
    int startingCommand = 0;  // the first command that started in it; 0: none
    std::string motion;       // that command's motion, once it has ended
    bool halted = false;      // an "init 0" came within that command
};

// A point of the path; the segment from the previous vertex to this one belongs to
// command's motion (0: to none).
struct PathVertex {
    double xM;
    double yM;
    int64_t timeUs;
    int command;
};

// A command that moved the vehicle, labelled on the path.
struct PathLabel {
    int command;
    std::string motion;
    Pose from;  // where its wheels started turning
    Pose to;    // and where they were last still again
    double middleXM;
    double middleYM;
};

struct TimedEvent {
    int64_t timeUs;
    boardtrace::Event event;  // halt or poweroff
};

// Calls lost (a full disk under the recorder): from fromUs, the outputs are unknown until
// toUs, when the last of them was set again (or the run's end).
struct TraceGap {
    int64_t fromUs;
    int64_t toUs;
    long long lostCalls;
};

class RunSummary {
  public:
    explicit RunSummary(const VehicleGeometry& geometry = VehicleGeometry{},
                        const SummaryLimits& limits = SummaryLimits{});

    // Records must come in time order. Then finish once, before reading anything.
    void add(const boardtrace::Record& record);
    void finish();

    bool empty() const { return !started_; }
    int64_t startUs() const { return startUs_; }
    int64_t endUs() const { return lastUs_; }  // the last record's time
    int commandCount() const { return commandCount_; }
    const std::vector<TimeColumn>& columns() const { return columns_; }
    // Where a column ends: the next one's start, or the axis's end.
    int64_t columnEndUs(size_t index) const;
    const std::vector<TimedEvent>& events() const { return events_; }
    const std::vector<TraceGap>& gaps() const { return gaps_; }
    int readingCount() const { return readingCount_; }
    long long readingLow() const { return readingLow_; }
    long long readingHigh() const { return readingHigh_; }

    const std::vector<PathVertex>& path() const { return vertices_; }
    Pose endPose() const { return endPose_; }
    // The path's extent, over every pose it passed through (the start among them).
    double minXM() const { return minXM_; }
    double maxXM() const { return maxXM_; }
    double minYM() const { return minYM_; }
    double maxYM() const { return maxYM_; }
    const std::vector<PathLabel>& pathLabels() const { return pathLabels_; }
    bool tooManyToLabel() const { return tooManyToLabel_; }  // on the path

    // The axis between leftX and rightX: long idles drawn short, the rest in proportion,
    // with the x at which each column starts (xOfColumn) and its end (the last one's at
    // rightX).
    TimeAxis layOutAxis(double leftX, double rightX, std::vector<double>& xOfColumn) const;

  private:
    struct Stretch {
        int number = 0;
        int64_t startUs = 0;
        int64_t endUs = -1;  // -1 while the busy indicator is high
        bool halted = false;
        int64_t motionStartUs = -1;
        int64_t motionEndUs = 0;
        double leftM = 0;
        double rightM = 0;
        int64_t movingUs = 0;
        Pose from;
        Pose to;
    };

    void openColumn(int64_t timeUs);
    void updateColumn(TimeColumn& column) const;
    void closeIdle(int64_t timeUs);
    void splitPendingAt(int64_t timeUs);
    void compactColumns();
    double estimatedWidth(const TimeColumn& column, size_t index) const;

    void trackBusy(int64_t timeUs, bool wasBusy);
    void finishStretch();
    void attributeMotion(int64_t untilUs);
    void changeSpeeds(int64_t timeUs);
    Pose poseAt(int64_t timeUs) const;
    void advancePathTo(int64_t timeUs);
    void addVertex(int64_t timeUs, const Pose& pose, int command);
    void thinPath();
    double pathPxPerM() const;

    VehicleGeometry geometry_;
    SummaryLimits limits_;
    bool started_ = false;
    bool finished_ = false;
    int64_t startUs_ = 0;
    int64_t lastUs_ = 0;
    int64_t axisEndUs_ = 0;
    boardtrace::BoardState state_;

    // The timeline.
    std::vector<TimeColumn> columns_;
    size_t resolved_ = 0;  // columns before this one have their final weights
    int64_t lastChangeUs_ = 0;
    bool busySinceChange_ = false;
    bool anyCommand_ = false;
    int idleCount_ = 0;
    int64_t proportionalUs_ = 0;  // in the resolved columns
    std::vector<TimedEvent> events_;
    std::vector<TraceGap> gaps_;
    bool gapOpen_ = false;
    int readingCount_ = 0;
    long long readingLow_ = 0;
    long long readingHigh_ = 0;

    // The commands.
    int commandCount_ = 0;
    Stretch stretch_;
    bool stretchOpen_ = false;
    bool stretchEnding_ = false;  // ended at stretch_.endUs, unless it resumes then
    int64_t haltUs_ = -1;
    int64_t attributedUs_ = 0;  // the open stretch's motion is counted up to here

    // The path: the wheels' speeds since the last change, from the pose there.
    PathPoint segment_;
    int64_t pathUs_ = 0;  // the path is drawn up to here
    std::vector<PathVertex> vertices_;
    double toleranceM_ = 0;  // vertices closer than this to the last one are left out
    Pose endPose_;
    double minXM_ = 0, maxXM_ = 0, minYM_ = 0, maxYM_ = 0;
    std::vector<PathLabel> pathLabels_;
    bool tooManyToLabel_ = false;
};

// Feeds records to a summary and finishes it.
void summarise(const std::vector<boardtrace::Record>& records, RunSummary& summary);

}  // namespace tracetool
