// The replay page's data: at every step of its slider, the pose that the trace tool
// reckons for that moment, the outputs' changes and the numbered commands.
#include "replay_page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "command_stretches.h"
#include "trace_fixture.h"

namespace {

using nlohmann::json;

json pageData(const std::string& page) {
    const std::string open = "<script type=\"application/json\" id=\"run-data\">";
    size_t start = page.find(open);
    EXPECT_NE(start, std::string::npos);
    start += open.size();
    const size_t end = page.find("</script>", start);
    EXPECT_NE(end, std::string::npos);
    return json::parse(page.substr(start, end - start), nullptr, false);
}

TEST(ReplayPageTest, EachStepShowsTheReckonedPoseAndTheOutputsOfItsMoment) {
    TemporaryWorkingDirectory workingDirectory;
    std::vector<boardtrace::Record> records = simulatedTrace([](const BoardChannels& channels) {
        for (const char* line : {"xxxxxx004xx051", "xxxxxx601xxxxx", "xxxxxx206xxxx2"}) {
            runCommandLine(channels, line);
        }
    });
    const tracetool::VehicleGeometry geometry{0.25, 0.2};
    const std::string page = tracetool::replayPage(records, geometry, "run </script><b>");
    EXPECT_EQ(page.find("http"), std::string::npos) << "the page fetches nothing";
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    const json data = pageData(page);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data["title"], "run </script><b>");

    const auto path = tracetool::reckonPath(records, geometry);
    const int64_t startUs = records.front().timeUs;
    const std::vector<int64_t> times = tracetool::replayTimes(records);
    ASSERT_EQ(data["steps"].size(), times.size());
    ASSERT_EQ(data["poses"].size(), times.size());
    EXPECT_EQ(times.back(), records.back().timeUs);
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(data["steps"][i].get<int64_t>(), times[i] - startUs);
        const tracetool::Pose pose = tracetool::poseAt(path, times[i], geometry);
        EXPECT_DOUBLE_EQ(data["poses"][i][0].get<double>(), pose.xM);
        EXPECT_DOUBLE_EQ(data["poses"][i][1].get<double>(), pose.yM);
        EXPECT_DOUBLE_EQ(data["poses"][i][2].get<double>(), pose.headingRad);
    }

    const auto stretches = tracetool::findCommandStretches(records, path);
    ASSERT_EQ(data["commands"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(data["commands"][i]["number"], stretches[i].number);
        EXPECT_EQ(data["commands"][i]["motion"], stretches[i].motion);
        EXPECT_EQ(data["commands"][i]["startUs"].get<int64_t>(), stretches[i].startUs - startUs);
    }
    // The headlight ends at the last command's level 2 of 4, and the busy indicator low.
    const json& outputs = data["outputs"];
    ASSERT_EQ(outputs.size(), 5u);
    EXPECT_EQ(outputs[3]["id"], "headlight");
    EXPECT_EQ(outputs[3]["changes"].back()[1], 20000 / 4 * 2);
    EXPECT_EQ(outputs[4]["id"], "busy");
    EXPECT_EQ(outputs[4]["changes"].back()[1], 0);
}

TEST(ReplayPageTest, StepsAreBoundedOnALongRunAndAnEmptyTraceSaysSo) {
    std::vector<boardtrace::Record> records =
        parseTrace({"0 mraa_pwm_pulsewidth_us 6 2000", "0 mraa_pwm_enable 6 1",
                    "86400000000 mraa_aio_read 2 500"});
    const std::vector<int64_t> times = tracetool::replayTimes(records);
    EXPECT_LE(times.size(), tracetool::maxReplaySteps);
    EXPECT_GT(times.size(), tracetool::maxReplaySteps - 10);
    EXPECT_EQ(times.front(), 0);
    EXPECT_EQ(times.back(), 86400000000);

    const json empty = pageData(tracetool::replayPage({}, {}, "nothing.trace"));
    EXPECT_EQ(empty["title"], "nothing.trace (empty)");
    EXPECT_TRUE(empty["steps"].empty());
}

// Lost calls: every output is unknown (null) from the gap on until it is set again, not
// its last value, and the gap is there with how many calls it lost.
TEST(ReplayPageTest, ShowsOutputsUnknownFromLostCallsAndTheGap) {
    const json data = pageData(tracetool::replayPage(parseTrace({
                                                         "0 mraa_pwm_enable 6 1",
                                                         "0 mraa_pwm_pulsewidth_us 6 2000",
                                                         "0 mraa_gpio_write 13 1",
                                                         "1000 lost 14",
                                                         "5000 mraa_pwm_pulsewidth_us 6 1500",
                                                         "6000 mraa_gpio_write 13 0",
                                                         "9000 mraa_aio_read 2 700",
                                                     }),
                                                     {}, "gap.trace"));
    const json& outputs = data["outputs"];
    ASSERT_EQ(outputs.size(), 5u);
    EXPECT_EQ(outputs[0]["changes"], json::parse("[[0, 2000], [1000, null], [5000, 1500]]"));
    EXPECT_EQ(outputs[1]["changes"], json::parse("[[0, 0], [1000, null]]"));
    EXPECT_EQ(outputs[4]["changes"], json::parse("[[0, 1], [1000, null], [6000, 0]]"));
    EXPECT_EQ(data["gaps"], json::parse("[[1000, 9000, 14]]"));
}

}  // namespace
