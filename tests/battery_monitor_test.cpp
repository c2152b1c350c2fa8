/*
 * Runs checkBattery on a simulated board, opened afresh for each reading, and compares the log
 * line, the Battery.txt left behind and whether a halt was announced.
 */
#include "battery_monitor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sim_fixture.h"
#include "test_support.h"

namespace {

class BatteryMonitorTest : public SimBoardTest {};

TEST_F(BatteryMonitorTest, LogsAndPublishesEveryReadingAndHaltsAtOrBelowTheThreshold) {
    struct ReadingCase {
        int reading;
        const char* expectedLog;
        const char* expectedFile;
        bool halts;
    };
    // 435 halts and 436 does not, which pins the threshold as inclusive. In the file a reading is
    // padded to four characters after two spaces; 1234567 takes its full seven.
    const ReadingCase cases[] = {
        {500, "batteryStatus=500.00000\n", "Battery =   500/   435\n\n", false},
        {436, "batteryStatus=436.00000\n", "Battery =   436/   435\n\n", false},
        {435, "batteryStatus=435.00000\n", "Battery =   435/   435\n\n", true},
        {1234, "batteryStatus=1234.00000\n", "Battery =  1234/   435\n\n", false},
        {1234567, "batteryStatus=1234567.00000\n", "Battery =  1234567/   435\n\n", false},
        {-1, "batteryStatus=-1.00000\n", "Battery =    -1/   435\n\n", true},
        {0, "batteryStatus=0.00000\n", "Battery =     0/   435\n\n", true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.reading);
        SimSettings settings = virtualBoard();
        settings.batteryReading = testCase.reading;
        openBoard(settings);
        // Each check rewrites the file whole: nothing of a longer, older content stays.
        std::ofstream("Battery.txt") << "Battery = 99999999/   435\n\nolder lines\n";
        BoardActivity activity = runActivity([&] { checkBattery(channels, commandsLine); });
        EXPECT_EQ(readFile("Battery.txt"), testCase.expectedFile);
        // The first line with its newline. Output without a newline gives npos + 1 = 0, so an
        // empty string, which fails the comparison.
        std::string log = activity.output.substr(0, activity.output.find('\n') + 1);
        EXPECT_EQ(log, testCase.expectedLog);
        bool halted = activity.output.find("Battery low! Shutting down...\n") != std::string::npos;
        EXPECT_EQ(halted, testCase.halts);
        // The reading must be the first board call, ahead of the blinks of a halt.
        EXPECT_EQ(activity.timedCalls.front(),
                  "0 mraa_aio_read 2 " + std::to_string(testCase.reading));
    }
}

}  // namespace
