// The wait between passes: what ends it, on the simulated board's virtual clock, and the
// watch of the working directory beneath it in real time.
#include "idle_wait.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "../board/file_watch.h"
#include "../board/monotonic_wait.h"
#include "K47C1.h"
#include "platform.h"
#include "sim_fixture.h"

namespace {

constexpr int64_t firstCheckDueUs = 31000000;

// Puts content in place under name the way a command source does: written aside, renamed.
void putInPlace(const std::string& name, const std::string& content) {
    std::ofstream(".put-in-place") << content;
    ASSERT_EQ(rename(".put-in-place", name.c_str()), 0);
}

class IdleWaitTest : public SimBoardTest {
  protected:
    void SetUp() override {
        SimBoardTest::SetUp();
        mode = startIdling(IdleMode::wait);
        ASSERT_EQ(mode, IdleMode::wait);
        lastBatteryCheck = readMonotonicSeconds();
    }

    // One pass of the loop, what it printed.
    std::string pass() {
        return runActivity([&] { runLoopPass(channels, commandsLine, lastBatteryCheck); }).output;
    }
    void idle() { idleUntilNextPass(mode, lastBatteryCheck); }

    IdleMode mode = IdleMode::spin;
    int64_t lastBatteryCheck = 0;
};

TEST_F(IdleWaitTest, ACommandThatComesBetweenALookAndTheSleepEndsTheSleepAtOnce) {
    EXPECT_EQ(pass(), "");  // the look: nothing there yet
    putInPlace("Commands.txt", "xxxxxxxxxxxxx2\n");
    idle();
    EXPECT_EQ(simNowUs(), 0) << "slept until the battery check";
    EXPECT_EQ(pass(), "commandsLine='xxxxxxxxxxxxx2\n'\nSet headlight to 2\n");
    EXPECT_EQ(mode, IdleMode::wait);
}

TEST_F(IdleWaitTest, OtherFilesOfTheDirectoryDoNotEndTheSleepBeforeTheBatteryCheck) {
    pass();
    // The controller's own publishing, and a source's temporary file.
    putInPlace("K47_CommandFree.bmp", "picture");
    std::ofstream("Commands.tmp") << "xxxxxxxxxxxxx2\n";
    idle();
    EXPECT_EQ(simNowUs(), firstCheckDueUs);
    EXPECT_EQ(pass(), "batteryStatus=700.00000\n");
    EXPECT_EQ(simTrace().back().timeUs, firstCheckDueUs);
}

TEST_F(IdleWaitTest, ACommandFileWithASecondNameIsLookedAtAgainWithoutASleep) {
    std::ofstream("Commands.sender") << "xxxxxxxxxxxxx3\n";
    ASSERT_EQ(link("Commands.sender", "Commands.txt"), 0);
    idle();  // woken by the new name
    EXPECT_EQ(pass(), "");
    // Nothing in this directory need announce that the other name goes.
    idle();
    EXPECT_EQ(simNowUs(), 0) << "slept while the file waited for its other name to go";
    ASSERT_EQ(unlink("Commands.sender"), 0);
    EXPECT_EQ(pass(), "commandsLine='xxxxxxxxxxxxx3\n'\nSet headlight to 3\n");
}

// The board's side of it, in real time.
class FileWatchTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(openFileWatch("Commands.txt"), 0); }
    TemporaryWorkingDirectory workingDirectory;
};

TEST_F(FileWatchTest, EndsAtItsDeadlineOrAtOnceForAChangeMadeBeforeTheSleep) {
    struct SleepCase {
        const char* name;
        std::function<void()> change;  // made before the sleep
        int64_t durationNs;            // how long the sleep may last
        FileWait expected;
    };
    constexpr int64_t longNs = int64_t{20} * 1000000000;
    const SleepCase cases[] = {
        {"nothing", [] {}, 20000000, FileWait::due},
        {"another file", [] { putInPlace("Battery.txt", "x"); }, 30000000, FileWait::due},
        {"the command file put in place", [] { putInPlace("Commands.txt", "x"); }, longNs,
         FileWait::changed},
        {"nothing after that change was read", [] {}, 10000000, FileWait::due},
        // The access test may pass now: a source that lets go of its file.
        {"the command file's mode", [] { chmod("Commands.txt", 0666); }, longNs, FileWait::changed},
        {"the command file rewritten in place", [] { std::ofstream("Commands.txt") << "y"; },
         longNs, FileWait::changed},
        {"another file's mode", [] { chmod("Battery.txt", 0600); }, 10000000, FileWait::due},
    };
    for (const SleepCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testCase.change();
        int64_t startNs = monotonicNowNs();
        EXPECT_EQ(sleepUntilFileChangeNs(startNs + testCase.durationNs), testCase.expected);
        int64_t sleptNs = monotonicNowNs() - startNs;
        if (testCase.expected == FileWait::due) {
            EXPECT_GE(sleptNs, testCase.durationNs);
        } else {
            EXPECT_LT(sleptNs, int64_t{10} * 1000000000);
        }
    }
}

TEST_F(FileWatchTest, MoreChangesThanTheKernelKeepsCloseTheWatch) {
    int queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    if (queued <= 0 || queued > 200000) GTEST_SKIP() << "skipped: the queue holds " << queued;
    for (int file = 0; file <= queued; ++file) {
        std::string name = "f" + std::to_string(file);
        std::ofstream{name};
    }
    EXPECT_EQ(sleepUntilFileChangeNs(monotonicNowNs() + int64_t{20} * 1000000000),
              FileWait::overflowed);
    // Closed: a later command file is no longer seen.
    putInPlace("Commands.txt", "x");
    EXPECT_EQ(sleepUntilFileChangeNs(monotonicNowNs() + 10000000), FileWait::due);
}

TEST_F(FileWatchTest, ARemovedDirectoryClosesTheWatch) {
    ASSERT_EQ(mkdir("gone", 0755), 0);
    ASSERT_EQ(chdir("gone"), 0);
    ASSERT_EQ(openFileWatch("Commands.txt"), 0);
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(rmdir("gone"), 0);
    EXPECT_EQ(sleepUntilFileChangeNs(monotonicNowNs() + int64_t{20} * 1000000000),
              FileWait::removed);
}

TEST_F(FileWatchTest, AStopAlreadyRecordedEndsTheSleepAtOnce) {
    stopSignal = SIGTERM;
    int64_t startNs = monotonicNowNs();
    EXPECT_EQ(sleepUntilFileChangeNs(startNs + int64_t{60} * 1000000000), FileWait::due);
    stopSignal = 0;
    EXPECT_LT(monotonicNowNs() - startNs, int64_t{10} * 1000000000);
}

}  // namespace
