// The Value Change Dump read back: its wires, its timescale, and pulse trains that match
// the pulse widths and times of real traces of the controller.
#include "vcd_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "board_trace.h"
#include "manoeuvres.h"
#include "platform.h"
#include "trace_fixture.h"
#include "vcd_reader.h"

namespace {

using boardtrace::Record;
using Pulses = std::vector<std::pair<int64_t, int64_t>>;

ValueChangeDump dumpOf(const std::vector<Record>& records) {
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    EXPECT_TRUE(tracetool::writeVcd(records, "fixture", out));
    fclose(out);
    ValueChangeDump dump;
    std::string error;
    EXPECT_TRUE(parseValueChangeDump(std::string(text, length), dump, error)) << error;
    free(text);
    return dump;
}

// The moment of the latest call matching function, pin and value, or -1.
int64_t timeOfCall(const std::vector<Record>& records, const std::string& function, int pin,
                   long long value) {
    int64_t timeUs = -1;
    for (const Record& record : records) {
        if (record.function == function && record.pin == pin && record.value == value) {
            timeUs = record.timeUs;
        }
    }
    return timeUs;
}

// What a PWM running from phaseUs in 20 ms periods puts out for widthUs set from fromUs to
// toUs: a pulse at every period start from the first one at or after fromUs, each cut
// short at endUs if the dump ends there.
Pulses pulseTrain(int64_t phaseUs, int64_t fromUs, int64_t toUs, int64_t widthUs,
                  int64_t endUs = INT64_MAX) {
    Pulses pulses;
    int64_t startUs = phaseUs + (fromUs - phaseUs + 19999) / 20000 * 20000;
    for (; startUs < toUs; startUs += 20000) {
        pulses.push_back({startUs, std::min(widthUs, endUs - startUs)});
    }
    return pulses;
}

TEST(VcdWriterTest, DeclaresOneWireForEveryOutputAndEvent) {
    ValueChangeDump dump = dumpOf(parseTrace({"0 mraa_pwm_init 6"}));
    EXPECT_EQ(dump.timescale, "1 us");
    EXPECT_EQ(dump.wireNames,
              (std::vector<std::string>{"left_wheel_pin6", "right_wheel_pin5", "camera_pin3",
                                        "headlight_pin10", "busy_pin13", "init_0", "poweroff"}));
    for (const std::string& wire : dump.wireNames) {
        EXPECT_EQ(dump.changes[wire], (std::vector<std::pair<int64_t, bool>>{{0, false}})) << wire;
    }
}

// A whole command (busy pause, camera at position 5, forward for a second, headlight 3)
// and a tenth of a second after it, with calls that take 7 us each so that the widths
// change between period starts.
TEST(VcdWriterTest, CarriesEachOutputsPulsesOnThePeriodsOfItsEnable) {
    std::vector<Record> records = simulatedTrace(
        [](const BoardChannels& channels) {
            runCommandLine(channels, "xxxxxx002xx053");
            waitMicroseconds(100000);
            mraa_aio_read(channels.batterySense);
        },
        7);
    ValueChangeDump dump = dumpOf(records);

    struct {
        const char* wire;
        int pin;
        int widthUs;
        size_t count;
    } trains[] = {
        {"left_wheel_pin6", 6, 2000, 50},
        {"right_wheel_pin5", 5, 1000, 50},
        {"camera_pin3", 3, 1400, 75},
    };
    for (const auto& train : trains) {
        SCOPED_TRACE(train.wire);
        int64_t phaseUs = timeOfCall(records, "mraa_pwm_enable", train.pin, 1);
        int64_t onUs = timeOfCall(records, "mraa_pwm_pulsewidth_us", train.pin, train.widthUs);
        int64_t offUs = timeOfCall(records, "mraa_pwm_pulsewidth_us", train.pin, 0);
        ASSERT_GE(phaseUs, 0);
        ASSERT_GT(offUs, onUs);
        Pulses pulses = pulsesOf(dump, train.wire);
        EXPECT_EQ(pulses.size(), train.count);
        EXPECT_EQ(pulses, pulseTrain(phaseUs, onUs, offUs, train.widthUs));
    }
    // The headlight stays on at 15000 us from its setting to the end of the trace.
    int64_t lightUs = timeOfCall(records, "mraa_pwm_pulsewidth_us", 10, 15000);
    EXPECT_EQ(dump.endUs, records.back().timeUs);
    EXPECT_EQ(pulsesOf(dump, "headlight_pin10"),
              pulseTrain(timeOfCall(records, "mraa_pwm_enable", 10, 1), lightUs, dump.endUs, 15000,
                         dump.endUs));
    EXPECT_EQ(pulsesOf(dump, "busy_pin13"),
              (Pulses{{timeOfCall(records, "mraa_gpio_write", 13, 1),
                       timeOfCall(records, "mraa_gpio_write", 13, 0) -
                           timeOfCall(records, "mraa_gpio_write", 13, 1)}}));
}

TEST(VcdWriterTest, CarriesTheLongestArcPulseForPulse) {
    std::vector<Record> records = simulatedTrace(
        [](const BoardChannels& channels) { runManoeuvre(channels, '1', 49500000); });
    ValueChangeDump dump = dumpOf(records);
    Pulses left = pulsesOf(dump, "left_wheel_pin6");
    Pulses right = pulsesOf(dump, "right_wheel_pin5");
    // 206 cycles, each with 80 ms of the pulsed wheel running: four periods.
    EXPECT_EQ(left.size(), 206u * 4);
    EXPECT_EQ(right.size(), 206u * 240000 / 20000);
    for (const auto& [startUs, widthUs] : left) EXPECT_EQ(widthUs, 2000) << startUs;
    for (const auto& [startUs, widthUs] : right) EXPECT_EQ(widthUs, 1000) << startUs;
}

TEST(VcdWriterTest, MarksInitZeroAndThePoweroffWithAPulseEach) {
    ValueChangeDump dump = dumpOf(parseTrace({
        "0 mraa_gpio_init 13",
        "2000 mraa_gpio_write 13 1",
        "10002000 mraa_gpio_write 13 0",
        "10002000 init 0",
        "15002000 poweroff",
    }));
    EXPECT_EQ(pulsesOf(dump, "init_0"), (Pulses{{10002000, 1}}));
    EXPECT_EQ(pulsesOf(dump, "poweroff"), (Pulses{{15002000, 1}}));
    EXPECT_EQ(pulsesOf(dump, "busy_pin13"), (Pulses{{2000, 10000000}}));
    EXPECT_EQ(dump.endUs, 15002001);
}

// Lost calls: every output's wire is unknown from there until the output is set again,
// with no pulses made up from the widths before the gap.
TEST(VcdWriterTest, MarksEveryOutputUnknownFromLostCallsUntilItIsSetAgain) {
    ValueChangeDump dump = dumpOf(parseTrace({
        "0 mraa_pwm_period_ms 6 20",
        "0 mraa_pwm_enable 6 1",
        "0 mraa_pwm_pulsewidth_us 6 2000",
        "0 mraa_gpio_write 13 1",
        "50000 lost 14",
        "100000 mraa_pwm_pulsewidth_us 6 1000",
        "130000 mraa_gpio_write 13 0",
        "150000 mraa_pwm_enable 6 0",
    }));
    for (const char* wire :
         {"left_wheel_pin6", "right_wheel_pin5", "camera_pin3", "headlight_pin10", "busy_pin13"}) {
        SCOPED_TRACE(wire);
        EXPECT_EQ(dump.unknownFrom[wire], std::vector<int64_t>{50000});
    }
    EXPECT_EQ(pulsesOf(dump, "left_wheel_pin6"), (Pulses{{0, 2000},
                                                         {20000, 2000},
                                                         {40000, 2000},
                                                         {100000, 1000},
                                                         {120000, 1000},
                                                         {140000, 1000}}));
    for (const auto& [timeUs, level] : dump.changes["left_wheel_pin6"]) {
        EXPECT_FALSE(timeUs > 50000 && timeUs < 100000) << timeUs;
    }
    EXPECT_EQ(dump.changes["busy_pin13"],
              (std::vector<std::pair<int64_t, bool>>{{0, false}, {0, true}, {130000, false}}));
}

}  // namespace
