// k47c1-safe: puts the vehicle in its safe state from outside the controller, whatever
// way the controller ended. When a process dies, the board's PWM outputs keep producing
// their last pulse width and its digital outputs keep their level; nothing in libmraa
// undoes them. So the wheels and the camera servo get pulse width 0 and are switched off,
// and the busy indicator goes low. The headlight is left as it is, as the controller's own
// stop leaves it.
//
// One line on standard output says what was done. A channel that could not be set is named
// on standard error and makes the status 1, after every other channel has been set.
#include <mraa/gpio.h>
#include <mraa/pwm.h>
#include <signal.h>

#include <cstdio>
#include <initializer_list>

#include "program_info.h"

namespace {

constexpr const char* programName = "k47c1-safe";

constexpr const char usageText[] =
    "usage: k47c1-safe    (k47c1-safe-sim: the same on the simulated board)\n"
    "Puts the board's outputs in their safe state, whatever way the controller ended: both\n"
    "wheels and the camera servo pulse width 0 and off, the busy indicator low; the\n"
    "headlight is left as it is. One line says what was done; status 1 when a channel could\n"
    "not be set. It takes no arguments.\n"
    "  --help     show this help, touching no output\n"
    "  --version  show the version, touching no output\n";

enum class Kind { pwm, digital };

struct SafeChannel {
    const char* name;
    int pin;  // libmraa's pin number, the same as the controller's
    Kind kind;
};

// Wheels first: they are what moves the vehicle.
constexpr SafeChannel safeChannels[] = {
    {"left wheel", 6, Kind::pwm},
    {"right wheel", 5, Kind::pwm},
    {"camera servo", 3, Kind::pwm},
    {"busy indicator", 13, Kind::digital},
};

// The handles are never closed: closing would unexport what this run exported and hand the
// pins back to whatever the next user of the board chooses. What is set here stays set.

// Returns what went wrong, or nullptr when the output has pulse width 0 and is off.
const char* stopPwmOutput(int pin) {
    mraa_pwm_context pwm = mraa_pwm_init(pin);
    if (pwm == nullptr) {
        return "could not be opened";
    }
    // Width 0 before switching off, so that an output that is enabled again later, by the
    // controller's start-up or anyone else, does not resume the old pulse width.
    bool widthSet = mraa_pwm_pulsewidth_us(pwm, 0) == MRAA_SUCCESS;
    // Off as libmraa's own close leaves an output: no pulses whatever the driver does with
    // a width of 0.
    bool switchedOff = mraa_pwm_enable(pwm, 0) == MRAA_SUCCESS;
    if (!widthSet) {
        return "did not take pulse width 0";
    }
    return switchedOff ? nullptr : "could not be switched off";
}

// Returns what went wrong, or nullptr when the output is driven low.
const char* lowerDigitalOutput(int pin) {
    mraa_gpio_context gpio = mraa_gpio_init(pin);
    if (gpio == nullptr) {
        return "could not be opened";
    }
    // MRAA_GPIO_OUT, not MRAA_GPIO_OUT_LOW: on this board only a plain output direction also
    // enables the pin's output driver.
    bool isOutput = mraa_gpio_dir(gpio, MRAA_GPIO_OUT) == MRAA_SUCCESS;
    bool isLow = mraa_gpio_write(gpio, 0) == MRAA_SUCCESS;
    if (!isOutput) {
        return "could not be made an output";
    }
    return isLow ? nullptr : "could not be written low";
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before any channel is opened.
    int answered = programinfo::answerArguments(argc, argv, usageText);
    if (answered >= 0) return answered;
    // A stop request does not cut this short: it is itself the stop.
    for (int stopRequest : {SIGTERM, SIGINT, SIGHUP}) {
        signal(stopRequest, SIG_IGN);
    }

    bool allSet = true;
    printf("Safe state:");
    const char* separator = " ";
    for (const SafeChannel& channel : safeChannels) {
        bool isPwm = channel.kind == Kind::pwm;
        const char* failure = isPwm ? stopPwmOutput(channel.pin) : lowerDigitalOutput(channel.pin);
        if (failure != nullptr) {
            fprintf(stderr, "%s: the %s (pin %d) %s\n", programName, channel.name, channel.pin,
                    failure);
            allSet = false;
        }
        const char* outcome = failure != nullptr ? "NOT SET" : isPwm ? "0 and off" : "low";
        printf("%s%s (pin %d) %s", separator, channel.name, channel.pin, outcome);
        separator = ", ";
    }
    printf("; headlight left as it was\n");
    return allSet ? 0 : 1;
}
