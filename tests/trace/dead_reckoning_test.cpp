// Dead reckoning on numbers: the wheels' speeds from their pulse widths, the exact pose
// after a straight run, a turn on the spot and an arc, and the motions named from the
// controller's own manoeuvres on the simulated board.
#include "dead_reckoning.h"

#include <gtest/gtest.h>

#include <cmath>

#include "command_stretches.h"
#include "manoeuvres.h"
#include "trace_fixture.h"

namespace {

using tracetool::Pose;
using tracetool::Side;
using tracetool::VehicleGeometry;

constexpr double tolerance = 1e-9;

TEST(DeadReckoningTest, WheelSpeedGrowsWithTheWidthsDistanceFrom1500Mirrored) {
    const VehicleGeometry geometry{0.4, 0.15};
    const struct {
        int widthUs;
        Side side;
        double speedMps;
    } cases[] = {
        {2000, Side::left, 0.4},  {1000, Side::left, -0.4}, {2000, Side::right, -0.4},
        {1000, Side::right, 0.4}, {1750, Side::left, 0.2},  {1250, Side::right, 0.2},
        {1500, Side::left, 0},    {0, Side::left, 0},       {0, Side::right, 0},
        {2400, Side::left, 0.4},  {900, Side::left, -0.4},  {-5, Side::right, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.widthUs);
        EXPECT_NEAR(tracetool::wheelSpeedMps(c.widthUs, c.side, geometry), c.speedMps, tolerance);
    }
}

// A wheel still and the other running pivots the vehicle about the still wheel; then both
// running drive it straight on along its new heading. Built here from circle geometry.
TEST(DeadReckoningTest, APivotTurnsAboutTheStillWheel) {
    const VehicleGeometry geometry{0.2, 0.15};
    const double turnedRad = 0.2 * 0.16 / 0.15;  // right wheel's arc over the track width
    Pose pivoted = tracetool::advancePose(Pose{}, 0, 0.2, 0.16, geometry);
    // The centre swings on a circle of half the track about the left wheel at (0, 0.075).
    EXPECT_NEAR(pivoted.xM, 0.075 * std::sin(turnedRad), tolerance);
    EXPECT_NEAR(pivoted.yM, 0.075 * (1 - std::cos(turnedRad)), tolerance);
    EXPECT_NEAR(pivoted.headingRad, turnedRad, tolerance);
    Pose driven = tracetool::advancePose(pivoted, 0.2, 0.2, 0.08, geometry);
    EXPECT_NEAR(driven.xM, pivoted.xM + 0.016 * std::cos(turnedRad), tolerance);
    EXPECT_NEAR(driven.yM, pivoted.yM + 0.016 * std::sin(turnedRad), tolerance);
    EXPECT_NEAR(driven.headingRad, turnedRad, tolerance);
}

struct ManoeuvreRun {
    std::vector<boardtrace::Record> records;
    std::vector<tracetool::PathPoint> path;
    Pose end;
};

ManoeuvreRun reckonManoeuvre(char motionCode, int32_t durationUs, const VehicleGeometry& geometry) {
    ManoeuvreRun run;
    run.records = simulatedTrace([&](const BoardChannels& channels) {
        mraa_gpio_write(channels.busyIndicator, 1);
        runManoeuvre(channels, motionCode, durationUs);
        mraa_gpio_write(channels.busyIndicator, 0);
    });
    run.path = tracetool::reckonPath(run.records, geometry);
    run.end = run.path.back().pose;
    return run;
}

TEST(DeadReckoningTest, StraightRunsEndOnTheXAxisAtSpeedTimesTime) {
    const struct {
        char code;
        int32_t durationUs;
        VehicleGeometry geometry;
        double xM;
    } cases[] = {
        {'0', 1000000, {0.2, 0.15}, 0.2},
        {'0', 49500000, {0.2, 0.15}, 9.9},
        {'0', 2500000, {0.35, 0.1}, 0.875},
        {'3', 1500000, {0.2, 0.15}, -0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.code) + " for " + std::to_string(c.durationUs) + " us");
        Pose end = reckonManoeuvre(c.code, c.durationUs, c.geometry).end;
        EXPECT_NEAR(end.xM, c.xM, tolerance);
        EXPECT_NEAR(end.yM, 0, tolerance);
        EXPECT_NEAR(end.headingRad, 0, tolerance);
    }
}

TEST(DeadReckoningTest, TurnsOnTheSpotEndWhereTheyStartedTurnedByTheirAngle) {
    const struct {
        char code;
        int32_t durationUs;
        VehicleGeometry geometry;
        double headingRad;
    } cases[] = {
        // Both wheels at full speed in opposite directions: 2 v t / track.
        {'6', 1000000, {0.2, 0.15}, 2 * 0.2 * 1.0 / 0.15},
        {'7', 500000, {0.2, 0.15}, -2 * 0.2 * 0.5 / 0.15},
        {'6', 2000000, {0.1, 0.2}, 2 * 0.1 * 2.0 / 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.code) + " for " + std::to_string(c.durationUs) + " us");
        Pose end = reckonManoeuvre(c.code, c.durationUs, c.geometry).end;
        EXPECT_NEAR(end.xM, 0, tolerance);
        EXPECT_NEAR(end.yM, 0, tolerance);
        EXPECT_NEAR(end.headingRad, c.headingRad, tolerance);
    }
}

TEST(DeadReckoningTest, ArcsCurveToTheSideTheirNameSays) {
    const VehicleGeometry geometry;
    const struct {
        char code;
        const char* motion;
        double xSign;        // forward or back
        double ySign;        // left or right of the start heading
        double headingSign;  // anticlockwise or clockwise
    } cases[] = {
        {'1', "front left arc", 1, 1, 1},
        {'2', "front right arc", 1, -1, -1},
        {'4', "back left arc", -1, 1, -1},
        {'5', "back right arc", -1, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.motion);
        ManoeuvreRun run = reckonManoeuvre(c.code, 2000000, geometry);
        EXPECT_GT(run.end.xM * c.xSign, 0.05);
        EXPECT_GT(run.end.yM * c.ySign, 0.01);
        EXPECT_GT(run.end.headingRad * c.headingSign, 0.1);
        // An arc is slower than a straight run, faster than none.
        double travelledM = std::hypot(run.end.xM, run.end.yM);
        EXPECT_LT(travelledM, geometry.fullSpeedMps * 1.92);
        EXPECT_GT(travelledM, geometry.fullSpeedMps * 1.92 / 3);
    }
}

TEST(CommandStretchTest, NamesEachManoeuvreOfTheController) {
    const struct {
        char code;
        const char* motion;
    } cases[] = {
        {'0', "forward"},       {'3', "backward"},       {'6', "turn left"},
        {'7', "turn right"},    {'1', "front left arc"}, {'2', "front right arc"},
        {'4', "back left arc"}, {'5', "back right arc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.motion);
        ManoeuvreRun run = reckonManoeuvre(c.code, 1500000, VehicleGeometry{});
        auto stretches = tracetool::findCommandStretches(run.records, run.path);
        ASSERT_EQ(stretches.size(), 1u);
        EXPECT_EQ(stretches[0].motion, c.motion);
        EXPECT_FALSE(stretches[0].halted);
        // The wheels turn from the manoeuvre's start to its end.
        EXPECT_EQ(
            stretches[0].motionStartUs,
            run.records.back().timeUs -
                (c.code == '0' || c.code == '3' || c.code == '6' || c.code == '7' ? 1500000
                                                                                  : 6 * 240000));
        EXPECT_EQ(stretches[0].motionEndUs, run.records.back().timeUs);
    }
}

TEST(CommandStretchTest, ANoMotionCommandHasNoMotionAndAShutdownIsOneStretch) {
    TemporaryWorkingDirectory workingDirectory;
    std::vector<boardtrace::Record> records = simulatedTrace([](const BoardChannels& channels) {
        runCommandLine(channels, "xxxxxx9xxxx05x");  // camera only
        runCommandLine(channels, "xxShutDownxxxx");
        runCommandLine(channels, "xxxxxx001xxxxx");  // forward, right after
    });
    auto stretches =
        tracetool::findCommandStretches(records, tracetool::reckonPath(records, VehicleGeometry{}));
    ASSERT_EQ(stretches.size(), 3u);
    EXPECT_EQ(stretches[0].motion, "");
    EXPECT_EQ(stretches[0].endUs - stretches[0].startUs, 500000 + 1500000);
    EXPECT_TRUE(stretches[1].halted);
    EXPECT_EQ(stretches[1].endUs - stretches[1].startUs, 10000000 + 500000);  // blinks, pause
    EXPECT_EQ(stretches[2].motion, "forward");
    EXPECT_EQ(stretches[2].startUs, stretches[1].endUs);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stretches[i].number, i + 1);
}

// The remote reckons a trace as it grows and keeps only its latest points and commands:
// what it keeps must be what the whole trace gives.
TEST(DeadReckoningTest, RecordByRecordWithOnlyTheLatestKeptGivesTheWholeTracesPath) {
    TemporaryWorkingDirectory workingDirectory;
    std::vector<boardtrace::Record> records = simulatedTrace([](const BoardChannels& channels) {
        for (const char* line : {"xxxxxx004xxxxx", "xxxxxx601xxxxx", "xxxxxx206xxxxx",
                                 "xxxxxx9xxxx05x", "xxxxxx504xxxxx", "xxxxxx703xxxxx"}) {
            runCommandLine(channels, line);
        }
    });
    const VehicleGeometry geometry{0.3, 0.12};
    const auto whole = tracetool::reckonPath(records, geometry);
    const auto stretches = tracetool::findCommandStretches(records, whole);
    ASSERT_EQ(stretches.size(), 6u);

    tracetool::PathReckoner reckoner(geometry);
    tracetool::BusyStretchFinder finder;
    for (const boardtrace::Record& record : records) {
        reckoner.add(record);
        finder.add(record);
        reckoner.keepLatest(12);
        finder.keepLatest(3);
    }
    const auto kept = reckoner.pathUntil(records.back().timeUs);
    ASSERT_LT(kept.size(), whole.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        const tracetool::PathPoint& expected = whole[whole.size() - kept.size() + i];
        EXPECT_EQ(kept[i].timeUs, expected.timeUs);
        EXPECT_NEAR(kept[i].pose.xM, expected.pose.xM, tolerance);
        EXPECT_NEAR(kept[i].pose.yM, expected.pose.yM, tolerance);
        EXPECT_NEAR(kept[i].pose.headingRad, expected.pose.headingRad, tolerance);
    }
    EXPECT_EQ(finder.dropped(), 3u);
    // Those whose start is no longer kept are left out, the others are the whole trace's.
    const auto latest = tracetool::describeStretches(finder.stretches(), int(finder.dropped()) + 1,
                                                     records.back().timeUs, kept);
    ASSERT_FALSE(latest.empty());
    EXPECT_EQ(latest.back().number, 6);
    for (const tracetool::CommandStretch& stretch : latest) {
        const tracetool::CommandStretch& expected = stretches[size_t(stretch.number - 1)];
        EXPECT_GE(stretch.startUs, kept.front().timeUs);
        EXPECT_EQ(stretch.startUs, expected.startUs);
        EXPECT_EQ(stretch.endUs, expected.endUs);
        EXPECT_EQ(stretch.motion, expected.motion);
    }
}

// After a restart the simulated board appends a run whose times start at 0 again.
TEST(DeadReckoningTest, RunsOneAfterAnotherGoOnFromWhereTheOneBeforeEnded) {
    tracetool::RunJoiner runs;
    std::vector<int64_t> joined;
    for (int64_t t : {0, 5, 5, 10, 0, 3, 3, 8, 1, 2}) joined.push_back(runs.join(t));
    EXPECT_EQ(joined, (std::vector<int64_t>{0, 5, 5, 10, 10, 13, 13, 18, 18, 19}));
}

}  // namespace
