/*
 * Runs an arc for several durations on the simulated board and checks, from the recorded calls,
 * that it drives whole cycles only and then stops both wheels.
 */
#include "manoeuvres.h"

#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace {

class ArcManoeuvreTest : public SimBoardTest {};

TEST_F(ArcManoeuvreTest, RunsOnlyWholeCyclesOfTheDuration) {
    struct CycleCase {
        int32_t durationUs;
        int expectedCycles;
    };
    // A cycle takes 240000us, so 239999us holds none, and 49500000us holds 206 with 60000us left
    // undriven.
    const CycleCase cases[] = {
        {500000, 2}, {1000000, 4}, {49500000, 206}, {240000, 1}, {239999, 0}, {0, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.durationUs);
        // gtest sets the fixture up once per test, not per case.
        SetUp();
        BoardActivity activity = runActivity([&] {
            arcManoeuvre(channels, "Back right for %ldus\n", Wheel::left, 1000, Wheel::right, 2000,
                         testCase.durationUs);
        });
        int stops = 0;
        int runs = 0;
        for (const auto& call : activity.timedCalls) {
            if (call.find("pulsewidth_us 5 0") != std::string::npos) ++stops;
            if (call.find("pulsewidth_us 5 2000") != std::string::npos) ++runs;
        }
        EXPECT_EQ(runs, testCase.expectedCycles);
        EXPECT_EQ(stops, testCase.expectedCycles + 1);  // and the final stop
        // The stop comes when the last whole cycle ends: 49440000us for 206 cycles, not
        // 49500000us.
        std::string endUs = std::to_string(int64_t{testCase.expectedCycles} * arcCycleUs);
        // Holds with no cycles too: output 6 is then started and stopped at 0.
        EXPECT_EQ(activity.timedCalls.front(), "0 mraa_pwm_pulsewidth_us 6 1000");
        ASSERT_GE(activity.timedCalls.size(), 2u);
        EXPECT_EQ(activity.timedCalls[activity.timedCalls.size() - 2],
                  endUs + " mraa_pwm_pulsewidth_us 6 0");
        EXPECT_EQ(activity.timedCalls.back(), endUs + " mraa_pwm_pulsewidth_us 5 0");
        EXPECT_EQ(activity.output,
                  "Back right for " + std::to_string(testCase.durationUs) + "us\n");
    }
}

}  // namespace
