/*
 * Checks which simulated mraa calls openBoardChannels makes while opening four PWM outputs, a GPIO
 * and an analogue input, and what it does when some do not open. The simulation is configured
 * first, since its settings decide which pins fail, and the calls are then compared as text with
 * one full start-up list. A failed PWM or analogue channel gives a message on stderr and start-up
 * goes on, while a failed GPIO on pin 13 ends the process.
 */
#include "board_channels.h"

#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace {

// Each PWM pin is disabled while its 20 ms period is set and enabled afterwards. Order matters
// here, because the tests compare by position.
const std::vector<std::string> fullStartUp = {
    "mraa_pwm_init 6",   "mraa_pwm_enable 6 0",  "mraa_pwm_period_ms 6 20",  "mraa_pwm_enable 6 1",
    "mraa_pwm_init 5",   "mraa_pwm_enable 5 0",  "mraa_pwm_period_ms 5 20",  "mraa_pwm_enable 5 1",
    "mraa_pwm_init 3",   "mraa_pwm_enable 3 0",  "mraa_pwm_period_ms 3 20",  "mraa_pwm_enable 3 1",
    "mraa_pwm_init 10",  "mraa_pwm_enable 10 0", "mraa_pwm_period_ms 10 20", "mraa_pwm_enable 10 1",
    "mraa_gpio_init 13", "mraa_gpio_dir 13 0",   "mraa_aio_init 2",
};

TEST(BoardChannelsTest, OpensEveryChannelInOrderAndSetsNoOutput) {
    simConfigure(virtualBoard());
    testing::internal::CaptureStderr();
    BoardChannels channels = openBoardChannels();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // No pulse width and no busy level may be among the start-up calls.
    EXPECT_EQ(traceCalls(), fullStartUp);
    EXPECT_NE(channels.leftWheel, nullptr);
    EXPECT_NE(channels.batterySense, nullptr);
}

struct UnopenedChannelCase {
    int pin;
    std::vector<std::string> expectedCalls;  // the calls that differ from a full start-up
    const char* expectedMessage;
};

TEST(BoardChannelsTest, CarriesOnWithAChannelThatDoesNotOpenAndSaysSo) {
    const UnopenedChannelCase cases[] = {
        {6,
         {"mraa_pwm_init 6 failed", "mraa_pwm_enable - 0", "mraa_pwm_period_ms - 20",
          "mraa_pwm_enable - 1"},
         "The PWM output on pin 6 could not be opened; carrying on without it\n"},
        {10,
         {"mraa_pwm_init 10 failed", "mraa_pwm_enable - 0", "mraa_pwm_period_ms - 20",
          "mraa_pwm_enable - 1"},
         "The PWM output on pin 10 could not be opened; carrying on without it\n"},
        {2,
         {"mraa_aio_init 2 failed"},
         "The analogue input on pin 2 could not be opened; carrying on without it\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE("pin " + std::to_string(testCase.pin));
        SimSettings settings = virtualBoard();
        settings.failPins = {testCase.pin};
        simConfigure(settings);
        testing::internal::CaptureStderr();
        openBoardChannels();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), testCase.expectedMessage);
        std::vector<std::string> calls = traceCalls();
        // A failed PWM pin still gives its four calls, with "-" for the pin, so the trace keeps
        // its 19 entries and index i means the same step in both lists. The assertion stops the
        // test before the loop could index past a shorter list.
        ASSERT_EQ(calls.size(), fullStartUp.size());
        std::vector<std::string> differing;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i] != fullStartUp[i]) differing.push_back(calls[i]);
        }
        EXPECT_EQ(differing, testCase.expectedCalls);
    }
}

TEST(BoardChannelsDeathTest, EndsWithStatusOneWhenTheBusyIndicatorDoesNotOpen) {
    SimSettings settings = virtualBoard();
    // Pin 6 comes before pin 13 in the start-up order, yet its failure must stay unreported, so a
    // message cannot be written as soon as a pin fails.
    settings.failPins = {13, 6};
    simConfigure(settings);
    // The other channels' notices are not given: the controller does not carry on.
    EXPECT_EXIT(openBoardChannels(), testing::ExitedWithCode(1),
                "^Are you sure that pin 13 you requested is valid on your platform\\?$");
}

}  // namespace
