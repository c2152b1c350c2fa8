// The pulse train of a PWM output: where its periods start, when a new width takes effect,
// and what enabling, disabling and a full-width pulse do to the pin.
#include "pwm_waveform.h"

#include <gtest/gtest.h>

#include <utility>

#include "trace_fixture.h"

namespace {

using tracetool::PwmWaveform;

using Edge = std::pair<int64_t, bool>;  // time, level after it

// Every level change of the pin up to endUs, as a VCD writer walks them: calls applied at
// their times, the edges between them from nextPwmEdgeAfter.
std::vector<Edge> edgesOf(const std::vector<std::string>& calls, int64_t endUs) {
    std::vector<boardtrace::Record> records = parseTrace(calls);
    PwmWaveform waveform;
    std::vector<Edge> edges;
    // The pin counts as low before the first call, so an output that stays low gives an empty list
    // and the first edge listed is a rise.
    bool level = false;
    int64_t nowUs = 0;
    // Adds an edge only if the level differs from the last one seen, but moves nowUs on in either
    // case, so the next search starts from here. Two calls at time 0, an enable and then a width,
    // give a single edge: the enable alone leaves the pin low, the width raises it.
    auto record = [&](int64_t atUs) {
        bool now = tracetool::pwmLevelAt(waveform, atUs);
        if (now != level) edges.push_back({atUs, now});
        level = now;
        nowUs = atUs;
    };
    auto runUntil = [&](int64_t untilUs) {
        // A negative time means that no further edge is coming. An edge exactly at untilUs is left
        // out, because a call at that moment may still change it: with a width set at 40000, where
        // a period starts, record looks at the level only after the call.
        for (int64_t edgeUs = tracetool::nextPwmEdgeAfter(waveform, nowUs);
             edgeUs >= 0 && edgeUs < untilUs;
             edgeUs = tracetool::nextPwmEdgeAfter(waveform, nowUs)) {
            // nextPwmEdgeAfter must return real changes only; a period start where a full-width
            // pulse simply goes on is none.
            EXPECT_NE(tracetool::pwmLevelAt(waveform, edgeUs), level) << "no change at " << edgeUs;
            record(edgeUs);
        }
    };
    for (const boardtrace::Record& call : records) {
        // First the edges before the call, then the call, then the level it leaves. Applying it
        // earlier would let a new width or a disable alter edges that precede it.
        runUntil(call.timeUs);
        EXPECT_TRUE(tracetool::applyPwmCall(waveform, call)) << call.function;
        record(call.timeUs);
    }
    // One more than endUs because runUntil stops short of its limit; an edge exactly at endUs is
    // thus included.
    runUntil(endUs + 1);
    return edges;
}

struct WaveformCase {
    const char* name;
    std::vector<std::string> calls;  // on pin 6
    // The last moment looked at. It may fall inside a pulse, and the list then ends with a rise.
    int64_t endUs;
    std::vector<Edge> edges;
};

TEST(PwmWaveformTest, PulsesStartEveryPeriodFromTheEnableAndTakeNewWidthsAtTheNext) {
    // Periods last 20000 us unless a case sets another length. In the full-width case the width
    // set at 65000 waits for the period start at 80000, so the pin falls at 85000. In the last but
    // one, the period set at 3000 restarts the pulses there and repeats them every 10000, at 13000
    // and 23000; the fall at 24000 lies beyond the end at 23500.
    const WaveformCase cases[] = {
        {"a width set at the enable pulses at once, every 20 ms",
         {"1000 mraa_pwm_enable 6 1", "1000 mraa_pwm_pulsewidth_us 6 2000"},
         45000,
         {{1000, true},
          {3000, false},
          {21000, true},
          {23000, false},
          {41000, true},
          {43000, false}}},
        {"a width set mid-period waits for the next period",
         {"1000 mraa_pwm_enable 6 1", "5000 mraa_pwm_pulsewidth_us 6 1500"},
         42000,
         {{21000, true}, {22500, false}, {41000, true}}},
        {"a pulse under way keeps its width; the next one has the new width",
         {"0 mraa_pwm_enable 6 1", "0 mraa_pwm_pulsewidth_us 6 2000",
          "1000 mraa_pwm_pulsewidth_us 6 1000"},
         30000,
         {{0, true}, {2000, false}, {20000, true}, {21000, false}}},
        {"two widths set in one period: only the last one reaches the pin",
         {"0 mraa_pwm_enable 6 1", "0 mraa_pwm_pulsewidth_us 6 2000",
          "5000 mraa_pwm_pulsewidth_us 6 900", "6000 mraa_pwm_pulsewidth_us 6 1200"},
         45000,
         {{0, true}, {2000, false}, {20000, true}, {21200, false}, {40000, true}, {41200, false}}},
        {"width 0 ends the pulses after the one under way",
         {"0 mraa_pwm_enable 6 1", "0 mraa_pwm_pulsewidth_us 6 2000",
          "1000 mraa_pwm_pulsewidth_us 6 0"},
         60000,
         {{0, true}, {2000, false}}},
        {"a width set exactly at a period start applies to that period",
         {"0 mraa_pwm_enable 6 1", "0 mraa_pwm_pulsewidth_us 6 2000",
          "40000 mraa_pwm_pulsewidth_us 6 1000"},
         45000,
         {{0, true}, {2000, false}, {20000, true}, {22000, false}, {40000, true}, {41000, false}}},
        {"disabling drops the pin at once; enabling again starts the periods anew",
         {"0 mraa_pwm_enable 6 1", "0 mraa_pwm_pulsewidth_us 6 2000", "1000 mraa_pwm_enable 6 0",
          "30500 mraa_pwm_enable 6 1"},
         52000,
         {{0, true}, {1000, false}, {30500, true}, {32500, false}, {50500, true}}},
        {"enabling an enabled output does not move its periods",
         {"0 mraa_pwm_enable 6 1", "0 mraa_pwm_pulsewidth_us 6 2000", "7000 mraa_pwm_enable 6 1"},
         25000,
         {{0, true}, {2000, false}, {20000, true}, {22000, false}}},
        {"a full-width pulse holds the pin high until the width drops",
         {"0 mraa_pwm_enable 6 1", "0 mraa_pwm_pulsewidth_us 6 20000",
          "65000 mraa_pwm_pulsewidth_us 6 5000"},
         90000,
         {{0, true}, {85000, false}}},
        {"a period set restarts the periods at its length",
         {"0 mraa_pwm_enable 6 1", "0 mraa_pwm_pulsewidth_us 6 1000",
          "3000 mraa_pwm_period_ms 6 10"},
         23500,
         {{0, true},
          {1000, false},
          {3000, true},
          {4000, false},
          {13000, true},
          {14000, false},
          {23000, true}}},
        {"no pulses while never enabled",
         {"0 mraa_pwm_enable 6 0", "0 mraa_pwm_pulsewidth_us 6 2000"},
         60000,
         {}},
    };
    for (const WaveformCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole lists are compared, so a missing, extra or shifted edge fails the case.
        EXPECT_EQ(edgesOf(c.calls, c.endUs), c.edges);
    }
}

// A recorder's file once the one before it has been dropped begins in the middle of the run,
// after the outputs were enabled: its widths reach the pins all the same.
TEST(PwmWaveformTest, AWidthInATraceThatBeginsAfterTheSetUpPulsesFromThere) {
    // No call enables the output here, so the first width itself starts the periods, at 1000,
    // 21000 and 41000. The stop at 50000 comes after the pulse that ended at 43000 and adds no
    // edge, while the disable at 22000 cuts short a pulse that would have lasted until 23000.
    const WaveformCase cases[] = {
        {"a width, then the stop",
         {"1000 mraa_pwm_pulsewidth_us 6 2000", "50000 mraa_pwm_pulsewidth_us 6 0"},
         80000,
         {{1000, true},
          {3000, false},
          {21000, true},
          {23000, false},
          {41000, true},
          {43000, false}}},
        {"a width, then the safe state's disable",
         {"1000 mraa_pwm_pulsewidth_us 6 2000", "22000 mraa_pwm_enable 6 0"},
         80000,
         {{1000, true}, {3000, false}, {21000, true}, {22000, false}}},
    };
    for (const WaveformCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(edgesOf(c.calls, c.endUs), c.edges);
    }
}

}  // namespace
