#include "shell_commands.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "platform.h"
#include "safe_stop.h"
#include "sim_fixture.h"

namespace {

TEST(ShellCommandsTest, RunsTheLineInTheWorkingDirectoryWithOurOutputAndIgnoresItsStatus) {
    TemporaryWorkingDirectory workingDirectory;
    std::ofstream("here") << "x";
    testing::internal::CaptureStdout();
    printf("before ");  // ours comes first, even without a line end
    runShellCommand("test -f here && echo found; exit 3");
    runShellCommand("echo \"two\nlines\" > out.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "before found\n");
    std::ifstream out("out.txt");
    std::string content((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "two\nlines\n");
}

TEST(ShellCommandsTest, AnInterruptDuringACommandIsNotLost) {
    installStopHandlers();
    stopSignal = 0;
    // The shell's parent is the controller: a Ctrl-C on it while the command runs.
    runShellCommand("kill -INT $PPID; sleep 0.05");
    EXPECT_EQ(stopSignal, SIGINT);
    stopSignal = 0;
    for (int signal : terminationSignals) ::signal(signal, SIG_DFL);
}

}  // namespace
