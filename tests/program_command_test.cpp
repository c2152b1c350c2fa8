// One command's road through the whole program, in virtual time.
#include <gtest/gtest.h>

#include "program_harness.h"

namespace {

// The line asks for direction 1 over 02 half seconds, camera position 4 and headlight level 1. It
// shows that the three parts run one after the other, camera first and headlight last.
TEST(CommandRoadTest, CarriesOutACameraMoveAnArcAndAHeadlightLevel) {
    ProgramRun program(simProgram({{"K47_SIM_SPEED", "20"}}));
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    // Calls made while starting up are counted now, so that the comparison below begins with the
    // command's own first call.
    size_t startUpCalls = program.trace().size();
    ASSERT_TRUE(program.runCommand("xxxxxx102xx041\n"));

    EXPECT_EQ(program.stdoutText(),
              "commandsLine='xxxxxx102xx041\n'\nCamera to position 4\n"
              "Front left for 1000000us\nSet headlight to 1\n");
    // The hand-over back to the sender: the command file is gone and the free picture is a full
    // copy of the original.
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
        {2960000, "mraa_gpio_write 13 0"},
    };
    std::vector<TraceLine> trace = program.trace();
    // Extra calls fail here as well as missing ones, and the loop below may index without a check.
    // In the arc pin 6 rests 160 ms and runs 80 ms, four times over, which makes the 960 ms
    // between 2000000 and 2960000.
    ASSERT_EQ(trace.size(), startUpCalls + std::size(expected));
    long long busyHighUs = trace[startUpCalls].timeUs;
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const TraceLine& line = trace[startUpCalls + i];
        EXPECT_EQ(line.call, expected[i].second);
        // A command's own work takes no virtual time, only its waits do.
        EXPECT_EQ(line.timeUs - busyHighUs, expected[i].first);
    }
}

}  // namespace
