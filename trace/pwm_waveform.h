// The pulse train that a PWM output puts on its pin, rebuilt from the calls made on it.
//
// Periods run back to back from the moment the output was last enabled or had its period
// set; every period starts with a pulse of the width in force while the output is enabled
// with a width above 0. A new width takes effect at the next period start, so a pulse under
// way keeps its width, as with the buffered compare registers of a PWM controller; a
// width set exactly at a period start applies to that period. Disabling drops the pin at
// once.
#pragma once

#include <cstdint>

#include "board_trace.h"

namespace tracetool {

// Until a period is set, the outputs run at the controller's 20 ms.
constexpr int64_t defaultPwmPeriodUs = 20000;

struct PwmWaveform {
    bool enabled = false;
    int64_t periodUs = defaultPwmPeriodUs;
    int64_t phaseUs = 0;        // a period starts here and every periodUs after it
    int64_t widthUs = 0;        // the width set last
    int64_t heldPeriodUs = -1;  // start of the period still running with heldWidthUs; -1: none
    int64_t heldWidthUs = 0;    // the width in force when widthUs was set mid-period
    // An enable or a period seen: a width before either was set on an output that was
    // running already, as in a trace that begins after its set-up. Its periods are taken to
    // start with that width.
    bool setUp = false;
};

// Applies a call on this output at timeUs (mraa_pwm_enable, mraa_pwm_period_ms,
// mraa_pwm_period_us, mraa_pwm_pulsewidth_us); returns false for any other record.
// Calls must come in time order.
bool applyPwmCall(PwmWaveform& waveform, const boardtrace::Record& record);

// The pin's level at timeUs, at or after the latest call applied.
bool pwmLevelAt(const PwmWaveform& waveform, int64_t timeUs);

// The first moment after timeUs at which the level changes, if no further call comes;
// -1 when it never does.
int64_t nextPwmEdgeAfter(const PwmWaveform& waveform, int64_t timeUs);

}  // namespace tracetool
