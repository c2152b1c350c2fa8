#include "shutdown_sequences.h"

#include <cstdio>

#include "command_intake.h"
#include "platform.h"
#include "safe_stop.h"
#include "shell_commands.h"

namespace {
constexpr int32_t headlightFullOnUs = 20000;  // the whole period
}

void warningBlink(const BoardChannels& channels, int count) {
    for (int blink = 0; blink < count; ++blink) {
        mraa_pwm_pulsewidth_us(channels.headlight, headlightFullOnUs);
        waitOrStop(channels, blinkHalfPeriodUs);
        mraa_pwm_pulsewidth_us(channels.headlight, 0);
        waitOrStop(channels, blinkHalfPeriodUs);
    }
}

void shutDownOnCommand(const BoardChannels& channels) {
    removeTakenCommandFile();
    // The command file is gone, but the blinking is a command under way all the same.
    recordControllerActivity(ControllerActivity::shutdown);
    mraa_gpio_write(channels.busyIndicator, 1);
    warningBlink(channels, commandShutdownBlinks);
    mraa_gpio_write(channels.busyIndicator, 0);
    printf("Shutting down IOT2020!\n");
    haltBoard();
    recordControllerActivity(ControllerActivity::command);
    // A stop that came while the halt command ran is not put off by the rest of the line.
    stopIfSignalled(channels);
}

void shutDownOnLowBattery(const BoardChannels& channels) {
    // A stop asked for now would put the halt off: the wheels are at 0 already.
    recordControllerActivity(ControllerActivity::lowBattery);
    warningBlink(channels, lowBatteryShutdownBlinks);
    mraa_gpio_write(channels.busyIndicator, 0);
    printf("Battery low! Shutting down...\n");
    haltBoard();
    waitOrStop(channels, lowBatteryHaltWaitUs);
    recordControllerActivity(ControllerActivity::idle);
}
