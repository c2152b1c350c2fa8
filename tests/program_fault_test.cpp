// Faults and bad input, one row each: the controller keeps working as it should and loses
// no command. Signals in the middle of a wait have their own table (program_safe_stop_test).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <functional>

#include "program_harness.h"

namespace {

// 2000 bytes of noise: a short string, a NUL, then bytes of every kind but the line ends,
// with the shutdown keyword in among them where no string reaches it.
std::string binaryNoise() {
    // The NUL is added by itself because a string made from a literal would stop at it. Code that
    // reads the content as a C string sees just the three bytes before it, which is the output the
    // row expects.
    std::string noise = "n0\x7f";
    noise += '\0';
    // A fixed start value gives the same bytes in each run, so a failure can be repeated. The
    // multiplication wraps around, which is well defined for unsigned numbers, and the byte comes
    // from bits 16 to 23 because the lowest bits of such a generator repeat quickly.
    unsigned state = 12345;
    while (noise.size() < 2000) {
        state = state * 1103515245 + 12345;
        char byte = char(state >> 16);
        if (byte != '\n' && byte != '\r') noise += byte;
    }
    // Eight bytes replace eight, so the size stays 2000. Position 500 lies far behind the NUL at
    // position 3; the row then checks that "init 0" was not called.
    noise.replace(500, 8, "ShutDown");
    return noise;
}

// A row gives its environment, its command file and the exact output, battery lines left out. The
// last member is null where the output alone decides.
struct FaultCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::string commandFile;
    std::string expectedOutput;
    bool unreadable;  // the command file may be written but not read
    bool withPicture;
    std::function<void(ProgramRun&)> check;  // what else the row must show
};

// Sent after a row's own command to prove that the loop still works: direction 0 for one half
// second, which is 500000us, then camera 5 and headlight 3.
const std::string followUp = "xxxxxx001xx053\n";
const std::string followUpOutput =
    "commandsLine='xxxxxx001xx053\n'\nCamera to position 5\nDriving forward for 500000us\n"
    "Set headlight to 3\n";

TEST(FaultTableTest, TheControllerKeepsWorkingAndLosesNothing) {
    const FaultCase cases[] = {
        {"empty command file", {}, "", "commandsLine=''\n", false, true, nullptr},
        {"only CR", {}, "\r", "commandsLine='\r'\n", false, true, nullptr},
        {"binary noise with NUL bytes",
         {},
         binaryNoise(),
         "commandsLine='n0\x7f'\n",
         false,
         true,
         [](ProgramRun& program) { EXPECT_EQ(program.countCalls("init 0"), 0); }},
        {"unreadable command file",
         {},
         "xxxxxx002xx053\n",
         "Can't open Commands.txt!\n",
         true,
         true,
         nullptr},
        {"IndicationPicture.bmp missing",
         {},
         "xxxxxxxxxxxxx1\n",
         "commandsLine='xxxxxxxxxxxxx1\n'\nSet headlight to 1\n",
         false,
         false,
         [](ProgramRun& program) {
             // Without the original there is nothing to copy, so the free picture cannot appear.
             // The command is still carried out and its file removed.
             EXPECT_FALSE(fileExists(program.path("K47_CommandFree.bmp")));
             EXPECT_NE(program.stderrText().find("IndicationPicture.bmp"), std::string::npos);
         }},
        {"a PWM output and the analogue input do not open",
         {{"K47_SIM_FAIL_PINS", "5,2"}, {"K47_SIM_HALT_AFTER", "never"}},
         "xxxxxx002xxxxx\n",
         "commandsLine='xxxxxx002xxxxx\n'\nDriving forward for 1000000us\n",
         false,
         true,
         [](ProgramRun& program) {
             // A call on the output that did not open is traced with "-" in place of the pin
             // number. Pin 6 must go on pulsing beside it.
             EXPECT_GT(program.countCalls("mraa_pwm_pulsewidth_us - 1000"), 0);
             EXPECT_GT(program.countCalls("mraa_pwm_pulsewidth_us 6 2000"), 0);
             EXPECT_NE(program.stderrText().find(
                           "The PWM output on pin 5 could not be opened; carrying on without it\n"
                           "The analogue input on pin 2 could not be opened; carrying on "
                           "without it\n"),
                       std::string::npos);
         }},
        {"a failing battery read",
         {{"K47_SIM_SPEED", "1000"}, {"K47_SIM_BATTERY", "-1"}, {"K47_SIM_HALT_AFTER", "never"}},
         "xxxxxxxxxxxxx4\n",
         "commandsLine='xxxxxxxxxxxxx4\n'\nSet headlight to 4\n",
         false,
         true,
         [](ProgramRun& program) {
             // Read as it is, logged, and taken as a low battery.
             EXPECT_TRUE(program.waitFor([&] {
                 return program.stdoutText().find(
                            "batteryStatus=-1.00000\nBattery low! Shutting down...\n") !=
                        std::string::npos;
             }));
             EXPECT_GT(program.countCalls("init 0"), 0);
         }},
        {"init 0 has no effect",
         {{"K47_SIM_SPEED", "100"}, {"K47_SIM_HALT_AFTER", "never"}},
         "ShutDownxxxxx2\n",
         "commandsLine='ShutDownxxxxx2\n'\nShutting down IOT2020!\nSet headlight to 2\n",
         false,
         true,
         [](ProgramRun& program) { EXPECT_GT(program.countCalls("init 0"), 0); }},
        {"slow board calls",
         {{"K47_SIM_CALL_US", "2000"}},
         "xxxxxx102xx041\n",
         "commandsLine='xxxxxx102xx041\n'\nCamera to position 4\nFront left for 1000000us\n"
         "Set headlight to 1\n",
         false,
         true,
         [](ProgramRun& program) {
             // The follow-up has already run when this check is made and has raised the busy
             // indicator again, so only the first rise is kept. The 14 calls add 28000us to the
             // waits, which puts the headlight at 2988000us.
             long long busyHighUs = -1;
             long long headlightUs = -1;
             for (const auto& line : program.trace()) {
                 if (line.call == "mraa_gpio_write 13 1" && busyHighUs < 0)
                     busyHighUs = line.timeUs;
                 if (line.call == "mraa_pwm_pulsewidth_us 10 5000") headlightUs = line.timeUs;
             }
             // The waits, plus 2 ms for each of the 14 calls before the headlight's.
             EXPECT_EQ(headlightUs - busyHighUs, 2960000 + 14 * 2000);
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        if (testCase.unreadable) {
            std::string reason;
            // Root may read a file whatever its mode, so this row proves nothing unless the
            // program runs as another user. Where that is impossible the row is skipped with a
            // printed reason and the others still run.
            if (!canRunUnprivileged(reason)) {
                printf("skipped row '%s': %s\n", testCase.name, reason.c_str());
                continue;
            }
        }
        ProgramRun::Options options = simProgram({{"K47_SIM_SPEED", "20"}});
        // The row's values replace those set above: the battery row runs at speed 1000 rather than
        // 20.
        for (const auto& [name, value] : testCase.env) options.env[name] = value;
        options.unprivileged = testCase.unreadable;
        options.withPicture = testCase.withPicture;
        ProgramRun program(options);
        program.start();
        ASSERT_TRUE(program.waitUntilReady());

        if (testCase.unreadable) {
            // Mode 0200 lets the owner write but not read.
            program.dropCommand(testCase.commandFile, 0200);
        } else {
            program.dropCommand(testCase.commandFile);
        }
        // All three conditions are needed before the next command may be dropped: the output can
        // be complete while the file still exists or the busy indicator is still high. Comparing
        // the whole output also catches a command that was carried out twice or printed something
        // extra.
        auto consumed = [&](const std::string& expected) {
            return program.waitFor([&] {
                return commandOutput(program.stdoutText()) == expected &&
                       !fileExists(program.path("Commands.txt")) &&
                       program.lastBusyWrite() == "mraa_gpio_write 13 0";
            });
        };
        EXPECT_TRUE(consumed(testCase.expectedOutput))
            << "output: " << commandOutput(program.stdoutText());

        if (testCase.unreadable) {
            // This one ends the loop, as it must, after removing the file: status 0.
            int status = program.waitForExit();
            // waitForExit gives -1 when the time ran out, and that must be ruled out before the
            // status macros are applied.
            ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
        } else {
            program.dropCommand(followUp);
            // The output file is never emptied between the two commands, so the expected text is
            // the sum of both.
            EXPECT_TRUE(consumed(testCase.expectedOutput + followUpOutput))
                << "output: " << commandOutput(program.stdoutText());
            EXPECT_TRUE(program.running());
        }
        // Run last, so that a count in the trace or a search in stderr covers the whole run,
        // follow-up included.
        if (testCase.check) testCase.check(program);
    }
}

}  // namespace
