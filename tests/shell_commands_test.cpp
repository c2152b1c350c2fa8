/*
 * Runs real shell commands and file operations in a temporary working directory and judges them by
 * what they leave: captured output, files, permissions and entries under /proc. The first tests
 * drive runShellCommand through its environment, its time limit and a stop; the last two go
 * through tables of PublishCase for publishFile and publishCopy. Signal dispositions, stopSignal
 * and the output's flags belong to the whole process, so the fixture puts them back after each
 * test. The tables reuse one directory, so each case clears its files before preparing its own.
 */
#include "shell_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform.h"
#include "safe_stop.h"
#include "sim_fixture.h"
#include "test_support.h"

namespace {

class ShellCommandsTest : public testing::Test {
  protected:
    void TearDown() override {
        // Left set, it would make runShellCommand start nothing in the tests that follow in this
        // process.
        stopSignal = 0;
        sigset_t termination = terminationSignalSet();
        for (int signal = 1; signal < NSIG; ++signal) {
            // A signal set cannot be walked through, so every number is tried. The leading :: is
            // needed because the loop variable hides the function of the same name.
            if (sigismember(&termination, signal) == 1) ::signal(signal, SIG_DFL);
        }
        for (int signal : ignoredSignals) ::signal(signal, SIG_DFL);
        ::signal(SIGCONT, SIG_DFL);
        // A stop makes the output non-blocking; the controller would be ending by now.
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
    }
    TemporaryWorkingDirectory workingDirectory;
};

TEST_F(ShellCommandsTest, RunsTheLineInTheWorkingDirectoryWithOurOutputAndIgnoresItsStatus) {
    std::ofstream("here") << "x";
    testing::internal::CaptureStdout();
    // This text may still sit in the stdio buffer when the command starts. Unless it is flushed
    // first, the child's "found" would reach the output ahead of it.
    printf("before ");  // ours comes first, even without a line end
    runShellCommand("test -f here && echo found; exit 3");
    runShellCommand("echo \"two\nlines\" > out.txt");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "before found\n");
    EXPECT_EQ(readFile("out.txt"), "two\nlines\n");
}

TEST_F(ShellCommandsTest, RunsWithAFixedPathAndTheDefaultSignalDispositions) {
    // Gives the child something to undo: exec resets handled signals by itself, but ignored and
    // blocked ones would be passed on to the command.
    installStopHandlers();
    // An empty PATH element is the working directory, where anyone may put an "rm".
    std::ofstream("rm") << "#!/bin/sh\necho planted > planted-ran\n";
    chmod("rm", 0755);
    const char* previousPath = getenv("PATH");
    std::string saved = previousPath != nullptr ? previousPath : "";
    setenv("PATH", ":/usr/bin:/bin", 1);
    runShellCommand("rm -f nothing; echo \"$PATH\" > path.txt");
    // With exec the shell becomes grep, so /proc/self describes the very process that
    // runShellCommand started.
    runShellCommand("exec grep -E '^Sig(Ign|Blk):' /proc/self/status > signals.txt");
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(access("planted-ran", F_OK), -1);
    EXPECT_EQ(readFile("path.txt"), "/usr/sbin:/usr/bin:/sbin:/bin\n");
    // The standard signals only: the C library keeps real-time ones of its own.
    unsigned long long blocked = 0;
    unsigned long long ignored = 0;
    // The space in the format also matches the line end between the two entries. Both must be
    // read, or the zeros set above would pass the checks below.
    ASSERT_EQ(
        sscanf(readFile("signals.txt").c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored),
        2);
    // Signal n is bit n - 1, so this mask covers signals 1 to 31; SIGPIPE, number 13, would show
    // as 0x1000.
    EXPECT_EQ(blocked & 0x7fffffff, 0u);
    EXPECT_EQ(ignored & 0x7fffffff, 0u);
}

TEST_F(ShellCommandsTest, ACommandThatRunsTooLongIsEndedWithItsProcessGroup) {
    testing::internal::CaptureStderr();
    // The limit is in microseconds, so 300000 is the 0.3 s of the message. The sleep runs in the
    // background and writes down its process id, so the test can tell whether more than the shell
    // was ended.
    runShellCommand("sleep 30 & echo $! > sleeper; wait", 300000);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors,
              "The shell command 'sleep 30 & echo $! > sleeper; wait' did not finish within 0.3 s; "
              "it was ended\n");
    // The shell's own child went with it.
    std::string sleeper = readFile("sleeper");
    ASSERT_FALSE(sleeper.empty());
    // echo ended the number with a line end, which is cut off here: "1234\n" becomes
    // /proc/1234/stat.
    std::string statPath = "/proc/" + sleeper.substr(0, sleeper.size() - 1) + "/stat";
    // Killed, it may take a moment to be gone.
    std::string state;
    for (int attempt = 0; attempt < 200; ++attempt) {
        state = readFile(statPath);
        // An empty text means the process is gone. In the stat line the state follows the name in
        // parentheses, and Z is a process that has ended but has not been collected yet. The loop
        // allows about two seconds for either.
        if (state.empty() || state.find(") Z ") != std::string::npos) break;
        usleep(10000);
    }
    EXPECT_TRUE(state.empty() || state.find(") Z ") != std::string::npos) << state;
}

TEST_F(ShellCommandsTest, ATerminationSignalEndsTheCommandAtOnce) {
    installStopHandlers();
    // The shell's parent is the controller: a Ctrl-C on it while the command runs.
    auto start = std::chrono::steady_clock::now();
    // $PPID is this test's own process. Without the handlers installed above, the signal would end
    // the test program.
    runShellCommand("kill -INT $PPID; sleep 30");
    double elapsedS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(stopSignal, SIGINT);
    EXPECT_LT(elapsedS, 5.0);  // not the command's 30 s, nor the 10 s timeout
    // Once a stop is under way, nothing more is started.
    runShellCommand("echo started > late.txt");
    EXPECT_EQ(access("late.txt", F_OK), -1);
}

// What is under a published file's name before it is published, and what must come of it.
struct PublishCase {
    const char* name;
    std::function<void()> prepare;  // puts something under "out"
    bool published;
    const char* errors;
};

// Replacing a name leaves a file's other names alone, which is why a second name may be published
// over. Writing into the existing file would change "other" as well.
TEST_F(ShellCommandsTest, PublishesOnlyInPlaceOfARegularFileAndNeverWritesThroughIt) {
    const PublishCase cases[] = {
        {"nothing", [] {}, true, ""},
        {"a regular file", [] { std::ofstream("out") << "a much longer earlier content"; }, true,
         ""},
        {"a second name of another file",
         [] {
             std::ofstream("other") << "other's content";
             link("other", "out");
         },
         true, ""},
        {"a symbolic link",
         [] {
             std::ofstream("other") << "other's content";
             symlink("other", "out");
         },
         false, "out is a symbolic link, not a regular file; it is left as it is\n"},
        {"a FIFO", [] { mkfifo("out", 0666); }, false,
         "out is a FIFO, not a regular file; it is left as it is\n"},
        {"a directory", [] { mkdir("out", 0777); }, false,
         "out is a directory, not a regular file; it is left as it is\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Removing a link takes only the link away, so "other" is named separately.
        system("rm -rf out other .out.*");
        testCase.prepare();
        testing::internal::CaptureStderr();
        EXPECT_EQ(publishFile("out", "new\n", 4), testCase.published);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), testCase.errors);
        struct stat status {};
        // lstat looks at the name itself and does not follow a link, so it also shows that a
        // refused entry, whatever its kind, is still in place.
        ASSERT_EQ(lstat("out", &status), 0);
        if (testCase.published) {
            EXPECT_EQ(readFile("out"), "new\n");
            EXPECT_EQ(status.st_mode & 07777, 0644u);
        }
        // Nothing reached through the old name changed, and no temporary file is left.
        if (access("other", F_OK) == 0) {
            EXPECT_EQ(readFile("other"), "other's content");
        }
        // grep succeeds when it finds a match, so a status other than 0 means that no temporary
        // name is left.
        EXPECT_NE(system("ls -a | grep -q '^\\.out\\.'"), 0);
    }
}

TEST_F(ShellCommandsTest, CopiesOnlyARegularSourceNotReachedThroughALink) {
    // Here prepare makes "source", the file to copy from. A second name is refused, unlike when
    // publishing, because reading it would give out the other file's content.
    const PublishCase cases[] = {
        {"a regular file", [] { std::ofstream("source") << "picture"; }, true, ""},
        {"missing", [] {}, false, "Can't copy source to copy: No such file or directory\n"},
        {"a symbolic link",
         [] {
             std::ofstream("secret") << "secret";
             symlink("secret", "source");
         },
         false, "source is a symbolic link, not a regular file; it is not copied\n"},
        {"a FIFO", [] { mkfifo("source", 0666); }, false,
         "source is a FIFO, not a regular file; it is not copied\n"},
        {"a second name of another file",
         [] {
             std::ofstream("secret") << "secret";
             link("secret", "source");
         },
         false,
         "source is a second name of another file, not a regular file of its own; it is not "
         "copied\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        system("rm -rf source secret");
        // Put there before every case so that a refused copy can be seen to leave the earlier one
        // untouched.
        std::ofstream("copy") << "earlier copy";
        testCase.prepare();
        testing::internal::CaptureStderr();
        EXPECT_EQ(publishCopy("source", "copy"), testCase.published);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), testCase.errors);
        EXPECT_EQ(readFile("copy"), testCase.published ? "picture" : "earlier copy");
    }
}

}  // namespace
