// The controller as a whole program: start-up, command intake and the ways it ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "program_harness.h"

namespace {

// The start-up removal of Commands.txt prints this when there is no such file, so a run that
// begins without a stale command has exactly this line on standard error, and one that begins with
// a stale command has none.
const std::string noCommandFileComplaint =
    "rm: cannot remove 'Commands.txt': No such file or directory\n";

// At speed 1 the simulated waits last as long as real ones. At 100 a wait of one second takes
// about 10 ms, which keeps these tests short.
ProgramRun::Options simOptions() {
    return simProgram({{"K47_SIM_SPEED", "100"}});
}

// Takes the raw status of waitpid. The -1 stands for a death by signal, or for a run that did not
// end, and cannot be mistaken for an exit code, which lies between 0 and 255.
int exitCode(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StartUpTest, RemovesAStaleCommandFileWithoutTakingIt) {
    ProgramRun::Options options = simOptions();
    // The file is there before the controller starts, so it can only be the start-up that finds
    // it.
    options.prepare = [](const std::string& workDir) {
        writeFile(workDir + "/Commands.txt", "xxxxxx002xx053\n");
    };
    ProgramRun program(options);
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    EXPECT_FALSE(fileExists(program.path("Commands.txt")));
    // A command that is taken leaves a copy of the picture under this name, so its absence shows
    // that the stale line was removed without being carried out.
    EXPECT_FALSE(fileExists(program.path("K47_CommandFree.bmp")));
    EXPECT_EQ(commandOutput(program.stdoutText()), "");
    EXPECT_EQ(program.stderrText(), "");
    EXPECT_TRUE(program.running());
}

TEST(CommandIntakeTest, ConsumesEchoesAndSignalsFreeForEachCommandInTurn) {
    ProgramRun program(simOptions());
    program.start();
    ASSERT_TRUE(program.waitUntilReady());

    ASSERT_TRUE(program.runCommand("abc\n"));
    // The line is too short to ask for any action, so the echo is all that is printed. It keeps
    // the newline inside the quotes.
    EXPECT_EQ(commandOutput(program.stdoutText()), "commandsLine='abc\n'\n");
    EXPECT_EQ(readFile(program.path("K47_CommandFree.bmp")),
              readFile(program.path("IndicationPicture.bmp")));
    // Pin 13 is the busy indicator. Going low is the last step of a command, after the picture has
    // been copied.
    EXPECT_EQ(program.trace().back().call, "mraa_gpio_write 13 0");

    // The second command's picture is a fresh copy, not the first one's left in place.
    writeFile(program.path("IndicationPicture.bmp"), "second picture");
    // Only the first line of a file counts. The echo ends at the carriage return, and neither the
    // newline after it nor the second line shows up.
    ASSERT_TRUE(program.runCommand("def\r\nignored\n"));
    EXPECT_EQ(commandOutput(program.stdoutText()), "commandsLine='abc\n'\ncommandsLine='def\r'\n");
    EXPECT_EQ(readFile(program.path("K47_CommandFree.bmp")), "second picture");
    EXPECT_EQ(program.trace().back().call, "mraa_gpio_write 13 0");
    // One complaint, from the start-up; taking the two command files added no other.
    EXPECT_EQ(program.stderrText(), noCommandFileComplaint);
    EXPECT_TRUE(program.running());
}

TEST(CommandIntakeTest, AMissingPictureLeavesTheEarlierCopyAndTheControllerRunning) {
    ProgramRun::Options options = simOptions();
    options.withPicture = false;
    options.prepare = [](const std::string& workDir) {
        writeFile(workDir + "/K47_CommandFree.bmp", "earlier copy");
    };
    ProgramRun program(options);
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    // Standard output accumulates, so the second expected text contains the first. The text also
    // selects which command to drop.
    for (const std::string echo :
         {"commandsLine='one\n'\n", "commandsLine='one\n'\ncommandsLine='two\n'\n"}) {
        program.dropCommand(echo == "commandsLine='one\n'\n" ? "one\n" : "two\n");
        // The echo, the removed file and the low pin must all hold in the same look, because they
        // come about one after the other while a command is handled.
        ASSERT_TRUE(program.waitFor([&] {
            return program.stdoutText() == echo && !fileExists(program.path("Commands.txt")) &&
                   program.lastBusyWrite() == "mraa_gpio_write 13 0";
        }));
    }
    EXPECT_EQ(readFile(program.path("K47_CommandFree.bmp")), "earlier copy");
    // Only the file name is looked for, since the start-up complaint about Commands.txt is on
    // standard error too.
    EXPECT_NE(program.stderrText().find("IndicationPicture.bmp"), std::string::npos);
    EXPECT_TRUE(program.running());
}

class UnprivilegedIntakeTest : public UnprivilegedProgramTest {};

TEST_F(UnprivilegedIntakeTest, ACommandFileItMayNotWriteStaysUntaken) {
    ProgramRun& program = startUnprivileged(simOptions());
    ASSERT_TRUE(program.waitUntilReady());
    // Mode 0444 lets the controller read the file but not write it. Root would pass the access
    // test whatever the mode, hence the unprivileged run.
    program.dropCommand("xxxxxx002xx053\n", 0444);
    // Give the spinning loop plenty of passes; then the file must still be there untouched.
    usleep(200000);
    EXPECT_TRUE(fileExists(program.path("Commands.txt")));
    EXPECT_EQ(commandOutput(program.stdoutText()), "");
    EXPECT_TRUE(program.running());
    // Once the command source lets go of it, it is taken.
    unlink(program.path("Commands.txt").c_str());
    ASSERT_TRUE(program.runCommand("later\n"));
    EXPECT_EQ(commandOutput(program.stdoutText()), "commandsLine='later\n'\n");
}

TEST_F(UnprivilegedIntakeTest, ACommandFileThatCannotBeOpenedEndsTheLoopWithStatusZero) {
    ProgramRun& program = startUnprivileged(simOptions());
    ASSERT_TRUE(program.waitUntilReady());
    // Writable but not readable: the access test passes and the open fails.
    program.dropCommand("xxxxxx002xx053\n", 0200);

    int status = program.waitForExit();
    ASSERT_NE(status, -1) << "the controller did not end";
    EXPECT_EQ(exitCode(status), 0);
    EXPECT_EQ(commandOutput(program.stdoutText()), "Can't open Commands.txt!\n");
    // The failed open still goes through the usual end of a command: the file is removed, the
    // picture copied and pin 13 set low before the program ends.
    EXPECT_FALSE(fileExists(program.path("Commands.txt")));
    EXPECT_EQ(readFile(program.path("K47_CommandFree.bmp")),
              readFile(program.path("IndicationPicture.bmp")));
    EXPECT_EQ(program.trace().back().call, "mraa_gpio_write 13 0");
}

struct FailedStartCase {
    const char* name;
    std::string program;
    std::map<std::string, std::string> env;
};

TEST(StartUpTest, EndsWithStatusOneAndThePinMessageWhenTheBusyIndicatorDoesNotOpen) {
    std::vector<FailedStartCase> cases = {
        {"simulated board", K47C1_SIM_PATH, {{"K47_SIM_FAIL_PINS", "13"}}},
#ifdef K47C1_BOARD_PATH
        // libmraa finds no supported platform on this host: this run proves the board
        // program calls the real library.
        {"real libmraa", K47C1_BOARD_PATH, {}},
#endif
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ProgramRun::Options options;
        // Built from empty options rather than simOptions(), because each row names its own
        // program and environment.
        options.program = testCase.program;
        options.env = testCase.env;
        options.prepare = [](const std::string& workDir) {
            writeFile(workDir + "/Commands.txt", "xxxxxx002xx053\n");
        };
        ProgramRun program(options);
        program.start();
        int status = program.waitForExit();
        ASSERT_NE(status, -1);
        EXPECT_EQ(exitCode(status), 1);
        // An exact comparison: the message has no newline at its end, and nothing else may be
        // printed.
        EXPECT_EQ(program.stderrText(),
                  "Are you sure that pin 13 you requested is valid on your platform?");
        EXPECT_EQ(program.stdoutText(), "");
        // No command was taken.
        EXPECT_TRUE(fileExists(program.path("Commands.txt")));
    }
}

TEST(StartUpTest, ASimulatedBoardSettingThatDoesNotParseStopsWithStatusTwo) {
    ProgramRun::Options options = simOptions();
    options.env["K47_SIM_BATTERY"] = "full";
    ProgramRun program(options);
    program.start();
    int status = program.waitForExit();
    ASSERT_NE(status, -1);
    // Status 2 marks a setting that was refused, as opposed to status 1 for a pin that does not
    // open.
    EXPECT_EQ(exitCode(status), 2);
    EXPECT_NE(program.stderrText().find("K47_SIM_BATTERY='full'"), std::string::npos);
    EXPECT_EQ(program.stdoutText(), "");
}

}  // namespace
