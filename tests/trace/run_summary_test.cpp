// The run's summary for its picture: exact for a short run, and for a long one bounded in
// size while each lane's columns hold the widths, readings and commands that the records
// give for their stretch of time, and the path's vertices and end lie on the dead-reckoned
// path of the whole trace.
#include "run_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "command_stretches.h"
#include "trace_fixture.h"

namespace {

using boardtrace::Record;
using tracetool::PathPoint;
using tracetool::RunSummary;
using tracetool::SummaryLimits;
using tracetool::TimeColumn;
using tracetool::VehicleGeometry;

constexpr double tolerance = 1e-9;

// Every kind of motion, the camera and the headlight, as the controller carries them out.
std::vector<Record> commandRun() {
    TemporaryWorkingDirectory workingDirectory;
    return simulatedTrace([](const BoardChannels& channels) {
        for (const char* line : {"xxxxxx004xx051", "xxxxxx601xx04x", "xxxxxx206xxxx2",
                                 "xxxxxx104xxxx3", "xxxxxx304xxxx4", "xxxxxx506xx05x"}) {
            runCommandLine(channels, line);
        }
    });
}

// The commands of run again and again, each time after a wait of gapUs with a battery
// reading every 31 s, as a vehicle left running for long records them.
std::vector<Record> repeatRun(const std::vector<Record>& run, int times, int64_t gapUs) {
    auto first = std::find_if(run.begin(), run.end(), [](const Record& record) {
        return record.function == "mraa_gpio_write" && record.pin == 13 && record.value == 1;
    });
    std::vector<Record> records(run.begin(), first);
    const int64_t spanUs = run.back().timeUs - first->timeUs;
    int64_t offsetUs = first->timeUs;
    for (int time = 0; time < times; ++time) {
        for (auto record = first; record != run.end(); ++record) {
            records.push_back(*record);
            records.back().timeUs = record->timeUs - first->timeUs + offsetUs;
        }
        for (int64_t atUs = 31000000; atUs < gapUs; atUs += 31000000) {
            Record reading;
            reading.timeUs = offsetUs + spanUs + atUs;
            reading.function = "mraa_aio_read";
            reading.pin = 2;
            reading.hasValue = true;
            reading.value = 690 + (time * 7 + atUs / 31000000) % 15;
            records.push_back(reading);
        }
        offsetUs += spanUs + gapUs;
    }
    return records;
}

struct Sizes {
    size_t columns = 0;
    size_t vertices = 0;
};

// The summary of records, and the most it held at any time.
RunSummary summarise(const std::vector<Record>& records, const SummaryLimits& limits,
                     Sizes& largest) {
    RunSummary summary(VehicleGeometry{}, limits);
    for (const Record& record : records) {
        summary.add(record);
        largest.columns = std::max(largest.columns, summary.columns().size());
        largest.vertices = std::max(largest.vertices, summary.path().size());
    }
    summary.finish();
    return summary;
}

// Each column holds what the records give for its stretch of time: the widths reaching
// the pins at its start, at its end and in between, the battery readings, and whether a
// command ran in it.
void expectColumnsMatchRecords(const RunSummary& summary, const std::vector<Record>& records) {
    const std::vector<TimeColumn>& columns = summary.columns();
    boardtrace::BoardState state;
    size_t next = 0;
    int readings = 0;
    for (size_t index = 0; index < columns.size(); ++index) {
        const TimeColumn& column = columns[index];
        const int64_t fromUs = column.fromUs;
        const int64_t toUs = summary.columnEndUs(index);
        SCOPED_TRACE(testing::Message() << "column " << index << " from " << fromUs);
        ASSERT_LE(fromUs, toUs);
        int low[boardtrace::pwmOutputCount], high[boardtrace::pwmOutputCount];
        int count = 0;
        long long readingLow = 0, readingHigh = 0;
        bool busy = false;
        auto apply = [&](const Record& record) {
            boardtrace::apply(state, record);
            if (record.function != "mraa_aio_read" || record.timeUs < fromUs) return;
            readingLow = count == 0 ? record.value : std::min(readingLow, record.value);
            readingHigh = count == 0 ? record.value : std::max(readingHigh, record.value);
            ++count;
        };
        while (next < records.size() && records[next].timeUs <= fromUs) apply(records[next++]);
        for (int pwm = 0; pwm < boardtrace::pwmOutputCount; ++pwm) {
            low[pwm] = high[pwm] = state.effectivePulseWidthUs(pwm);
            if (!column.blank) {
                EXPECT_EQ(column.pwmFirst[pwm], low[pwm]) << "output " << pwm;
            }
        }
        busy = state.busyLevel == 1;
        while (next < records.size() && records[next].timeUs < toUs) {
            apply(records[next++]);
            // The state of a moment: after all of its records.
            if (next < records.size() && records[next].timeUs == records[next - 1].timeUs) {
                continue;
            }
            for (int pwm = 0; pwm < boardtrace::pwmOutputCount; ++pwm) {
                low[pwm] = std::min(low[pwm], state.effectivePulseWidthUs(pwm));
                high[pwm] = std::max(high[pwm], state.effectivePulseWidthUs(pwm));
            }
            busy = busy || state.busyLevel == 1;
        }
        if (column.blank) continue;
        for (int pwm = 0; pwm < boardtrace::pwmOutputCount; ++pwm) {
            EXPECT_EQ(column.pwmLow[pwm], low[pwm]) << "output " << pwm;
            EXPECT_EQ(column.pwmHigh[pwm], high[pwm]) << "output " << pwm;
            EXPECT_EQ(column.pwmLast[pwm], state.effectivePulseWidthUs(pwm)) << "output " << pwm;
        }
        EXPECT_EQ(column.readings, count);
        if (count > 0) {
            EXPECT_EQ(column.readingLow, readingLow);
            EXPECT_EQ(column.readingHigh, readingHigh);
        }
        EXPECT_EQ(column.busyCommand != 0, busy);
        readings += count;
        if (testing::Test::HasFailure()) return;  // one column's story is enough
    }
    EXPECT_EQ(next, records.size());
    EXPECT_EQ(readings, summary.readingCount());
}

// The path ends where dead reckoning of the whole trace ends, spans what it spans, and
// every vertex kept lies on it; the commands are those the busy indicator shows, with
// their motions.
void expectPathAndCommandsMatchRecords(const RunSummary& summary,
                                       const std::vector<Record>& records) {
    const VehicleGeometry geometry;
    const std::vector<PathPoint> path = tracetool::reckonPath(records, geometry);
    const tracetool::Pose end = path.back().pose;
    EXPECT_NEAR(summary.endPose().xM, end.xM, tolerance);
    EXPECT_NEAR(summary.endPose().yM, end.yM, tolerance);
    EXPECT_NEAR(summary.endPose().headingRad, end.headingRad, tolerance);
    for (const tracetool::PathVertex& vertex : summary.path()) {
        tracetool::Pose pose = tracetool::poseAt(path, vertex.timeUs, geometry);
        ASSERT_NEAR(vertex.xM, pose.xM, tolerance) << vertex.timeUs;
        ASSERT_NEAR(vertex.yM, pose.yM, tolerance) << vertex.timeUs;
    }
    EXPECT_EQ(summary.path().back().timeUs, records.back().timeUs);
    // Its extent, through the points where the speeds change and a pose every 20 ms.
    double minX = 0, maxX = 0, minY = 0, maxY = 0;
    auto extend = [&](const tracetool::Pose& pose) {
        minX = std::min(minX, pose.xM);
        maxX = std::max(maxX, pose.xM);
        minY = std::min(minY, pose.yM);
        maxY = std::max(maxY, pose.yM);
    };
    for (const PathPoint& point : path) extend(point.pose);
    for (int64_t t = path.front().timeUs; t < path.back().timeUs; t += 20000) {
        extend(tracetool::poseAt(path, t, geometry));
    }
    EXPECT_NEAR(summary.minXM(), minX, tolerance);
    EXPECT_NEAR(summary.maxXM(), maxX, tolerance);
    EXPECT_NEAR(summary.minYM(), minY, tolerance);
    EXPECT_NEAR(summary.maxYM(), maxY, tolerance);

    const auto stretches = tracetool::findCommandStretches(records, path);
    ASSERT_EQ(summary.commandCount(), int(stretches.size()));
    int labelled = 0;
    for (const TimeColumn& column : summary.columns()) {
        if (column.startingCommand == 0) continue;
        const tracetool::CommandStretch& stretch = stretches[column.startingCommand - 1];
        EXPECT_LE(column.fromUs, stretch.startUs);
        EXPECT_EQ(column.motion, stretch.motion) << stretch.number;
        EXPECT_EQ(column.halted, stretch.halted) << stretch.number;
        ++labelled;
    }
    EXPECT_GT(labelled, 0);
}

TEST(RunSummaryTest, KeepsEveryMomentOfAShortRunAndLabelsItsCommandsOnThePath) {
    const std::vector<Record> records = commandRun();
    Sizes largest;
    const RunSummary summary = summarise(records, SummaryLimits{}, largest);
    for (const TimeColumn& column : summary.columns()) EXPECT_FALSE(column.merged);
    expectColumnsMatchRecords(summary, records);
    expectPathAndCommandsMatchRecords(summary, records);
    // Each command's own column, and a label on the path for each one that moved, with
    // the poses where its wheels started and stopped turning.
    const VehicleGeometry geometry;
    const auto path = tracetool::reckonPath(records, geometry);
    const auto stretches = tracetool::findCommandStretches(records, path);
    int starting = 0;
    for (const TimeColumn& column : summary.columns()) starting += column.startingCommand != 0;
    EXPECT_EQ(starting, 6);
    ASSERT_EQ(summary.pathLabels().size(), 6u);
    EXPECT_FALSE(summary.tooManyToLabel());
    for (const tracetool::PathLabel& label : summary.pathLabels()) {
        const tracetool::CommandStretch& stretch = stretches[label.command - 1];
        SCOPED_TRACE(stretch.motion);
        EXPECT_EQ(label.motion, stretch.motion);
        tracetool::Pose from = tracetool::poseAt(path, stretch.motionStartUs, geometry);
        tracetool::Pose to = tracetool::poseAt(path, stretch.motionEndUs, geometry);
        EXPECT_NEAR(label.from.headingRad, from.headingRad, tolerance);
        EXPECT_NEAR(label.to.xM, to.xM, tolerance);
        EXPECT_NEAR(label.to.yM, to.yM, tolerance);
        tracetool::Pose middle =
            tracetool::poseAt(path, (stretch.motionStartUs + stretch.motionEndUs) / 2, geometry);
        EXPECT_NEAR(label.middleXM, middle.xM, 0.002);  // between poses 20 ms apart
        EXPECT_NEAR(label.middleYM, middle.yM, 0.002);
    }
}

TEST(RunSummaryTest, StaysBoundedForALongRunAndStillMatchesItsRecords) {
    const std::vector<Record> run = commandRun();
    SummaryLimits small;
    small.columnCap = 512;
    small.vertexCap = 1024;
    small.pathLabelCap = 20;
    const struct {
        const char* name;
        SummaryLimits limits;
        int times;
    } cases[] = {
        {"the picture's limits", SummaryLimits{}, 250},
        {"small limits", small, 60},
        {"small limits, four times as long", small, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Record> records = repeatRun(run, c.times, 100000000);
        Sizes largest;
        const RunSummary summary = summarise(records, c.limits, largest);
        EXPECT_LE(largest.columns, c.limits.columnCap + 1);
        EXPECT_LE(largest.vertices, c.limits.vertexCap);
        EXPECT_TRUE(std::any_of(summary.columns().begin(), summary.columns().end(),
                                [](const TimeColumn& column) { return column.merged; }));
        EXPECT_TRUE(summary.tooManyToLabel());
        EXPECT_TRUE(summary.pathLabels().empty());
        expectColumnsMatchRecords(summary, records);
        expectPathAndCommandsMatchRecords(summary, records);
        // The axis still runs from end to end, in time order.
        std::vector<double> xOfColumn;
        tracetool::TimeAxis axis = summary.layOutAxis(100, 1100, xOfColumn);
        EXPECT_DOUBLE_EQ(xOfColumn.front(), 100);
        EXPECT_TRUE(std::is_sorted(xOfColumn.begin(), xOfColumn.end()));
        EXPECT_LE(xOfColumn.back(), 1100);
        EXPECT_DOUBLE_EQ(axis.segments.back().toX, 1100);
        EXPECT_EQ(axis.segments.back().toUs, records.back().timeUs);
    }
}

// A week of battery readings, with nothing else or then a command.
std::vector<Record> weekOfReadings(bool thenACommand) {
    std::vector<Record> records = parseTrace({"0 mraa_aio_init 2"});
    int64_t atUs = 31000000;
    for (; atUs < 7 * 86400000000LL; atUs += 31000000) {
        Record reading;
        reading.timeUs = atUs;
        reading.function = "mraa_aio_read";
        reading.pin = 2;
        reading.hasValue = true;
        reading.value = 600 + atUs / 31000000 % 101;
        records.push_back(reading);
    }
    if (thenACommand) {
        const std::string t = std::to_string(atUs);
        for (const Record& record :
             parseTrace({t + " mraa_gpio_write 13 1", t + "500000 mraa_gpio_write 13 0"})) {
            records.push_back(record);
        }
    }
    return records;
}

TEST(RunSummaryTest, AWeekOfBatteryReadingsStaysBoundedAndDrawsItsReadingsWhereTheyFall) {
    SummaryLimits limits;
    limits.columnCap = 256;
    for (bool thenACommand : {false, true}) {
        SCOPED_TRACE(thenACommand ? "then a command" : "nothing else");
        const std::vector<Record> records = weekOfReadings(thenACommand);
        Sizes largest;
        const RunSummary summary = summarise(records, limits, largest);
        EXPECT_LE(largest.columns, limits.columnCap + 1);
        EXPECT_EQ(summary.readingCount(), 7 * 86400 / 31);
        EXPECT_EQ(summary.readingLow(), 600);
        EXPECT_EQ(summary.readingHigh(), 700);
        expectColumnsMatchRecords(summary, records);
        std::vector<double> xOfColumn;
        tracetool::TimeAxis axis = summary.layOutAxis(0, 1000, xOfColumn);
        const std::vector<TimeColumn>& columns = summary.columns();
        if (!thenACommand) {
            // In proportion: a column's place is its start's share of the week.
            ASSERT_EQ(axis.segments.size(), 1u);
            EXPECT_FALSE(axis.segments[0].shortened);
            const double pxPerUs = 1000.0 / double(records.back().timeUs);
            for (size_t index = 0; index < xOfColumn.size(); ++index) {
                EXPECT_NEAR(xOfColumn[index], double(columns[index].fromUs) * pxPerUs, 1e-6);
            }
            continue;
        }
        // The week is one idle drawn short, a second of context either side, and every
        // reading within it.
        ASSERT_EQ(axis.segments.size(), 3u);
        const tracetool::AxisSegment& idle = axis.segments[1];
        EXPECT_TRUE(idle.shortened);
        EXPECT_EQ(idle.fromUs, 1000000);
        EXPECT_EQ(idle.toUs, records[records.size() - 2].timeUs - 1000000);
        EXPECT_NEAR(idle.toX - idle.fromX, tracetool::shortIdlePx, 1e-9);
        for (size_t index = 0; index < columns.size(); ++index) {
            if (columns[index].readings == 0) continue;
            EXPECT_GE(xOfColumn[index], idle.fromX) << columns[index].fromUs;
            EXPECT_LE(xOfColumn[index], idle.toX) << columns[index].fromUs;
        }
    }
}

// Lost calls during a forward (a full disk under the recorder): the command ends where
// nothing more is known of it, the wheels move no further in the picture than was
// recorded, and the gap runs until every output was set again, with how many were lost.
TEST(RunSummaryTest, MarksAGapFromLostCallsUntilEveryOutputIsSetAgain) {
    const std::vector<Record> records = parseTrace({
        "0 mraa_pwm_enable 6 1",
        "0 mraa_pwm_enable 5 1",
        "0 mraa_pwm_enable 3 1",
        "0 mraa_pwm_enable 10 1",
        "1000000 mraa_gpio_write 13 1",
        "1000000 mraa_pwm_pulsewidth_us 6 2000",
        "1000000 mraa_pwm_pulsewidth_us 5 1000",
        "2000000 lost 14",
        "677000000 mraa_pwm_pulsewidth_us 6 1500",
        "677000000 mraa_pwm_pulsewidth_us 5 1500",
        "677000000 mraa_pwm_pulsewidth_us 3 1400",
        "678000000 mraa_pwm_pulsewidth_us 10 0",
        "678500000 mraa_gpio_write 13 0",
        "679000000 mraa_aio_read 2 700",
    });
    RunSummary summary;
    tracetool::summarise(records, summary);
    ASSERT_EQ(summary.gaps().size(), 1u);
    EXPECT_EQ(summary.gaps()[0].fromUs, 2000000);
    EXPECT_EQ(summary.gaps()[0].toUs, 678500000);
    EXPECT_EQ(summary.gaps()[0].lostCalls, 14);
    for (const TimeColumn& column : summary.columns()) {
        if (column.fromUs < 2000000 || column.fromUs >= 677000000) continue;
        SCOPED_TRACE(column.fromUs);
        EXPECT_EQ(column.busyCommand, 0);
        for (int index = 0; index < boardtrace::pwmOutputCount; ++index) {
            EXPECT_EQ(column.pwmHigh[index], 0) << index;
        }
    }
    // One second forward, as far as it was recorded.
    const double fullSpeedMps = VehicleGeometry{}.fullSpeedMps;
    EXPECT_NEAR(summary.endPose().xM, fullSpeedMps, 1e-6);
}

}  // namespace
