/*
 * Folds the calls made on one PWM output into a small state and answers questions about the pin by
 * arithmetic on it, without stepping through periods. applyPwmCall changes the state; pwmLevelAt
 * and nextPwmEdgeAfter only read it, finding the current period and then its pulse width. Only the
 * latest settings and one held width are kept, so earlier moments cannot be asked about once a
 * later call is applied.
 */
#include "pwm_waveform.h"

#include <algorithm>

namespace tracetool {
namespace {

// Needs running() to hold first: the period is then above 0, and timeUs is not before the phase,
// where the division would round the wrong way. With phase 5000 and period 20000, time 47000 gives
// 45000.
int64_t periodStartAt(const PwmWaveform& waveform, int64_t timeUs) {
    return waveform.phaseUs + (timeUs - waveform.phaseUs) / waveform.periodUs * waveform.periodUs;
}

// The width of the pulse at the start of the period that starts at periodStartUs.
int64_t pulseWidthInPeriod(const PwmWaveform& waveform, int64_t periodStartUs) {
    int64_t widthUs =
        periodStartUs == waveform.heldPeriodUs ? waveform.heldWidthUs : waveform.widthUs;
    // A width above the period means high throughout; a negative one means no pulse.
    return std::min<int64_t>(std::max<int64_t>(widthUs, 0), waveform.periodUs);
}

bool running(const PwmWaveform& waveform, int64_t timeUs) {
    return waveform.enabled && waveform.periodUs > 0 && timeUs >= waveform.phaseUs;
}

void restartPeriods(PwmWaveform& waveform, int64_t timeUs) {
    waveform.phaseUs = timeUs;
    // A held start counted from the old phase no longer applies.
    waveform.heldPeriodUs = -1;
}

}  // namespace

bool applyPwmCall(PwmWaveform& waveform, const boardtrace::Record& record) {
    if (record.event != boardtrace::Event::call || !record.hasValue) return false;
    const int64_t timeUs = record.timeUs;
    if (record.function == "mraa_pwm_enable") {
        waveform.setUp = true;
        bool enable = record.value != 0;
        // Enabling an output that is already enabled keeps its phase.
        if (enable && !waveform.enabled) restartPeriods(waveform, timeUs);
        waveform.enabled = enable;
    } else if (record.function == "mraa_pwm_period_ms" || record.function == "mraa_pwm_period_us") {
        waveform.setUp = true;
        waveform.periodUs =
            record.function == "mraa_pwm_period_ms" ? record.value * 1000 : record.value;
        restartPeriods(waveform, timeUs);
    } else if (record.function == "mraa_pwm_pulsewidth_us") {
        // An explicit disable also sets setUp, so a width set after it does not start the output.
        if (!waveform.setUp) {
            waveform.setUp = true;
            waveform.enabled = true;
            restartPeriods(waveform, timeUs);
        }
        if (running(waveform, timeUs)) {
            int64_t periodStartUs = periodStartAt(waveform, timeUs);
            if (periodStartUs == timeUs) {
                waveform.heldPeriodUs = -1;
            } else {
                // A second change within one period keeps the width held first: from 1500, setting
                // 1800 and then 2000 mid-period still holds 1500, and the next period gets 2000.
                waveform.heldWidthUs = periodStartUs == waveform.heldPeriodUs ? waveform.heldWidthUs
                                                                              : waveform.widthUs;
                waveform.heldPeriodUs = periodStartUs;
            }
        }
        waveform.widthUs = record.value;
    } else {
        return false;
    }
    return true;
}

bool pwmLevelAt(const PwmWaveform& waveform, int64_t timeUs) {
    if (!running(waveform, timeUs)) return false;
    int64_t periodStartUs = periodStartAt(waveform, timeUs);
    return timeUs - periodStartUs < pulseWidthInPeriod(waveform, periodStartUs);
}

int64_t nextPwmEdgeAfter(const PwmWaveform& waveform, int64_t timeUs) {
    if (!running(waveform, timeUs)) return -1;
    // Every period after the current one has the same pulse, so the level either changes
    // within the current period, at the next one's start or within it, or never.
    const bool level = pwmLevelAt(waveform, timeUs);
    const int64_t periodStartUs = periodStartAt(waveform, timeUs);
    const int64_t nextStartUs = periodStartUs + waveform.periodUs;
    const int64_t candidates[] = {
        periodStartUs + pulseWidthInPeriod(waveform, periodStartUs),
        nextStartUs,
        nextStartUs + pulseWidthInPeriod(waveform, nextStartUs),
    };
    // In time order, so the first match is the earliest edge. Comparing levels skips boundaries
    // without a change, as when the pulse fills the period.
    for (int64_t candidateUs : candidates) {
        if (candidateUs > timeUs && pwmLevelAt(waveform, candidateUs) != level) {
            return candidateUs;
        }
    }
    return -1;
}

}  // namespace tracetool
