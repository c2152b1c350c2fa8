/*
 * Runs the controller's shutdown paths on the simulated board and checks its board calls, their
 * order and times, and the printed text. runActivity counts times from the start of the work, so
 * the expected entries begin at 0. The fixture's board never acts on a halt: init 0 is only
 * recorded and the controller's code goes on, which is what lets the tests see what follows it.
 */
#include "shutdown_sequences.h"

#include <gtest/gtest.h>

#include <fstream>

#include "battery_monitor.h"
#include "command_decoding.h"
#include "sim_fixture.h"

namespace {

class ShutdownSequenceTest : public SimBoardTest {};

TEST_F(ShutdownSequenceTest, OnCommandBlinksHaltsAndThenCarriesOutTheRestOfTheLine) {
    // By offset, 0 at 6 is forward, 02 at 7 lasts 2 * 500000 = 1000000us, 05 at 11 is the camera
    // and 3 at 13 the headlight. The temporary stream closes at the end of this statement, so the
    // file is complete before takeCommand runs.
    std::ofstream("Commands.txt") << "xxxxxx002xx053ShutDown\n";
    BoardActivity activity = runActivity([&] { takeCommand(channels, commandsLine); });

    std::vector<std::string> expected = {"0 mraa_gpio_write 13 1"};
    appendBlinks(expected, 0, 10);
    expected.insert(
        expected.end(),
        {"10000000 mraa_gpio_write 13 0", "10000000 init 0", "10000000 mraa_gpio_write 13 1",
         "10500000 mraa_pwm_pulsewidth_us 3 1400", "12000000 mraa_pwm_pulsewidth_us 3 0",
         "12000000 mraa_pwm_pulsewidth_us 6 2000", "12000000 mraa_pwm_pulsewidth_us 5 1000",
         "13000000 mraa_pwm_pulsewidth_us 6 0", "13000000 mraa_pwm_pulsewidth_us 5 0",
         "13000000 mraa_pwm_pulsewidth_us 10 15000", "13000000 mraa_gpio_write 13 0"});
    EXPECT_EQ(activity.timedCalls, expected);
    EXPECT_EQ(activity.output,
              "commandsLine='xxxxxx002xx053ShutDown\n'\nShutting down IOT2020!\nCamera to position "
              "5\nDriving forward for 1000000us\n"
              "Set headlight to 3\n");
    EXPECT_NE(access("Commands.txt", F_OK), 0);
}

TEST_F(ShutdownSequenceTest, FindsTheExactKeywordAnywhereInTheLine) {
    const std::pair<const char*, bool> cases[] = {
        {"ShutDownxxxxxx\n", true},         {"xxShutDownxxxx\n", true},
        {"xxxxxxxxxxxxxxShutDown\n", true}, {"xxxxxxxxxxxxxxxxxxxxShutDown", true},
        {"xxshutdownxxxx\n", false},        {"xxSHUTDOWNxxxx\n", false},
        {"xxShut Downxxxx\n", false},       {"ShutDow", false},
    };
    for (const auto& [line, halts] : cases) {
        SCOPED_TRACE(line);
        SetUp();
        readLine(line);
        // The lines hold no digits, so no camera, motion or headlight field adds output or calls.
        // Calling executeCommandLine directly also leaves out the echo of the line and the final
        // lowering of pin 13 that takeCommand shows above.
        BoardActivity activity = runActivity([&] { executeCommandLine(channels, commandsLine); });
        int halts_seen = 0;
        for (const auto& call : activity.timedCalls) {
            if (call == "10000000 init 0") ++halts_seen;
        }
        EXPECT_EQ(halts_seen, halts ? 1 : 0);
        EXPECT_EQ(activity.output, halts ? "Shutting down IOT2020!\n" : "");
        // Busy again for the line itself, after the sequence or straight away.
        EXPECT_EQ(activity.timedCalls.back(),
                  std::string(halts ? "10000000" : "0") + " mraa_gpio_write 13 1");
    }
}

TEST_F(ShutdownSequenceTest, OnLowBatteryBlinksFiftyTimesThenWaitsForTheHalt) {
    SimSettings settings = virtualBoard();
    settings.batteryReading = 435;
    openBoard(settings);
    // A level set earlier does not survive the blink.
    mraa_pwm_pulsewidth_us(channels.headlight, 10000);
    BoardActivity activity = runActivity([&] { checkBattery(channels, commandsLine); });

    std::vector<std::string> expected = {"0 mraa_aio_read 2 435"};
    appendBlinks(expected, 0, 50);
    expected.insert(expected.end(), {"50000000 mraa_gpio_write 13 0", "50000000 init 0"});
    EXPECT_EQ(activity.timedCalls, expected);
    EXPECT_EQ(activity.output, "batteryStatus=435.00000\nBattery low! Shutting down...\n");
    // The last recorded call comes after 50 blinks of 1 s; the clock's further advance is waiting
    // that makes no board call.
    EXPECT_EQ(simNowUs(), 150000000);
}

}  // namespace
