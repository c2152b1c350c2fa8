/*
 * Drives the two wheels for one motion code and stops them again before returning. The code
 * selects a table row, whose kind decides between a steady run, where both wheels turn for the
 * full duration, and an arc, where one wheel keeps turning while the other is stopped and
 * restarted in cycles. Every delay goes through waitOrStop, so a call blocks until the manoeuvre
 * is over.
 */
#include "manoeuvres.h"

#include <cstdio>

#include "safe_stop.h"

namespace {

// The wheels are mounted mirror-wise: 2000 us is forward on the left, backward on the right.
constexpr int32_t leftForwardUs = 2000;
constexpr int32_t leftBackwardUs = 1000;
constexpr int32_t rightForwardUs = 1000;
constexpr int32_t rightBackwardUs = 2000;

enum class Kind { steady, arc };

struct MotionRow {
    char code;
    const char* message;  // printf format taking the duration as a long
    Kind kind;
    Wheel pulsedWheel;  // arcs only
    int32_t leftWidthUs;
    int32_t rightWidthUs;
};

// The two widths give each wheel's direction: equal directions drive straight or in an arc,
// opposite ones turn on the spot. Code '6' has 1000 us on both sides, which is backward on the
// left and forward on the right.
constexpr MotionRow motionTable[] = {
    {'0', "Driving forward for %ldus\n", Kind::steady, Wheel::left, leftForwardUs, rightForwardUs},
    {'3', "Driving backward for %ldus\n", Kind::steady, Wheel::left, leftBackwardUs,
     rightBackwardUs},
    {'6', "Turning left for %ldus\n", Kind::steady, Wheel::left, leftBackwardUs, rightForwardUs},
    {'7', "Turning right for %ldus\n", Kind::steady, Wheel::left, leftForwardUs, rightBackwardUs},
    {'1', "Front left for %ldus\n", Kind::arc, Wheel::left, leftForwardUs, rightForwardUs},
    {'2', "Front right for %ldus\n", Kind::arc, Wheel::right, leftForwardUs, rightForwardUs},
    {'4', "Back left for %ldus\n", Kind::arc, Wheel::left, leftBackwardUs, rightBackwardUs},
    {'5', "Back right for %ldus\n", Kind::arc, Wheel::right, leftBackwardUs, rightBackwardUs},
};

mraa_pwm_context wheelOutput(const BoardChannels& channels, Wheel wheel) {
    return wheel == Wheel::left ? channels.leftWheel : channels.rightWheel;
}

int32_t widthFor(const MotionRow& row, Wheel wheel) {
    return wheel == Wheel::left ? row.leftWidthUs : row.rightWidthUs;
}

void stopWheels(const BoardChannels& channels) {
    mraa_pwm_pulsewidth_us(channels.leftWheel, 0);
    mraa_pwm_pulsewidth_us(channels.rightWheel, 0);
}

}  // namespace

void steadyManoeuvre(const BoardChannels& channels, const char* message, int32_t leftWidthUs,
                     int32_t rightWidthUs, int32_t durationUs) {
    // The message is itself the format, so it must hold exactly one %ld; the widening to long
    // makes the argument match it whatever the size of long.
    printf(message, long{durationUs});
    mraa_pwm_pulsewidth_us(channels.leftWheel, leftWidthUs);
    mraa_pwm_pulsewidth_us(channels.rightWheel, rightWidthUs);
    waitOrStop(channels, durationUs);
    stopWheels(channels);
}

void arcManoeuvre(const BoardChannels& channels, const char* message, Wheel steadyWheel,
                  int32_t steadyWidthUs, Wheel pulsedWheel, int32_t pulsedWidthUs,
                  int32_t durationUs) {
    printf(message, long{durationUs});
    // Set once and left running through all the cycles below, which touch only the other wheel.
    mraa_pwm_pulsewidth_us(wheelOutput(channels, steadyWheel), steadyWidthUs);
    // Whole cycles only, truncated towards zero: a negative duration runs none.
    int64_t cycles = durationUs / arcCycleUs;
    mraa_pwm_context pulsed = wheelOutput(channels, pulsedWheel);
    for (int64_t cycle = 0; cycle < cycles; ++cycle) {
        // The pause comes first in each cycle, so the loop ends with this wheel running and relies
        // on the stop after it.
        mraa_pwm_pulsewidth_us(pulsed, 0);
        waitOrStop(channels, arcStopUs);
        mraa_pwm_pulsewidth_us(pulsed, pulsedWidthUs);
        waitOrStop(channels, arcRunUs);
    }
    stopWheels(channels);
}

void runManoeuvre(const BoardChannels& channels, char motionCode, int32_t durationUs) {
    // A code without a row, such as the NUL that stands for an absent field, prints nothing and
    // leaves the wheels as they are.
    for (const MotionRow& row : motionTable) {
        if (row.code != motionCode) continue;
        if (row.kind == Kind::steady) {
            steadyManoeuvre(channels, row.message, row.leftWidthUs, row.rightWidthUs, durationUs);
        } else {
            // The row names only the pulsed wheel, and the steady one is the other. Code '1'
            // pulses the left, so the right runs on at 1000 us, its forward width, and the path
            // bends left.
            Wheel steadyWheel = row.pulsedWheel == Wheel::left ? Wheel::right : Wheel::left;
            arcManoeuvre(channels, row.message, steadyWheel, widthFor(row, steadyWheel),
                         row.pulsedWheel, widthFor(row, row.pulsedWheel), durationUs);
        }
        return;
    }
}
