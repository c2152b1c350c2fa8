// The timeline's axis: long idle stretches between commands are drawn short, and nothing
// else is.
#include "time_axis.h"

#include <gtest/gtest.h>

#include "trace_fixture.h"

namespace {

using tracetool::AxisSegment;

constexpr double leftX = 100;
constexpr double rightX = 1100;

TEST(TimeAxisTest, DrawsLongIdlesShortAndTheCommandsInProportion) {
    // Start-up, 300 s of idle with battery readings, a 4 s command, 60 s of idle, a poweroff.
    std::vector<boardtrace::Record> records = parseTrace({
        "0 mraa_gpio_init 13",
        "31000000 mraa_aio_read 2 700",
        "300000000 mraa_gpio_write 13 1",
        "302000000 mraa_pwm_pulsewidth_us 6 2000",
        "303000000 mraa_pwm_pulsewidth_us 6 0",
        "304000000 mraa_gpio_write 13 0",
        "334000000 mraa_aio_read 2 700",
        "364000000 poweroff",
    });
    tracetool::TimeAxis axis = tracetool::layOutTimeAxis(records, leftX, rightX);
    ASSERT_EQ(axis.segments.size(), 5u);
    const AxisSegment& firstIdle = axis.segments[1];
    const AxisSegment& secondIdle = axis.segments[3];
    EXPECT_TRUE(firstIdle.shortened);
    EXPECT_EQ(firstIdle.fromUs, 1000000);  // a second of context either side
    EXPECT_EQ(firstIdle.toUs, 299000000);
    EXPECT_TRUE(secondIdle.shortened);
    EXPECT_EQ(secondIdle.fromUs, 305000000);
    EXPECT_EQ(secondIdle.toUs, 363000000);
    for (const AxisSegment* idle : {&firstIdle, &secondIdle}) {
        EXPECT_DOUBLE_EQ(idle->toX - idle->fromX, tracetool::shortIdlePx);
    }
    // The rest, 8 s in all, shares what is left in proportion.
    EXPECT_DOUBLE_EQ(axis.pxPerUs, (rightX - leftX - 2 * tracetool::shortIdlePx) / 8e6);
    EXPECT_DOUBLE_EQ(tracetool::timeToX(axis, 0), leftX);
    EXPECT_DOUBLE_EQ(tracetool::timeToX(axis, 364000000), rightX);
    EXPECT_DOUBLE_EQ(tracetool::timeToX(axis, 304000000) - tracetool::timeToX(axis, 300000000),
                     4e6 * axis.pxPerUs);
    double previousX = leftX;
    for (const boardtrace::Record& record : records) {
        double x = tracetool::timeToX(axis, record.timeUs);
        EXPECT_GE(x, previousX) << record.timeUs;
        previousX = x;
    }
}

TEST(TimeAxisTest, KeepsInProportionALongCommandAndATraceWithoutCommands) {
    const std::vector<std::vector<std::string>> traces = {
        // A 49.5 s run: the busy indicator high, no output changing meanwhile.
        {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 6 2000",
         "50000000 mraa_pwm_pulsewidth_us 6 0", "50000000 mraa_gpio_write 13 0"},
        // Battery readings only.
        {"0 mraa_aio_init 2", "31000000 mraa_aio_read 2 700", "62000000 mraa_aio_read 2 690"},
    };
    for (const auto& lines : traces) {
        SCOPED_TRACE(lines.front());
        tracetool::TimeAxis axis = tracetool::layOutTimeAxis(parseTrace(lines), leftX, rightX);
        ASSERT_EQ(axis.segments.size(), 1u);
        EXPECT_FALSE(axis.segments[0].shortened);
    }
}

}  // namespace
