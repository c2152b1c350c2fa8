/*
 * Runs command lines through executeCommandLine on a simulated board and compares the timed calls
 * and the printed text. Positions count from 0: the manoeuvre code is at 6, its duration in
 * half-seconds at 7 and 8, the camera position at 11 and 12, and the headlight level at 13. The
 * camera acts first, then the manoeuvre, then the headlight, whatever their place in the line. The
 * line is read into a buffer shared with earlier lines, so older text can remain behind a shorter
 * one.
 */
#include "command_decoding.h"

#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace {

// An expected call starts with its time in microseconds, counted from the start of execution. Even
// a line that does nothing else writes 1 to pin 13 at time 0.
struct LineCase {
    const char* line;
    std::vector<std::string> expectedCalls;
    const char* expectedOutput;
};

class CommandDecodingTest : public SimBoardTest {
  protected:
    // Reading happens before runActivity, so the recorded calls and output belong to the execution
    // alone.
    void expectLine(const LineCase& testCase) {
        SCOPED_TRACE(testCase.line);
        readLine(testCase.line);
        BoardActivity activity = runActivity([&] { executeCommandLine(channels, commandsLine); });
        EXPECT_EQ(activity.timedCalls, testCase.expectedCalls);
        EXPECT_EQ(activity.output, testCase.expectedOutput);
    }
};

// The first action after the busy write comes at 500000. In the first row the camera on pin 3 is
// released 1500000 later, the wheels then run for 2 * 500000, from 2000000 to 3000000, and
// headlight 3 gives 3 * 5000 = 15000 on pin 10. Level 4 gives 20000, the whole 20 ms period.
TEST_F(CommandDecodingTest, CarriesOutEachFieldInOrderAndInTime) {
    // An arc keeps one wheel steady and gives the other two pulses per half-second, each 160000
    // off and then 80000 on. One unit therefore takes 480000: code 1 with duration 02 runs from
    // 2000000 to 2960000, while the printed duration is 1000000us.
    const LineCase cases[] = {
        {"xxxxxx002xx053\n",
         {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 3 1400",
          "2000000 mraa_pwm_pulsewidth_us 3 0", "2000000 mraa_pwm_pulsewidth_us 6 2000",
          "2000000 mraa_pwm_pulsewidth_us 5 1000", "3000000 mraa_pwm_pulsewidth_us 6 0",
          "3000000 mraa_pwm_pulsewidth_us 5 0", "3000000 mraa_pwm_pulsewidth_us 10 15000"},
         "Camera to position 5\nDriving forward for 1000000us\nSet headlight to 3\n"},
        {"xxxxxx3xxxx064\n",
         {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 3 900",
          "2000000 mraa_pwm_pulsewidth_us 3 0", "2000000 mraa_pwm_pulsewidth_us 6 1000",
          "2000000 mraa_pwm_pulsewidth_us 5 2000", "2000000 mraa_pwm_pulsewidth_us 6 0",
          "2000000 mraa_pwm_pulsewidth_us 5 0", "2000000 mraa_pwm_pulsewidth_us 10 20000"},
         "Camera to position 6\nDriving backward for 0us\nSet headlight to 4\n"},
        {"xxxxxx912xx07x\n", {"0 mraa_gpio_write 13 1"}, ""},
        // The road of one command: camera 4, front-left arc of two half-seconds, headlight 1.
        {"xxxxxx102xx041\n",
         {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 3 1700",
          "2000000 mraa_pwm_pulsewidth_us 3 0", "2000000 mraa_pwm_pulsewidth_us 5 1000",
          "2000000 mraa_pwm_pulsewidth_us 6 0", "2160000 mraa_pwm_pulsewidth_us 6 2000",
          "2240000 mraa_pwm_pulsewidth_us 6 0", "2400000 mraa_pwm_pulsewidth_us 6 2000",
          "2480000 mraa_pwm_pulsewidth_us 6 0", "2640000 mraa_pwm_pulsewidth_us 6 2000",
          "2720000 mraa_pwm_pulsewidth_us 6 0", "2880000 mraa_pwm_pulsewidth_us 6 2000",
          "2960000 mraa_pwm_pulsewidth_us 6 0", "2960000 mraa_pwm_pulsewidth_us 5 0",
          "2960000 mraa_pwm_pulsewidth_us 10 5000"},
         "Camera to position 4\nFront left for 1000000us\nSet headlight to 1\n"},
        // Front right, one half-second: the right wheel pulses while the left runs.
        {"xxxxxx201xxxxx\n",
         {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 6 2000",
          "500000 mraa_pwm_pulsewidth_us 5 0", "660000 mraa_pwm_pulsewidth_us 5 1000",
          "740000 mraa_pwm_pulsewidth_us 5 0", "900000 mraa_pwm_pulsewidth_us 5 1000",
          "980000 mraa_pwm_pulsewidth_us 6 0", "980000 mraa_pwm_pulsewidth_us 5 0"},
         "Front right for 500000us\n"},
        // The back arcs: the pulsed wheel runs backward, the steady one too.
        {"xxxxxx401xxxxx\n",
         {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 5 2000",
          "500000 mraa_pwm_pulsewidth_us 6 0", "660000 mraa_pwm_pulsewidth_us 6 1000",
          "740000 mraa_pwm_pulsewidth_us 6 0", "900000 mraa_pwm_pulsewidth_us 6 1000",
          "980000 mraa_pwm_pulsewidth_us 6 0", "980000 mraa_pwm_pulsewidth_us 5 0"},
         "Back left for 500000us\n"},
        {"xxxxxx501xxxxx\n",
         {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 6 1000",
          "500000 mraa_pwm_pulsewidth_us 5 0", "660000 mraa_pwm_pulsewidth_us 5 2000",
          "740000 mraa_pwm_pulsewidth_us 5 0", "900000 mraa_pwm_pulsewidth_us 5 2000",
          "980000 mraa_pwm_pulsewidth_us 6 0", "980000 mraa_pwm_pulsewidth_us 5 0"},
         "Back right for 500000us\n"},
        {"xxxxxx600xxxxx\n",
         {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 6 1000",
          "500000 mraa_pwm_pulsewidth_us 5 1000", "500000 mraa_pwm_pulsewidth_us 6 0",
          "500000 mraa_pwm_pulsewidth_us 5 0"},
         "Turning left for 0us\n"},
        // A duration of two non-digits is 0.
        {"xxxxxx7abxxxxx\n",
         {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 6 2000",
          "500000 mraa_pwm_pulsewidth_us 5 2000", "500000 mraa_pwm_pulsewidth_us 6 0",
          "500000 mraa_pwm_pulsewidth_us 5 0"},
         "Turning right for 0us\n"},
        // Codes in no row move nothing and print nothing.
        {"xxxxxx802xxxxx\n", {"0 mraa_gpio_write 13 1"}, ""},
        {"xxxxxx 02xxxxx\n", {"0 mraa_gpio_write 13 1"}, ""},
        {"xxxxxxa02xxxxx\n", {"0 mraa_gpio_write 13 1"}, ""},
        // The keyword in another letter case is only text.
        {"xxshutdownxxx0\n",
         {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 10 0"},
         "Set headlight to 0\n"},
    };
    for (const auto& testCase : cases) {
        // GoogleTest runs SetUp once per test, so the loop calls it again for each row.
        SetUp();
        expectLine(testCase);
    }
}

// A minus sign in the first duration character gives a negative product, -2 * 500000 = -1000000,
// which is printed as it stands. The wheels are still started and stopped, all at 500000, and the
// arc has no pulses, so its pin 6 gets a single 0.
TEST_F(CommandDecodingTest, NegativeDurationsNeverWait) {
    const LineCase cases[] = {
        {"xxxxxx0-2xxxxx\n",
         {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 6 2000",
          "500000 mraa_pwm_pulsewidth_us 5 1000", "500000 mraa_pwm_pulsewidth_us 6 0",
          "500000 mraa_pwm_pulsewidth_us 5 0"},
         "Driving forward for -1000000us\n"},
        {"xxxxxx4-9xxxxx\n",
         {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 5 2000",
          "500000 mraa_pwm_pulsewidth_us 6 0", "500000 mraa_pwm_pulsewidth_us 5 0"},
         "Back left for -4500000us\n"},
    };
    for (const auto& testCase : cases) {
        SetUp();
        expectLine(testCase);
    }
}

TEST_F(CommandDecodingTest, ReadsTheCameraFieldLikeANumber) {
    // Only the parsed value counts: "5a" stops at the letter and gives 5, while "a5" gives 0. The
    // values 50, 7 and 0 match no position, so pin 3 is not touched and nothing is printed.
    const std::pair<const char*, bool> fields[] = {
        {"05", true},  {" 5", true},  {"5a", true},  {"50", false},
        {"07", false}, {"00", false}, {"a5", false},
    };
    for (const auto& [field, moves] : fields) {
        SetUp();
        // Eleven filler characters put the field at 11 and 12, and the x behind it leaves the
        // headlight alone.
        std::string line = std::string("xxxxxxxxxxx") + field + "x\n";
        if (moves) {
            expectLine({line.c_str(),
                        {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 3 1400",
                         "2000000 mraa_pwm_pulsewidth_us 3 0"},
                        "Camera to position 5\n"});
        } else {
            expectLine({line.c_str(), {"0 mraa_gpio_write 13 1"}, ""});
        }
    }
}

TEST_F(CommandDecodingTest, MovesAndReleasesTheCameraEveryTimeItIsAsked) {
    // SetUp is not called between the rounds, so the second request finds the camera already sent
    // to position 4 and must still give the same calls.
    for (int repeat = 0; repeat < 2; ++repeat) {
        expectLine({"xxxxxxxxxxx04x\n",
                    {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 3 1700",
                     "2000000 mraa_pwm_pulsewidth_us 3 0"},
                    "Camera to position 4\n"});
    }
}

TEST_F(CommandDecodingTest, AHeadlightLevelSurvivesLinesWithoutOne) {
    expectLine({"xxxxxxxxxxxxx2\n",
                {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 10 10000"},
                "Set headlight to 2\n"});
    // A 5, an x and a blank all give no call on pin 10, so the 10000 set above stays in force.
    for (const char* line : {"xxxxxxxxxxxxx5\n", "xxxxxxxxxxxxxx\n", "xxxxxxxxxxxxx \n"}) {
        expectLine({line, {"0 mraa_gpio_write 13 1"}, ""});
    }
}

TEST_F(CommandDecodingTest, NeverDecodesWhatAnEarlierLineLeftInTheBuffer) {
    struct StaleCase {
        const char* earlier;  // fills the buffer first
        LineCase shorter;
    };
    // The terminator of the shorter line must end decoding. In the last row the battery text has "
    // 5" at 11 and 12 and "0" at 13, which would read as camera 5 and headlight 0 if decoding went
    // past the terminator at 1.
    const StaleCase cases[] = {
        // Nothing past the end of the line: no camera, no manoeuvre, no headlight.
        {"xxxxxx099xx054\n", {"xxxx\n", {"0 mraa_gpio_write 13 1"}, ""}},
        // The duration is absent: the manoeuvre runs for 0.
        {"xxxxxx099xx054\n",
         {"xxxxxx0",
          {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 6 2000",
           "500000 mraa_pwm_pulsewidth_us 5 1000", "500000 mraa_pwm_pulsewidth_us 6 0",
           "500000 mraa_pwm_pulsewidth_us 5 0"},
          "Driving forward for 0us\n"}},
        // A field half inside the line is read from that half: 5, not 59.
        {"xxxxxx099xx054\n",
         {"xxxxxx05",
          {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 6 2000",
           "500000 mraa_pwm_pulsewidth_us 5 1000", "3000000 mraa_pwm_pulsewidth_us 6 0",
           "3000000 mraa_pwm_pulsewidth_us 5 0"},
          "Driving forward for 2500000us\n"}},
        {"xxxxxxxxxxx50x\n",
         {"xxxxxxxxxxx5",
          {"0 mraa_gpio_write 13 1", "500000 mraa_pwm_pulsewidth_us 3 1400",
           "2000000 mraa_pwm_pulsewidth_us 3 0"},
          "Camera to position 5\n"}},
        // The battery monitor's text, formatted in the same buffer.
        {"Battery =   500/   435\n\n", {"\n", {"0 mraa_gpio_write 13 1"}, ""}},
    };
    for (const auto& testCase : cases) {
        SetUp();
        // The earlier text is read but not executed, and SetUp must come before it, since its
        // remains have to be in the buffer when expectLine reads the shorter line.
        readLine(testCase.earlier);
        expectLine(testCase.shorter);
    }
}

TEST(ParseTwoDigitsTest, FollowsStrtolOnTheTwoCharacters) {
    // At most two characters from offset 7 count, so "123" gives 12. Signs are accepted, and 0
    // also stands for text without a number and for a line that ends at the offset, so a result of
    // 0 does not prove that a digit was there.
    const std::pair<const char*, int> cases[] = {
        {"xxxxxxx05", 5},  {"xxxxxxx 5", 5},  {"xxxxxxx5a", 5},   {"xxxxxxxa5", 0},
        {"xxxxxxx99", 99}, {"xxxxxxx-9", -9}, {"xxxxxxx+7", 7},   {"xxxxxxx--", 0},
        {"xxxxxxx", 0},    {"xxxxxxx4", 4},   {"xxxxxxx123", 12},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(parseTwoDigits(line, 7), expected) << line;
    }
}

}  // namespace
