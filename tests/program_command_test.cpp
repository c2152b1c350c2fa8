// One command's road through the whole program, in virtual time.
#include <gtest/gtest.h>

#include <cstdlib>

#include "program_harness.h"

namespace {

TEST(CommandRoadTest, CarriesOutACameraMoveAnArcAndAHeadlightLevel) {
    ProgramRun::Options options;
    options.program = K47C1_SIM_PATH;
    options.env = {{"K47_SIM_SPEED", "20"}};
    ProgramRun program(options);
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    size_t startUpCalls = program.trace().size();
    ASSERT_TRUE(program.runCommand("xxxxxx102xx041\n"));

    EXPECT_EQ(program.stdoutText(),
              "commandsLine='xxxxxx102xx041\n'\nCamera to position 4\n"
              "Front left for 1000000us\nSet headlight to 1\n");
    EXPECT_FALSE(fileExists(program.path("Commands.txt")));
    EXPECT_EQ(readFile(program.path("K47_CommandFree.bmp")),
              readFile(program.path("IndicationPicture.bmp")));

    // Virtual microseconds from the busy indicator going high.
    const std::pair<long long, const char*> expected[] = {
        {0, "mraa_gpio_write 13 1"},
        {500000, "mraa_pwm_pulsewidth_us 3 1700"},
        {2000000, "mraa_pwm_pulsewidth_us 3 0"},
        {2000000, "mraa_pwm_pulsewidth_us 5 1000"},
        {2000000, "mraa_pwm_pulsewidth_us 6 0"},
        {2160000, "mraa_pwm_pulsewidth_us 6 2000"},
        {2240000, "mraa_pwm_pulsewidth_us 6 0"},
        {2400000, "mraa_pwm_pulsewidth_us 6 2000"},
        {2480000, "mraa_pwm_pulsewidth_us 6 0"},
        {2640000, "mraa_pwm_pulsewidth_us 6 2000"},
        {2720000, "mraa_pwm_pulsewidth_us 6 0"},
        {2880000, "mraa_pwm_pulsewidth_us 6 2000"},
        {2960000, "mraa_pwm_pulsewidth_us 6 0"},
        {2960000, "mraa_pwm_pulsewidth_us 5 0"},
        {2960000, "mraa_pwm_pulsewidth_us 10 5000"},
    };
    std::vector<TraceLine> trace = program.trace();
    // Then rm and cp, which take real time, and the busy indicator low.
    ASSERT_EQ(trace.size(), startUpCalls + std::size(expected) + 1);
    EXPECT_EQ(trace.back().call, "mraa_gpio_write 13 0");
    long long busyHighUs = trace[startUpCalls].timeUs;
    // Waits are exact in virtual time; the rest is real time running 20 times as fast.
    constexpr long long toleranceUs = 40000;
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const TraceLine& line = trace[startUpCalls + i];
        EXPECT_EQ(line.call, expected[i].second);
        EXPECT_LE(std::llabs(line.timeUs - busyHighUs - expected[i].first), toleranceUs);
    }
}

}  // namespace
