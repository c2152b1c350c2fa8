/*
 * Opens the board's channels one after another and returns their handles by value in one struct,
 * which callers pass to everything that drives the board. The four PWM outputs share one set-up
 * routine. Only a missing busy indicator ends the process; the other handles are checked
 * afterwards, so one that failed is reported and stays null in the struct.
 */
#include "board_channels.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int leftWheelPin = 6;
constexpr int rightWheelPin = 5;
constexpr int cameraServoPin = 3;
constexpr int headlightPin = 10;
constexpr int busyIndicatorPin = 13;
constexpr int batterySensePin = 2;

// Outputs start disabled while the period is set, then run with no pulse width set.
mraa_pwm_context openPwmOutput(int pin) {
    mraa_pwm_context pwm = mraa_pwm_init(pin);
    mraa_pwm_enable(pwm, 0);
    mraa_pwm_period_ms(pwm, pwmPeriodMs);
    mraa_pwm_enable(pwm, 1);
    return pwm;
}

// Takes an untyped pointer because PWM and analogue contexts are different handle types, and only
// the null test matters here.
void reportUnopenedChannel(const void* handle, const char* kind, int pin) {
    if (handle == nullptr) {
        fprintf(stderr, "The %s on pin %d could not be opened; carrying on without it\n", kind,
                pin);
    }
}

}  // namespace

BoardChannels openBoardChannels() {
    BoardChannels channels{};
    channels.leftWheel = openPwmOutput(leftWheelPin);
    channels.rightWheel = openPwmOutput(rightWheelPin);
    channels.cameraServo = openPwmOutput(cameraServoPin);
    channels.headlight = openPwmOutput(headlightPin);

    channels.busyIndicator = mraa_gpio_init(busyIndicatorPin);
    if (channels.busyIndicator == nullptr) {
        fprintf(stderr, "Are you sure that pin %d you requested is valid on your platform?",
                busyIndicatorPin);
        // Exits ahead of the reports below, so on this path a PWM output that failed to open goes
        // unmentioned.
        exit(1);
    }
    mraa_gpio_dir(channels.busyIndicator, MRAA_GPIO_OUT);

    channels.batterySense = mraa_aio_init(batterySensePin);

    // Reported only once the controller is sure to carry on.
    reportUnopenedChannel(channels.leftWheel, "PWM output", leftWheelPin);
    reportUnopenedChannel(channels.rightWheel, "PWM output", rightWheelPin);
    reportUnopenedChannel(channels.cameraServo, "PWM output", cameraServoPin);
    reportUnopenedChannel(channels.headlight, "PWM output", headlightPin);
    reportUnopenedChannel(channels.batterySense, "analogue input", batterySensePin);
    return channels;
}
