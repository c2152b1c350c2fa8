// k47c1-send against the controller on the simulated board.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "program_harness.h"

// POSIX leaves it to the program to declare this; posix_spawn is given it below so that a sender
// started directly has the same environment as one started through popen.
extern char** environ;

namespace {

struct SendRun {
    int exitStatus;  // -1 when it did not end normally
    std::string output;
};

// Starts k47c1-send with arguments (single-quoted for the shell) under a time limit.
FILE* startSend(const std::vector<std::string>& arguments) {
    // A sender that hangs is ended after 120 s, and timeout then exits with 124, a status no test
    // here expects. So a hang shows up as a failed check instead of blocking the run. An argument
    // must not contain a single quote itself, while an empty one still arrives, as ''.
    std::string command = std::string("timeout 120 ") + K47C1_SEND_PATH;
    for (const auto& argument : arguments) command += " '" + argument + "'";
    // popen reads only standard output, so the messages on standard error are folded into it. It
    // returns without waiting for the sender, which is what lets a test have many of them running
    // together.
    return popen((command + " 2>&1 </dev/null").c_str(), "r");
}

SendRun finishSend(FILE* pipe) {
    // Starts at -1 so that an ending which is not a normal exit can never be mistaken for exit
    // status 0.
    SendRun run{-1, ""};
    int status = finishPipe(pipe, run.output);
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
    return run;
}

SendRun runSend(const std::vector<std::string>& arguments) {
    return finishSend(startSend(arguments));
}

// Returned by value, so a test can change its own copy, such as withPicture or unprivileged,
// before starting the program with it.
ProgramRun::Options fastSim() {
    return simProgram({{"K47_SIM_SPEED", "2000"}, {"K47_SIM_HALT_AFTER", "never"}});
}

TEST(SendProgramTest, TwentySendersAtOnceAreEachCarriedOutOnce) {
    ProgramRun program(fastSim());
    program.start();
    ASSERT_TRUE(program.waitUntilReady());

    std::vector<FILE*> senders;
    // Each sender gets its own duration, in half-second steps from 0.5 to 10. That makes the
    // twenty commands distinguishable in the controller's output.
    for (int i = 1; i <= 20; ++i) {
        senders.push_back(startSend({"-d", program.workDir(), "-t", "60", "-m", "turn-left", "-s",
                                     std::to_string(i / 2.0)}));
        ASSERT_NE(senders.back(), nullptr);
    }
    // Collected only after all twenty have been started. Finishing each one inside the loop above
    // would run them one after another and never make them compete.
    for (FILE* sender : senders) {
        SendRun run = finishSend(sender);
        EXPECT_EQ(run.exitStatus, 0) << run.output;
    }
    std::string out = commandOutput(program.stdoutText());
    // Together with the loop below this rules out both repeats and strays: twenty lines in total,
    // and each of the twenty expected ones exactly once.
    EXPECT_EQ(countOf(out, "commandsLine="), 20);
    for (int i = 1; i <= 20; ++i) {
        // The text takes 30 characters and its terminating null, so it just fits. The two digits
        // count half seconds: i = 7 was sent as 3.5 seconds and is looked for as 07.
        char line[32];
        snprintf(line, sizeof line, "commandsLine='xxxxxx6%02dxxxxx\n'", i);
        EXPECT_EQ(countOf(out, line), 1) << line;
    }
    EXPECT_FALSE(fileExists(program.path("Commands.txt")));
}

// A short -t does not make it withdraw, and call not run, a command that is running.
TEST(SendProgramTest, ACommandLongerThanTheTimeoutIsWaitedForNotWithdrawn) {
    ProgramRun program(simProgram({{"K47_SIM_SPEED", "1"}}));
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    // The 006 is six half seconds, the 3000000us looked for below, and so three times the limit
    // given with -t. At the speed fastSim uses, the command would be over long before that limit.
    SendRun run = runSend({"-d", program.workDir(), "-t", "1", "xxxxxx006xxxxx"});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(countOf(commandOutput(program.stdoutText()), "Driving forward for 3000000us"), 1);
}

TEST(SendProgramTest, SaysCarriedOutButNotFreeWhenThePictureIsMissing) {
    ProgramRun::Options options = fastSim();
    // Without the picture the controller has nothing to copy as its free signal, although it still
    // carries out the command and removes the file.
    options.withPicture = false;
    ProgramRun program(options);
    program.start();
    ASSERT_TRUE(program.waitUntilReady());

    SendRun run = runSend({"-d", program.workDir(), "-t", "2", "-m", "forward", "-s", "0.5"});
    // Status 3 is kept apart from 1, which means not carried out: after a 3 the movement has
    // already happened, and sending the command again would repeat it.
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_NE(run.output.find("was carried out, but the controller did not signal free"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(countOf(program.stdoutText(), "commandsLine='xxxxxx001xxxxx\n'"), 1);
}

// A controller that cannot open the command file (written here so that the controller's
// user may write it but not read it) removes it unread: the sender says that it was not
// carried out.
TEST(SendProgramTest, SaysNotCarriedOutForACommandTheControllerCouldNotOpen) {
    std::string reason;
    if (!canRunUnprivileged(reason)) GTEST_SKIP() << reason;
    ProgramRun::Options options = fastSim();
    options.unprivileged = true;
    ProgramRun program(options);
    program.start();
    ASSERT_TRUE(program.waitUntilReady());

    // Built by hand because startSend has no place for a umask. 044 takes the read permission from
    // group and others and leaves write permission alone: a file asked for with 0666 comes out as
    // 0622.
    SendRun run =
        finishSend(popen(("umask 044; timeout 120 '" + std::string(K47C1_SEND_PATH) +
                          "' -t 5 -d '" + program.workDir() + "' xxxxxx002xx053 2>&1 </dev/null")
                             .c_str(),
                         "r"));
    EXPECT_EQ(run.exitStatus, 1) << run.output;
    EXPECT_NE(run.output.find("removed unread"), std::string::npos) << run.output;
    EXPECT_NE(program.stdoutText().find("Can't open Commands.txt!"), std::string::npos);
    EXPECT_FALSE(fileExists(program.path("Commands.txt")));
    EXPECT_FALSE(fileExists(program.path(".Commands.txt.unread")));
}

// The names in dir that begin with prefix.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* directory = opendir(dir.c_str());
    while (dirent* entry = directory == nullptr ? nullptr : readdir(directory)) {
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // plain starts-with test.
        if (std::string(entry->d_name).rfind(prefix, 0) == 0) names.push_back(entry->d_name);
    }
    if (directory != nullptr) closedir(directory);
    return names;
}

// Ended by a signal while a command ahead of its own is pending, it takes its temporary file
// away, leaves that command alone and ends by the signal.
TEST(SendProgramTest, ASignalWhileItWaitsItsTurnTakesItsTemporaryFileAway) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        TemporaryDirectory dir("k47c1-send");
        // No controller runs in this test, so this command stays pending and the sender keeps
        // waiting behind it until the signal comes.
        writeFile(dir.path("Commands.txt"), "xxxxxx002xxxxx\n");
        std::string program = K47C1_SEND_PATH;
        std::vector<std::string> arguments = {program, "-t",       "60",
                                              "-d",    dir.path(), "xxxxxx004xxxxx"};
        std::vector<char*> argv;
        // The pointers lead into the strings of arguments, so that vector must neither change nor
        // go away before posix_spawn has been called.
        for (auto& argument : arguments) argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        // With the signals at their defaults, as a shell's foreground job has them.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // The set of signals prepared above has no effect without this flag. An ignored signal
        // stays ignored across exec, so a test run under nohup would otherwise start a sender that
        // ignores SIGHUP.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        pid_t sender = 0;
        // Started directly and not through popen: the process id is then the sender's own, so kill
        // reaches it and not a shell or timeout, and waitpid reports how the sender itself ended.
        ASSERT_EQ(posix_spawn(&sender, program.c_str(), nullptr, &attributes, argv.data(), environ),
                  0);
        posix_spawnattr_destroy(&attributes);

        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The temporary file is the sign that the sender has got as far as waiting its turn. A
        // signal sent earlier could end it before there was anything to take away.
        while (namesStartingWith(dir.path(), ".Commands.txt.").empty() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(namesStartingWith(dir.path(), ".Commands.txt.").empty());
        ASSERT_EQ(kill(sender, signal), 0);
        int status = 0;
        ASSERT_EQ(waitpid(sender, &status, 0), sender);
        EXPECT_TRUE(endedBySignal(status, signal)) << status;
        EXPECT_TRUE(namesStartingWith(dir.path(), ".Commands.txt.").empty());
        EXPECT_EQ(readFile(dir.path("Commands.txt")), "xxxxxx002xxxxx\n");
    }
}

// A sender ended by a signal leaves its command under way. The next one waits for it to end,
// and its picture, which comes a little after the command file goes (a large one here), is
// that command's, not the next one's: the next is carried out and then says so.
TEST(SendProgramTest, TheCommandAfterOneLeftUnderWayIsReportedByItsOwnEnd) {
    // Slowed down from fastSim's 2000 so that the ten-second drive is still under way when its
    // sender is ended.
    ProgramRun::Options options =
        simProgram({{"K47_SIM_SPEED", "10"}, {"K47_SIM_HALT_AFTER", "never"}});
    // The usual picture is left out because prepare puts a 32 MiB one in its place, which takes
    // noticeably longer to copy.
    options.withPicture = false;
    options.prepare = [](const std::string& workDir) {
        writeFile(workDir + "/IndicationPicture.bmp", "BM" + std::string(32 << 20, 'x'));
    };
    ProgramRun program(options);
    program.start();
    ASSERT_TRUE(program.waitUntilReady());

    std::string sendPath = K47C1_SEND_PATH;
    std::vector<std::string> arguments = {sendPath, "-d", program.workDir(), "-m", "forward",
                                          "-s",     "10"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    pid_t first = 0;
    ASSERT_EQ(posix_spawn(&first, sendPath.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // The signal must wait until the controller has read the command. Before that, the first
    // sender would not be leaving a command under way. The 020 is the ten seconds in half seconds.
    ASSERT_TRUE(program.waitFor([&] {
        return program.stdoutText().find("commandsLine='xxxxxx020xxxxx") != std::string::npos;
    }));
    ASSERT_EQ(kill(first, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(first, &status, 0), first);
    EXPECT_TRUE(endedBySignal(status, SIGTERM)) << status;

    // Sent while the drive may still be running. If the drive's late picture were taken for this
    // command's own signal, the sender could return before its command was carried out.
    SendRun next = runSend({"-d", program.workDir(), "-t", "60", "-l", "1"});
    EXPECT_EQ(next.exitStatus, 0) << next.output;
    EXPECT_EQ(next.output, "");
    EXPECT_EQ(countOf(program.stdoutText(), "commandsLine='xxxxxxxxxxxxx1"), 1);
    EXPECT_FALSE(fileExists(program.path("Commands.txt")));
}

TEST(SendProgramTest, ShutsDownThroughItsOption) {
    ProgramRun program(fastSim());
    program.start();
    ASSERT_TRUE(program.waitUntilReady());

    SendRun run = runSend({"-d", program.workDir(), "--shutdown"});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    // The first line end belongs to the command and stands inside the quotes; the second ends the
    // controller's own line.
    EXPECT_NE(program.stdoutText().find("commandsLine='xxxxxxxxxxxxxxShutDown\n'\n"
                                        "Shutting down IOT2020!\n"),
              std::string::npos);
    // The text above only announces the shutdown; this checks that the halt command was really
    // called.
    EXPECT_GT(program.countCalls("init 0"), 0);
}

TEST(SendProgramTest, RejectsBadUsageWithStatusTwoAndSendsNothing) {
    // The -t values cover zero, a negative number, text, an empty string, a fraction, a number too
    // large for 64 bits and one just above the accepted range. The others are unknown values,
    // options that do not go together and an unknown option.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"-t", "0", "x"}, "-t wants"},
        {{"-t", "-5", "x"}, "-t wants"},
        {{"-t", "abc", "x"}, "-t wants"},
        {{"-t", "", "x"}, "-t wants"},
        {{"-t", "1.5", "x"}, "-t wants"},
        {{"-t", "99999999999999999999", "x"}, "-t wants"},
        {{"-t", "86401", "x"}, "-t wants"},
        {{"-m", "fly"}, "motion:"},
        {{"-m", "forward", "-s", "50"}, "seconds:"},
        {{"-s", "3"}, "seconds:"},
        {{"-m", "forward", "-c", "7"}, "camera:"},
        {{"-l", "9"}, "headlight:"},
        {{"--shutdown", "-c", "4"}, "shutdown:"},
        {{"-m", "forward", "xxxxxx002xx053"}, "not both"},
        {{"-x"}, "usage:"},
    };
    char dir[] = "/tmp/k47c1-send-usage-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const auto& [arguments, messagePart] : cases) {
        // The directory goes first in every case, so a command accepted by mistake would land
        // where the check below looks for it.
        std::vector<std::string> withDir = {"-d", dir};
        withDir.insert(withDir.end(), arguments.begin(), arguments.end());
        SendRun run = runSend(withDir);
        SCOPED_TRACE(run.output);
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_NE(run.output.find(messagePart), std::string::npos);
        EXPECT_FALSE(fileExists(std::string(dir) + "/Commands.txt"));
    }
    std::string command = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(system(command.c_str()), 0);
}

}  // namespace
