// Halting the board as a whole program: on command, on a low battery, and when the halt
// has no effect.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include "program_harness.h"

namespace {

// The virtual time of the first trace line with call, or -1.
long long timeOf(const std::vector<TraceLine>& trace, const std::string& call) {
    auto found = std::find_if(trace.begin(), trace.end(),
                              [&](const TraceLine& line) { return line.call == call; });
    return found == trace.end() ? -1 : found->timeUs;
}

// The operating system's shutdown is a SIGTERM: the controller stops the vehicle.
testing::AssertionResult endsWithPoweroffAndSafeStop(const std::vector<TraceLine>& trace) {
    std::vector<std::string> ending = {"poweroff"};
    ending.insert(ending.end(), safeStopCalls.begin(), safeStopCalls.end());
    return endsAtOnceWith(trace, ending);
}

// Idle time flows in real time at the board's speed: a host that keeps the controller from
// its next pass for a moment makes that pass late by the moment times the speed. The speeds
// below leave a quarter of a second of real time within the bounds of the lateness checks.

TEST(ProgramPowerTest, AShutdownCommandHaltsTheBoardAfterCarryingOutItsLine) {
    ProgramRun program(simProgram({{"K47_SIM_SPEED", "20"}}));
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    program.dropCommand("xxxxxx002xx053ShutDown\n");
    int status = program.waitForExit();
    ASSERT_TRUE(endedBySignal(status, SIGTERM)) << "status " << status;

    EXPECT_EQ(commandOutput(program.stdoutText()),
              "commandsLine='xxxxxx002xx053ShutDown\n'\nShutting down IOT2020!\n"
              "Camera to position 5\nDriving forward for 1000000us\nSet headlight to 3\n"
              "Stopped by signal 15\n");
    EXPECT_FALSE(fileExists(program.path("Commands.txt")));
    EXPECT_EQ(readFile(program.path("K47_CommandFree.bmp")),
              readFile(program.path("IndicationPicture.bmp")));
    std::vector<TraceLine> trace = program.trace();
    ASSERT_TRUE(endsWithPoweroffAndSafeStop(trace));
    long long poweroffUs = trace[trace.size() - safeStopCalls.size() - 1].timeUs;
    long long busyHighUs = timeOf(trace, "mraa_gpio_write 13 1");
    long long haltUs = timeOf(trace, "init 0");
    // Ten one-second blinks, then the halt; the operating system stops us 5 s later, while
    // the controller idles.
    EXPECT_EQ(haltUs - busyHighUs, 10000000);
    EXPECT_EQ(countOf(readFile(program.path("../trace")), "mraa_pwm_pulsewidth_us 10 20000"), 10);
    // Never early; late only by what a busy host adds to the idle clock.
    EXPECT_GE(poweroffUs - haltUs, 5000000);
    EXPECT_LT(poweroffUs - haltUs, 10000000);
    // The line was carried out and the command consumed before the poweroff.
    EXPECT_EQ(trace[trace.size() - safeStopCalls.size() - 2].call, "mraa_gpio_write 13 0");
}

TEST(ProgramPowerTest, WhenTheHaltHasNoEffectTheControllerGoesOnTakingCommands) {
    ProgramRun program(simProgram({{"K47_SIM_SPEED", "200"}, {"K47_SIM_HALT_AFTER", "never"}}));
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    ASSERT_TRUE(program.runCommand("ShutDownxxxxx1\n"));
    ASSERT_TRUE(program.runCommand("xxxxxxxxxxxxx2\n"));
    EXPECT_EQ(commandOutput(program.stdoutText()),
              "commandsLine='ShutDownxxxxx1\n'\nShutting down IOT2020!\nSet headlight to 1\n"
              "commandsLine='xxxxxxxxxxxxx2\n'\nSet headlight to 2\n");
    EXPECT_TRUE(program.running());
}

TEST(ProgramPowerTest, ALowReadingHaltsTheBoardAtTheNextCheck) {
    ProgramRun::Options options = simProgram({{"K47_SIM_SPEED", "40"}});
    options.env["K47_SIM_BATTERY_FILE"] = "level";  // relative to the working directory
    options.prepare = [](const std::string& workDir) { writeFile(workDir + "/level", "700\n"); };
    ProgramRun program(options);
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    ASSERT_TRUE(program.waitFor([&] { return fileExists(program.path("Battery.txt")); }));
    ASSERT_TRUE(program.waitFor(
        [&] { return readFile(program.path("Battery.txt")) == "Battery =   700/   435\n\n"; }));
    writeFile(program.path("level"), "435\n");

    int status = program.waitForExit();
    ASSERT_TRUE(endedBySignal(status, SIGTERM)) << "status " << status;
    // One check or more may read 700 before the new level is written.
    std::string out = program.stdoutText();
    const std::string firstReading = "batteryStatus=700.00000\n";
    while (out.rfind(firstReading + firstReading, 0) == 0) out.erase(0, firstReading.size());
    EXPECT_EQ(out,
              "batteryStatus=700.00000\nbatteryStatus=435.00000\nBattery low! Shutting down...\n"
              "Stopped by signal 15\n");
    EXPECT_EQ(readFile(program.path("Battery.txt")), "Battery =   435/   435\n\n");

    std::vector<TraceLine> trace = program.trace();
    long long firstReadUs = timeOf(trace, "mraa_aio_read 2 700");
    long long firstBlinkUs = timeOf(trace, "mraa_pwm_pulsewidth_us 10 20000");
    long long haltUs = timeOf(trace, "init 0");
    EXPECT_GE(firstReadUs, 31000000);
    EXPECT_LT(firstReadUs, 41000000);  // not a whole interval late
    EXPECT_EQ(firstBlinkUs, timeOf(trace, "mraa_aio_read 2 435"));
    EXPECT_EQ(haltUs - firstBlinkUs, 50000000);
    EXPECT_EQ(countOf(readFile(program.path("../trace")), "mraa_pwm_pulsewidth_us 10 20000"), 50);
    ASSERT_TRUE(endsWithPoweroffAndSafeStop(trace));
    // The poweroff comes during the 100 s of waiting for it, and the stop right then.
    EXPECT_EQ(trace.back().timeUs - haltUs, 5000000);
}

TEST(ProgramPowerTest, WhenTheHaltHasNoEffectALowBatteryHaltsAgainAtTheNextCheck) {
    ProgramRun program(simProgram(
        {{"K47_SIM_SPEED", "20"}, {"K47_SIM_BATTERY", "-1"}, {"K47_SIM_HALT_AFTER", "never"}}));
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    const std::string oneCheck = "batteryStatus=-1.00000\nBattery low! Shutting down...\n";
    // 212 s of the board's time: 11 s of real time.
    ASSERT_TRUE(program.waitFor([&] { return program.stdoutText() == oneCheck + oneCheck; },
                                std::chrono::seconds(60)));
    EXPECT_EQ(readFile(program.path("Battery.txt")), "Battery =    -1/   435\n\n");
    std::vector<TraceLine> trace = program.trace();
    std::vector<long long> readings;
    for (const auto& line : trace) {
        if (line.call == "mraa_aio_read 2 -1") readings.push_back(line.timeUs);
    }
    ASSERT_GE(readings.size(), 2u);
    // The next check comes on the first pass more than 30 whole seconds after the 100 s
    // of waiting for the halt (idle time flows in real time, so a busy host adds a little).
    long long waitEndS = (timeOf(trace, "init 0") + 100000000) / 1000000;
    EXPECT_GE(readings[1], (waitEndS + 31) * 1000000);
    EXPECT_LT(readings[1], (waitEndS + 36) * 1000000);
    EXPECT_TRUE(program.running());
}

class UnprivilegedPowerTest : public UnprivilegedProgramTest {};

TEST_F(UnprivilegedPowerTest, APassThatCannotOpenTheCommandFileStillRunsADueCheck) {
    // Every board call takes 31 s, so the pass that finds the command file always ends
    // with a check due.
    ProgramRun& program = startUnprivileged(
        simProgram({{"K47_SIM_SPEED", "10000"}, {"K47_SIM_CALL_US", "31000000"}}));
    ASSERT_TRUE(program.waitUntilReady());
    program.dropCommand("xxxxxx002xx053\n", 0200);

    int status = program.waitForExit();
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string out = program.stdoutText();
    const std::string ending = "Can't open Commands.txt!\nbatteryStatus=700.00000\n";
    ASSERT_GE(out.size(), ending.size());
    EXPECT_EQ(out.substr(out.size() - ending.size()), ending);
    std::vector<TraceLine> trace = program.trace();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[trace.size() - 2].call, "mraa_gpio_write 13 0");
    EXPECT_EQ(trace.back().call, "mraa_aio_read 2 700");
}

}  // namespace
