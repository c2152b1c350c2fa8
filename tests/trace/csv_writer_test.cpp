// The table: its header, a row at the start and one per change of what its columns show,
// and the empty cells of what has not been seen yet.
#include "csv_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "trace_fixture.h"

namespace {

std::string tableOf(const std::vector<boardtrace::Record>& records) {
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    EXPECT_TRUE(tracetool::writeCsv(records, out));
    fclose(out);
    std::string table(text, length);
    free(text);
    return table;
}

TEST(CsvWriterTest, WritesARowForEveryChangeOfItsColumns) {
    std::string table = tableOf(parseTrace({
        "2254 mraa_pwm_init 6",
        "2254 mraa_pwm_enable 6 0",
        "2254 mraa_pwm_period_ms 6 20",
        "2254 mraa_pwm_enable 6 1",  // width 0: no column changes
        "2254 mraa_pwm_init 5",
        "2254 mraa_pwm_enable 5 1",
        "2254 mraa_pwm_enable 10 0",
        "2254 mraa_gpio_init 13",
        "31000063 mraa_aio_read 2 700",
        "62000085 mraa_aio_read 2 700",  // a repeated reading is a row of its own
        "445151217 mraa_gpio_write 13 1",
        "447151217 mraa_pwm_pulsewidth_us 6 2000",
        "447151217 mraa_pwm_pulsewidth_us 5 1000",
        "447151217 mraa_pwm_pulsewidth_us 10 3000",  // pin 10 never enabled: nothing reaches it
        "447651217 mraa_pwm_enable 5 0",
        "448151217 mraa_pwm_pulsewidth_us 6 0",
        "448151217 mraa_pwm_pulsewidth_us 5 0",  // disabled already: no change
        "448151217 mraa_gpio_write 13 0",
        "460000000 init 0",
        "465000000 poweroff",
    }));
    EXPECT_EQ(table,
              "time_s,left_wheel_pin6_us,right_wheel_pin5_us,camera_pin3_us,headlight_pin10_us,"
              "busy_pin13,battery_pin2,init_0,poweroff,lost_calls\n"
              "0.002254,0,0,0,0,,,0,0,0\n"
              "31.000063,0,0,0,0,,700,0,0,0\n"
              "62.000085,0,0,0,0,,700,0,0,0\n"
              "445.151217,0,0,0,0,1,700,0,0,0\n"
              "447.151217,2000,0,0,0,1,700,0,0,0\n"
              "447.151217,2000,1000,0,0,1,700,0,0,0\n"
              "447.651217,2000,0,0,0,1,700,0,0,0\n"
              "448.151217,0,0,0,0,1,700,0,0,0\n"
              "448.151217,0,0,0,0,0,700,0,0,0\n"
              "460.000000,0,0,0,0,0,700,1,0,0\n"
              "465.000000,0,0,0,0,0,700,1,1,0\n");
}

// Lost calls (a full disk under the recorder): from the gap on, every output is unknown,
// an empty cell, until it is set again; not the last value before it.
TEST(CsvWriterTest, ShowsOutputsUnknownFromLostCallsUntilEachIsSetAgain) {
    std::string table = tableOf(parseTrace({
        "1000 mraa_pwm_enable 6 1",
        "1000 mraa_pwm_enable 5 1",
        "2000 mraa_gpio_write 13 1",
        "2000 mraa_pwm_pulsewidth_us 6 2000",
        "3000 mraa_aio_read 2 700",
        "4000 lost 14",
        "9000 mraa_pwm_pulsewidth_us 6 1500",  // known again: enabled, as before the trace
        "9500 mraa_pwm_enable 5 0",            // disabled: nothing reaches it
        "9800 mraa_gpio_write 13 0",
    }));
    EXPECT_EQ(table,
              "time_s,left_wheel_pin6_us,right_wheel_pin5_us,camera_pin3_us,headlight_pin10_us,"
              "busy_pin13,battery_pin2,init_0,poweroff,lost_calls\n"
              "0.001000,0,0,0,0,,,0,0,0\n"
              "0.002000,0,0,0,0,1,,0,0,0\n"
              "0.002000,2000,0,0,0,1,,0,0,0\n"
              "0.003000,2000,0,0,0,1,700,0,0,0\n"
              "0.004000,,,,,,,0,0,14\n"
              "0.009000,1500,,,,,,0,0,14\n"
              "0.009500,1500,0,,,,,0,0,14\n"
              "0.009800,1500,0,,,0,,0,0,14\n");
}

}  // namespace
