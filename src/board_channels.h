// The six board channels and the order in which they are opened.
#pragma once

#include <mraa/aio.h>
#include <mraa/gpio.h>
#include <mraa/pwm.h>

struct BoardChannels {
    mraa_pwm_context leftWheel;       // pin 6, drive wheel: 2000 us forward, 1000 us back
    mraa_pwm_context rightWheel;      // pin 5, drive wheel, mirrored: 1000 us forward
    mraa_pwm_context cameraServo;     // pin 3, camera servo: 900 to 1700 us, 0 releases it
    mraa_pwm_context headlight;       // pin 10, duty cycle against the 20000 us period
    mraa_gpio_context busyIndicator;  // pin 13, high while a command is executed
    mraa_aio_context batterySense;    // pin 2, raw reading in the library's default resolution
};

constexpr int pwmPeriodMs = 20;

// Opens and configures all six channels. Ends the process with status 1 when the
// busy indicator cannot be opened; any other channel that fails to open is reported
// once on standard error and its empty handle is used as it is.
BoardChannels openBoardChannels();
