// The polling loop's timing of battery checks, on a virtual clock stepped by the test, in
// both ways of idling between passes.
#include <gtest/gtest.h>

#include <fstream>

#include "K47C1.h"
#include "idle_wait.h"
#include "platform.h"
#include "sim_fixture.h"

namespace {

class MainLoopTest : public SimBoardTest {
  protected:
    void SetUp() override { startUp(virtualBoard()); }

    void startUp(const SimSettings& settings) {
        openBoard(settings);
        lastBatteryCheck = readMonotonicSeconds();
    }

    // Runs passes until virtual time untilUs, each followed by the idling of idleMode: in the
    // spin the clock steps by 1 ms of passes; returns the virtual times of the battery
    // readings.
    std::vector<int64_t> pollUntil(int64_t untilUs) {
        std::vector<int64_t> readings;
        size_t seen = simTrace().size();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        while (simNowUs() < untilUs) {
            runLoopPass(channels, commandsLine, lastBatteryCheck);
            for (; seen < simTrace().size(); ++seen) {
                if (simTrace()[seen].call.rfind("mraa_aio_read", 0) == 0) {
                    readings.push_back(simTrace()[seen].timeUs);
                }
            }
            if (idleMode == IdleMode::spin) {
                simAdvanceClock(1000);
            } else {
                idleUntilNextPass(idleMode, lastBatteryCheck);
            }
        }
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return readings;
    }

    int64_t lastBatteryCheck = 0;
    IdleMode idleMode = IdleMode::spin;
};

// The sleep of the wait ends when the check comes due, exactly where the spin checks.
class IdleLoopTest : public MainLoopTest, public testing::WithParamInterface<IdleMode> {
  protected:
    void SetUp() override {
        MainLoopTest::SetUp();
        idleMode = startIdling(GetParam());
        ASSERT_EQ(idleMode, GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(BothIdleModes, IdleLoopTest,
                         testing::Values(IdleMode::spin, IdleMode::wait),
                         [](const testing::TestParamInfo<IdleMode>& mode) {
                             return std::string(mode.param == IdleMode::spin ? "spin" : "wait");
                         });

TEST_P(IdleLoopTest, ChecksTheBatteryOnlyAfterMoreThanThirtyWholeSeconds) {
    EXPECT_EQ(pollUntil(30999000), std::vector<int64_t>{});
    EXPECT_EQ(pollUntil(100000000), (std::vector<int64_t>{31000000, 62000000, 93000000}));
}

TEST_P(IdleLoopTest, TimesTheNextCheckFromTheEndOfALowBatterySequence) {
    SimSettings settings = virtualBoard();
    settings.batteryReading = 400;
    startUp(settings);
    // 31 s, then 50 s of blinking and 100 s of waiting for the halt: done at 181 s.
    EXPECT_EQ(pollUntil(213000000), (std::vector<int64_t>{31000000, 212000000}));
}

TEST_F(MainLoopTest, ChecksInTheSamePassAfterACommandLongerThanThirtySeconds) {
    std::ofstream("Commands.txt") << "xxxxxx099xxxxx\n";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    runLoopPass(channels, commandsLine, lastBatteryCheck);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "commandsLine='xxxxxx099xxxxx\n'\nDriving forward for 49500000us\n"
              "batteryStatus=700.00000\n");
    ASSERT_GE(simTrace().size(), 2u);
    const auto& last = simTrace().back();
    EXPECT_EQ(last.call, "mraa_aio_read 2 700");
    EXPECT_EQ(last.timeUs, 50000000);
    EXPECT_EQ(simTrace()[simTrace().size() - 2].call, "mraa_gpio_write 13 0");
    EXPECT_EQ(lastBatteryCheck, 50);
}

}  // namespace
