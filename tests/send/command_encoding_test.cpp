// Every line the encoder writes, carried out by the controller's own decoder on the
// simulated board: what the controller does must be what was asked, and no more.
#include "command_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "command_decoding.h"
#include "manoeuvres.h"
#include "sim_fixture.h"

namespace {

namespace cs = commandsource;

// How the controller announces each motion: an independent reading of its output.
std::string announcement(cs::Motion motion) {
    const std::map<cs::Motion, std::string> announcements = {
        {cs::Motion::forward, "Driving forward"}, {cs::Motion::backward, "Driving backward"},
        {cs::Motion::turnLeft, "Turning left"},   {cs::Motion::turnRight, "Turning right"},
        {cs::Motion::frontLeft, "Front left"},    {cs::Motion::frontRight, "Front right"},
        {cs::Motion::backLeft, "Back left"},      {cs::Motion::backRight, "Back right"},
    };
    // at() throws for a motion that isn't in the map, Motion::none included, so callers must rule
    // that out first. A new motion needs an entry here.
    return announcements.at(motion);
}

// What the controller must print for request, in the order it carries the fields out.
std::string expectedOutput(const cs::CommandRequest& request) {
    // The order of these blocks is part of the expectation. Back left for 2.5 s with camera 4 and
    // headlight 0 gives the camera line, then "Back left for 2500000us", then the headlight line.
    std::string out;
    if (request.shutdown) out += "Shutting down IOT2020!\n";
    if (request.cameraPosition) {
        out += "Camera to position " + std::to_string(*request.cameraPosition) + "\n";
    }
    if (request.motion != cs::Motion::none) {
        // A motion without seconds counts as 1 s, thus 1000000us. Rounding keeps a product just
        // below a whole number from losing a microsecond.
        long durationUs = std::lround(request.seconds.value_or(1) * 1000000);
        out += announcement(request.motion) + " for " + std::to_string(durationUs) + "us\n";
    }
    // Tests whether a level was given, not its value: level 0 is a real request and must be
    // announced.
    if (request.headlightLevel) {
        out += "Set headlight to " + std::to_string(*request.headlightLevel) + "\n";
    }
    return out;
}

// Labels a failure in the long loops below with the request that caused it; fields that were not
// given are left out.
std::string describe(const cs::CommandRequest& request) {
    std::string text = cs::motionName(request.motion);
    if (request.seconds) text += " " + std::to_string(*request.seconds) + " s";
    if (request.cameraPosition) text += " camera " + std::to_string(*request.cameraPosition);
    if (request.headlightLevel) text += " headlight " + std::to_string(*request.headlightLevel);
    if (request.shutdown) text += " shutdown";
    return text;
}

// Takes a request through the full round trip: encoded to a line, read into the decoder's buffer,
// executed on the simulated board, then judged by output, elapsed simulated time and whether the
// board was halted.
class CommandEncodingTest : public SimBoardTest {
  protected:
    // Encodes request, carries its line out and checks the output and the time it took.
    void expectCarriedOut(const cs::CommandRequest& request) {
        SCOPED_TRACE(describe(request));
        std::string line;
        std::string error;
        ASSERT_TRUE(cs::encodeCommand(request, line, error)) << error;
        // The encoder's line has no newline, so it is added here as the end of the line the
        // controller reads.
        readLine(line + "\n");
        // Checks that the buffer took the whole line, so that a later mismatch can't come from a
        // shortened one.
        ASSERT_EQ(std::string(commandsLine), line + "\n");
        // Taken after the line is read, so that only carrying it out is timed.
        int64_t startUs = simNowUs();
        BoardActivity activity = runActivity([&] { executeCommandLine(channels, commandsLine); });
        EXPECT_EQ(activity.output, expectedOutput(request)) << line;

        // An arc runs whole cycles only, so it may end up to one cycle early.
        int64_t tookUs = simNowUs() - startUs;
        int64_t estimateUs = cs::carryOutTimeUs(request);
        EXPECT_LE(tookUs, estimateUs);
        // Strictly greater: ending a full cycle early already fails. The bound is applied to every
        // request, not just arcs.
        EXPECT_GT(tookUs, estimateUs - arcCycleUs);

        bool halted = false;
        for (const auto& call : activity.timedCalls) {
            halted = halted || call.find(" init 0") != std::string::npos;
        }
        // Compared both ways: a shutdown must halt the board, and any other command must not.
        EXPECT_EQ(halted, request.shutdown);
    }
};

// Pins the text itself, which the round trip alone would not. In "xxxxxx002xx053", counting from
// 0, position 6 is the motion, 7 and 8 are the duration in half seconds (1.0 s is 02), 11 and 12
// the camera and 13 the headlight; x marks a field not given. The front-left case has no seconds
// and gets 02, the default of 1 s.
TEST_F(CommandEncodingTest, WritesTheFixedPositionsTheControllerReads) {
    const std::pair<cs::CommandRequest, const char*> cases[] = {
        {{cs::Motion::forward, 1.0, 5, 3}, "xxxxxx002xx053"},
        {{cs::Motion::backRight, 49.5, {}, {}}, "xxxxxx599xxxxx"},
        {{cs::Motion::turnLeft, 0.0, 4, 0}, "xxxxxx600xx040"},
        {{cs::Motion::frontLeft, {}, {}, {}}, "xxxxxx102xxxxx"},
        {{cs::Motion::none, {}, 6, {}}, "xxxxxxxxxxx06x"},
        {{cs::Motion::none, {}, {}, 4}, "xxxxxxxxxxxxx4"},
        {{cs::Motion::none, {}, {}, {}, true}, "xxxxxxxxxxxxxxShutDown"},
    };
    for (const auto& [request, expected] : cases) {
        std::string line;
        std::string error;
        EXPECT_TRUE(cs::encodeCommand(request, line, error)) << error;
        EXPECT_EQ(line, expected);
    }
}

TEST_F(CommandEncodingTest, EveryMotionForEveryDurationIsCarriedOutAsAsked) {
    for (const cs::MotionRow& row : cs::motionTable) {
        if (row.motion == cs::Motion::none) continue;
        // Covers the whole accepted range, 0 to 49.5 s, giving 100 durations for each motion.
        for (int halfSeconds = 0; halfSeconds <= 99; ++halfSeconds) {
            // The divisor must be 2.0: integer division would turn 99 into 49 and lose every half
            // second.
            expectCarriedOut({row.motion, halfSeconds / 2.0, {}, {}});
        }
    }
}

TEST_F(CommandEncodingTest, EveryCameraAndHeadlightChoiceIsCarriedOutAsAsked) {
    const cs::Optional<int> cameras[] = {{}, 4, 5, 6};
    const cs::Optional<int> headlights[] = {{}, 0, 1, 2, 3, 4};
    for (const auto& camera : cameras) {
        for (const auto& headlight : headlights) {
            // The encoder refuses a request that asks for nothing, which leaves 4 * 6 - 1 = 23
            // combinations, each run alone and with a motion.
            if (!camera && !headlight) continue;
            expectCarriedOut({cs::Motion::none, {}, camera, headlight});
            expectCarriedOut({cs::Motion::backLeft, 2.5, camera, headlight});
        }
    }
}

TEST_F(CommandEncodingTest, ShutdownHaltsTheBoardAndDoesNothingElse) {
    expectCarriedOut({cs::Motion::none, {}, {}, {}, true});
}

// The values sit just outside what is accepted: 50.0 after 49.5, 1.25 between two half seconds,
// cameras 3 and 7 around 4 to 6, headlights -1 and 5 around 0 to 4. The others are combinations:
// seconds without a motion, shutdown with anything else, and an empty request.
TEST(CommandEncodingRejectionTest, NamesTheFieldAtFault) {
    const std::pair<cs::CommandRequest, const char*> cases[] = {
        {{cs::Motion::forward, 50.0, {}, {}}, "seconds:"},
        {{cs::Motion::forward, -0.5, {}, {}}, "seconds:"},
        {{cs::Motion::forward, 1.25, {}, {}}, "seconds:"},
        {{cs::Motion::forward, std::nan(""), {}, {}}, "seconds:"},
        {{cs::Motion::none, 2.0, 4, {}}, "seconds:"},
        {{cs::Motion::forward, 1.0, 3, {}}, "camera:"},
        {{cs::Motion::forward, 1.0, 7, {}}, "camera:"},
        {{cs::Motion::forward, 1.0, {}, 5}, "headlight:"},
        {{cs::Motion::none, {}, {}, -1}, "headlight:"},
        {{cs::Motion::forward, {}, {}, {}, true}, "shutdown:"},
        {{cs::Motion::none, {}, {}, 2, true}, "shutdown:"},
        {{cs::Motion::none, {}, {}, {}}, "command:"},
    };
    for (const auto& [request, field] : cases) {
        SCOPED_TRACE(describe(request));
        std::string line = "unchanged";
        std::string error;
        EXPECT_FALSE(cs::encodeCommand(request, line, error));
        // rfind from position 0 matches at the start only, so the message must begin with the
        // field's name.
        EXPECT_EQ(error.rfind(field, 0), 0u) << error;
    }
}

TEST(CommandEncodingTextTest, ParsesTheOptionsUsersType) {
    cs::Motion motion = cs::Motion::none;
    double seconds = 0;
    cs::Optional<int> value;
    std::string error;
    EXPECT_TRUE(cs::parseMotion("back-left", motion, error));
    EXPECT_EQ(motion, cs::Motion::backLeft);
    EXPECT_TRUE(cs::parseSeconds("49.5", seconds, error));
    // Exact comparison works because half seconds have an exact binary form.
    EXPECT_EQ(seconds, 49.5);
    EXPECT_TRUE(cs::parseCamera("6", value, error));
    EXPECT_EQ(value, 6);
    EXPECT_TRUE(cs::parseHeadlight("keep", value, error));
    // value still held 6 from the camera above, so this shows that "keep" clears it.
    EXPECT_FALSE(value);

    // Each row fails for its own reason: motion names are case-sensitive, "1s" has trailing text,
    // "1e9999" overflows a double, "0.3" is no half second, and "05" is refused although 5 is a
    // valid camera position.
    const std::pair<std::function<bool(std::string&)>, const char*> rejected[] = {
        {[&](std::string& e) { return cs::parseMotion("Forward", motion, e); }, "motion:"},
        {[&](std::string& e) { return cs::parseMotion("", motion, e); }, "motion:"},
        {[&](std::string& e) { return cs::parseSeconds("", seconds, e); }, "seconds:"},
        {[&](std::string& e) { return cs::parseSeconds("1s", seconds, e); }, "seconds:"},
        {[&](std::string& e) { return cs::parseSeconds("inf", seconds, e); }, "seconds:"},
        {[&](std::string& e) { return cs::parseSeconds("1e9999", seconds, e); }, "seconds:"},
        {[&](std::string& e) { return cs::parseSeconds("0.3", seconds, e); }, "seconds:"},
        {[&](std::string& e) { return cs::parseCamera("05", value, e); }, "camera:"},
        {[&](std::string& e) { return cs::parseCamera("3", value, e); }, "camera:"},
        {[&](std::string& e) { return cs::parseHeadlight("5", value, e); }, "headlight:"},
        {[&](std::string& e) { return cs::parseHeadlight("", value, e); }, "headlight:"},
    };
    for (const auto& [parse, field] : rejected) {
        // Without this, a message left by the row before could satisfy the prefix check, as
        // neighbouring rows often expect the same field.
        error.clear();
        EXPECT_FALSE(parse(error));
        EXPECT_EQ(error.rfind(field, 0), 0u) << error;
    }
}

}  // namespace
