// The replay page's data: at every step of its slider, the pose that the trace tool
// reckons for that moment, the outputs' changes and the numbered commands.
#include "replay_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "command_stretches.h"
#include "temporary_directory.h"
#include "trace_fixture.h"

namespace {

using nlohmann::json;

// Cuts the run's data out of the page as a browser would: the element ends at the first closing
// script tag after its start, so a title that put such a tag into the data unescaped would cut the
// JSON short and make it unparsable.
json pageData(const std::string& page) {
    const std::string open = "<script type=\"application/json\" id=\"run-data\">";
    size_t start = page.find(open);
    EXPECT_NE(start, std::string::npos);
    start += open.size();
    const size_t end = page.find("</script>", start);
    EXPECT_NE(end, std::string::npos);
    // The last argument turns exceptions off: broken JSON gives a discarded value, which is no
    // object, so the caller's is_object check reports it.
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
    // The title holds a closing script tag and markup. Neither may reach the page as it stands,
    // yet parsing the data must give back the same text.
    const std::string page = tracetool::replayPage(records, geometry, "run </script><b>");
    EXPECT_EQ(page.find("http"), std::string::npos) << "the page fetches nothing";
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    const json data = pageData(page);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data["title"], "run </script><b>");

    // The expected poses come from the same reckoning functions, called here directly; what is
    // tested is that the page carries them, step by step.
    const auto path = tracetool::reckonPath(records, geometry);
    const int64_t startUs = records.front().timeUs;
    const std::vector<int64_t> times = tracetool::replayTimes(records);
    ASSERT_EQ(data["steps"].size(), times.size());
    ASSERT_EQ(data["poses"].size(), times.size());
    EXPECT_EQ(times.back(), records.back().timeUs);
    for (size_t i = 0; i < times.size(); ++i) {
        // The page counts time from the first record, while poseAt takes the trace's own time,
        // hence the subtraction here and not below.
        EXPECT_EQ(data["steps"][i].get<int64_t>(), times[i] - startUs);
        const tracetool::Pose pose = tracetool::poseAt(path, times[i], geometry);
        // EXPECT_DOUBLE_EQ allows only a few units in the last place, so the page must write its
        // numbers at practically full precision and not rounded for display.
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
    // A full period is 20000 us, so level 2 of 4 is a width of 10000.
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
    // The lower bound keeps the steps fine as well: a long run must use nearly all of the allowed
    // steps, not just stay below the limit.
    EXPECT_GT(times.size(), tracetool::maxReplaySteps - 10);
    EXPECT_EQ(times.front(), 0);
    // A whole day in microseconds, which does not fit in 32 bits; the last step must still land
    // exactly on the last record.
    EXPECT_EQ(times.back(), 86400000000);

    // Without records there is no first or last time to work from; the page must still hold data
    // that parses, with no steps and a title that says the trace is empty.
    const json empty = pageData(tracetool::replayPage({}, {}, "nothing.trace"));
    EXPECT_EQ(empty["title"], "nothing.trace (empty)");
    EXPECT_TRUE(empty["steps"].empty());
}

// The camera's pictures go to the ends of the commands they followed, by the clocks of
// the trace's file and the pictures' names; the page shows the last one ended at each moment.
TEST(ReplayPageTest, EachCommandsPictureIsShownFromItsEnd) {
    TemporaryWorkingDirectory workingDirectory;
    std::vector<boardtrace::Record> records = simulatedTrace([](const BoardChannels& channels) {
        for (const char* line : {"xxxxxx004xx051", "xxxxxx601xxxxx", "xxxxxx206xxxx2"}) {
            runCommandLine(channels, line);
        }
    });
    const tracetool::VehicleGeometry geometry{0.25, 0.2};
    const auto stretches =
        tracetool::findCommandStretches(records, tracetool::reckonPath(records, geometry));
    ASSERT_EQ(stretches.size(), 3u);
    const int64_t startUs = records.front().timeUs;
    const int64_t lastUs = records.back().timeUs;
    tracetool::ReplayPictures pictures;
    pictures.endUnixMs = 1767323045123;
    auto wallMs = [&](int64_t traceUs) { return pictures.endUnixMs - (lastUs - traceUs) / 1000; };
    // Taken 250 ms after each end, the second 300 ms "before" it by a clock that is off; and
    // one of another run, an hour before.
    const int64_t lateMs[] = {250, -300, 250};
    for (size_t i = 0; i < 3; ++i) {
        const int64_t unixMs = wallMs(stretches[i].endUs) + lateMs[i];
        pictures.pictures.push_back(
            {tracetool::pictureName(i + 2, unixMs), unixMs, std::string("\xff\xd8\xff\xd9", 4)});
    }
    pictures.pictures.insert(pictures.pictures.begin(),
                             {tracetool::pictureName(1, pictures.endUnixMs - 3600000),
                              pictures.endUnixMs - 3600000, std::string("\xff\xd8\xff\xd9", 4)});

    const json data = pageData(tracetool::replayPage(records, geometry, "run", pictures));
    ASSERT_EQ(data["pictures"].size(), 3u) << data["pictures"].dump();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(data["pictures"][i]["t"].get<int64_t>(), stretches[i].endUs - startUs);
        EXPECT_EQ(data["pictures"][i]["name"], pictures.pictures[i + 1].name);
        EXPECT_EQ(data["pictures"][i]["src"], "data:image/jpeg;base64,/9j/2Q==");
    }
    // Without pictures the page has none to show.
    EXPECT_TRUE(pageData(tracetool::replayPage(records, geometry, "run"))["pictures"].empty());
}

TEST(RunPicturesTest, APictureGoesToTheEndOfTheCommandBeforeItOrWhereTheClocksSay) {
    const int64_t endUnixMs = 1000000000;  // the trace's last record, at 60 s
    const std::vector<int64_t> endsUs = {10000000, 20000000, 20500000};
    const struct {
        int64_t unixMs;
        int64_t placedUs;
    } cases[] = {
        {endUnixMs - 50000 + 200, 10000000},  // 200 ms after the first end
        {endUnixMs - 50000 - 400, 10000000},  // 400 ms before it: the clocks may differ a little
        {endUnixMs - 40000 + 900, 20500000},  // after two ends: the later
        {endUnixMs - 30000, 30000000},        // no end near: as the clocks say
        {endUnixMs + 1500, 60000000},         // just after the last record: at the end
        {endUnixMs - 60300, 0},               // just before the start: at it
        {endUnixMs - 70000, -1},              // another run
        {endUnixMs + 60000, -1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.unixMs - endUnixMs);
        EXPECT_EQ(tracetool::placePicture(row.unixMs, endUnixMs, 0, 60000000, endsUs),
                  row.placedUs);
    }
}

TEST(RunPicturesTest, NamesCarryTheNumberAndTheTimeAndNothingElseIsTaken) {
    const int64_t unixMs = 1767323045123;  // 2026-01-02 03:04:05.123 UTC
    const std::string name = tracetool::pictureName(42, unixMs);
    EXPECT_EQ(name, "000042-20260102T030405.123Z.jpg");
    uint64_t number = 0;
    int64_t parsedMs = 0;
    ASSERT_TRUE(tracetool::parsePictureName(name, number, parsedMs));
    EXPECT_EQ(number, 42u);
    EXPECT_EQ(parsedMs, unixMs);
    for (const char* other :
         {"000042-20260102T030405.123Z.jpg.part", ".000042-20260102T030405.123Z.jpg",
          "-00042-20260102T030405.123Z.jpg", "000042-20261302T030405.123Z.jpg",
          "000042-20260102T030405.123Z.png", "picture.jpg"}) {
        EXPECT_FALSE(tracetool::parsePictureName(other, number, parsedMs)) << other;
    }
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

TEST(RunPicturesTest, TheLatestPicturesOfADirectoryAreRead) {
    TemporaryDirectory dir("k47c1-pictures");
    const std::string jpeg("\xff\xd8 a frame \xff\xd9");
    for (uint64_t number = 1; number <= 5; ++number) {
        writeFile(dir.path(tracetool::pictureName(number, 1767323045000 + int64_t(number))), jpeg);
    }
    writeFile(dir.path(tracetool::pictureName(6, 1767323046000)), "not a JPEG");
    writeFile(dir.path("notes.txt"), "not a picture");
    std::vector<tracetool::RunPicture> pictures;
    std::string error;
    ASSERT_TRUE(tracetool::readRunPictures(dir.path(), 3, pictures, error)) << error;
    ASSERT_EQ(pictures.size(), 2u);  // of the latest 3, the one that is no JPEG is left out
    EXPECT_EQ(pictures[0].name, tracetool::pictureName(4, 1767323045004));
    EXPECT_EQ(pictures[1].unixMs, 1767323045005);
    EXPECT_EQ(pictures[1].jpeg, jpeg);
    EXPECT_FALSE(tracetool::readRunPictures(dir.path("missing"), 3, pictures, error));
    EXPECT_NE(error.find("missing"), std::string::npos);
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

// The page is written piece by piece as it is made, with no document of the run in memory:
// its data is all the same byte for byte what nlohmann-json writes of that document, in
// pieces or in one string, whatever the run holds (lost calls, a halt, the power going off,
// pictures, a title of any bytes).
TEST(ReplayPageTest, ItsDataIsWhatAJsonDocumentOfTheRunGivesInPiecesOrWhole) {
    std::vector<std::string> lines = {"0 mraa_pwm_enable 6 1", "0 mraa_pwm_enable 5 1",
                                      "0 mraa_pwm_enable 3 1", "0 mraa_pwm_pulsewidth_us 3 -1"};
    // Enough commands for many pieces: forwards, arcs and turns, each 0.2 s of a 0.3 s turn.
    for (int i = 0; i < 400; ++i) {
        const std::string at = std::to_string(1000 + i * 300000LL) + " ";
        const std::string off = std::to_string(201000 + i * 300000LL) + " ";
        lines.push_back(at + "mraa_gpio_write 13 1");
        lines.push_back(at + "mraa_pwm_pulsewidth_us 6 " + std::to_string(1600 + i % 7 * 100));
        lines.push_back(at + "mraa_pwm_pulsewidth_us 5 " + std::to_string(1400 - i % 5 * 150));
        lines.push_back(off + "mraa_pwm_pulsewidth_us 6 0");
        lines.push_back(off + "mraa_pwm_pulsewidth_us 5 0");
        lines.push_back(off + "mraa_gpio_write 13 0");
    }
    for (const char* line :
         {"120000000 lost 3", "120000500 lost 2", "120100000 mraa_pwm_pulsewidth_us 6 1500",
          "120100000 mraa_gpio_write 13 1", "120200000 init 0", "120200000 mraa_gpio_write 13 0",
          "120300000 poweroff"}) {
        lines.push_back(line);
    }
    const std::vector<boardtrace::Record> records = parseTrace(lines);
    const tracetool::VehicleGeometry geometry{0.3, 0.17};
    const auto stretches =
        tracetool::findCommandStretches(records, tracetool::reckonPath(records, geometry));
    ASSERT_GT(stretches.size(), 300u);
    tracetool::ReplayPictures pictures;
    pictures.endUnixMs = 1767323045123;
    // Of three sizes, for each ending of base64, and larger than a piece of it.
    for (size_t i = 0; i < 3; ++i) {
        const int64_t unixMs =
            pictures.endUnixMs - (records.back().timeUs - stretches[i * 100].endUs) / 1000 + 200;
        std::string jpeg = "\xff\xd8";
        for (size_t b = 0; b < 5000 + i; ++b) jpeg += char(b * 7 + i);
        pictures.pictures.push_back({tracetool::pictureName(i + 1, unixMs), unixMs, jpeg});
    }
    const std::string title = "run <b>\x01\"\\\xff.trace";

    tracetool::ReplayRun run(geometry);
    for (const boardtrace::Record& record : records) run.add(record);
    std::string pieces;
    size_t count = 0;
    run.writePage(title, pictures, [&](const char* data, size_t size) {
        pieces.append(data, size);
        ++count;
    });
    EXPECT_GT(count, 4u);
    const std::string page = run.page(title, pictures);
    EXPECT_EQ(page, pieces);
    EXPECT_EQ(page, tracetool::replayPage(records, geometry, title, pictures));

    const std::string open = "<script type=\"application/json\" id=\"run-data\">";
    const size_t start = page.find(open) + open.size();
    const std::string text = page.substr(start, page.find("</script>", start) - start);
    const json data = json::parse(text);
    std::string expected;
    for (char c : data.dump(-1, ' ', false, json::error_handler_t::replace)) {
        expected += c == '<' ? std::string("\\u003c") : std::string(1, c);
    }
    const size_t same =
        size_t(std::mismatch(text.begin(), text.end(), expected.begin(), expected.end()).first -
               text.begin());
    const size_t from = same > 40 ? same - 40 : 0;
    EXPECT_EQ(same, expected.size()) << "the page's data: ..." << text.substr(from, 80)
                                     << "\nthe document's: ..." << expected.substr(from, 80);
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_EQ(data["title"], "run <b>\x01\"\\\xef\xbf\xbd.trace");
    EXPECT_EQ(data["commands"].size(), stretches.size());
    EXPECT_EQ(data["pictures"].size(), 3u);
    EXPECT_EQ(data["gaps"], json::parse("[[120000000, 120300000, 5]]"));
    EXPECT_EQ(data["halts"], json::parse("[[0, 0], [120200000, 1], [120300000, 2]]"));
    EXPECT_EQ(data["outputs"][2]["changes"].front(), json::parse("[0, -1]"));
}

}  // namespace
