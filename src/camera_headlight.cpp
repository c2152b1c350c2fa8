/*
 * Turns a camera position or headlight level into a pulse width by searching a small table; a
 * value without a row leaves the output untouched. A camera move blocks its caller for the hold
 * and then ends the pulses, whereas a headlight level is written once and stays in force after the
 * call returns.
 */
#include "camera_headlight.h"

#include <cstdio>

#include "safe_stop.h"

namespace {

struct CameraRow {
    long position;
    int32_t pulseWidthUs;
};

constexpr CameraRow cameraTable[] = {
    {6, 900},
    {5, 1400},
    {4, 1700},
};

struct HeadlightRow {
    char level;
    const char* message;
    int32_t pulseWidthUs;  // duty cycle against the 20000 us period
};

// Each level adds a quarter of the period: '1' is 5000 of 20000 us, or 25 %, and '4' fills the
// whole period.
constexpr HeadlightRow headlightTable[] = {
    {'0', "Set headlight to 0", 0},     {'1', "Set headlight to 1", 5000},
    {'2', "Set headlight to 2", 10000}, {'3', "Set headlight to 3", 15000},
    {'4', "Set headlight to 4", 20000},
};

}  // namespace

void moveCamera(const BoardChannels& channels, long cameraPosition) {
    for (const CameraRow& row : cameraTable) {
        if (row.position != cameraPosition) continue;
        printf("Camera to position %ld\n", cameraPosition);
        mraa_pwm_pulsewidth_us(channels.cameraServo, row.pulseWidthUs);
        waitOrStop(channels, cameraHoldUs);
        // Released, not held: a held servo draws current and hums.
        mraa_pwm_pulsewidth_us(channels.cameraServo, 0);
        return;
    }
}

void setHeadlight(const BoardChannels& channels, char level) {
    for (const HeadlightRow& row : headlightTable) {
        if (row.level != level) continue;
        printf("%s\n", row.message);
        mraa_pwm_pulsewidth_us(channels.headlight, row.pulseWidthUs);
        return;
    }
}
