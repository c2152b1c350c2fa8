// Finding and stopping the controller of a directory by its lock: the kernel's table read
// right, the holder stopped by the stop signal, and a holder that the remote may not
// signal (another user's) or none at all reported as such, with nothing signalled.
#include "controller_stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "temporary_directory.h"

namespace {

TEST(ControllerLockTableTest, TheLockHolderIsReadFromTheKernelsTable) {
    // For inode 42 on fe:00 only the first row 5 line counts. Row 1 is a POSIX lock, row 3 an
    // OFDLCK without a real pid, row 4 a shared READ lock, and the "->" line is a process still
    // waiting. Row 2 has the same inode number on another device, so the device must be compared
    // too.
    const std::string table =
        "1: POSIX  ADVISORY  WRITE 700 fe:00:42 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 701 fe:01:42 0 EOF\n"
        "3: OFDLCK ADVISORY  WRITE -1 fe:00:42 0 EOF\n"
        "4: FLOCK  ADVISORY  READ  702 fe:00:42 0 EOF\n"
        "5: FLOCK  ADVISORY  WRITE 812 fe:00:42 0 EOF\n"
        "5: -> FLOCK  ADVISORY  WRITE 813 fe:00:42 0 EOF\n";
    struct Case {
        const char* name;
        // The table prints the device in hex, so "fe:00:42" is matched by major 0xfe, minor 0 and
        // the decimal inode 42.
        unsigned major, minor;
        unsigned long long inode;
        pid_t holder;
    };
    const Case cases[] = {
        {"the controller's flock, beside a waiter and locks of other kinds", 0xfe, 0, 42, 812},
        {"another device", 0xfe, 1, 42, 701},
        {"a file nobody locks", 0xfe, 0, 43, -1},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(remote::lockHolderIn(table, testCase.major, testCase.minor, testCase.inode),
                  testCase.holder);
    }
    // Rows that are cut short or empty are passed over and give -1, as for a file without a lock.
    EXPECT_EQ(remote::lockHolderIn("garbage\n1: FLOCK\n\n", 0xfe, 0, 42), -1);
}

class ControllerStopTest : public testing::Test {
  protected:
    void SetUp() override {
        dirFd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd_, 0);
    }
    void TearDown() override {
        // A test that has already reaped the holder sets holder_ to -1, or this would signal a pid
        // that the system may have given to another process.
        if (holder_ > 0) {
            kill(holder_, SIGKILL);
            waitpid(holder_, nullptr, 0);
        }
        close(dirFd_);
    }

    // A process that holds the lock as the controller does, until a signal ends it.
    void startHolder() {
        // The pipe tells the parent when the lock is held; without it a test could look for the
        // holder too early.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        holder_ = fork();
        ASSERT_GE(holder_, 0);
        if (holder_ == 0) {
            int lock = open(dir_.path(".k47c1.lock").c_str(), O_RDWR | O_CREAT, 0600);
            if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) _exit(1);
            if (write(ready[1], "x", 1) != 1) _exit(1);
            // The lock lives as long as the child's open descriptor, so the child must stay alive
            // without closing it.
            for (;;) pause();
        }
        // With the parent's write end closed, a child that exits before writing makes the read
        // return 0 and the assertion fail, instead of blocking forever.
        close(ready[1]);
        char byte;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
    }

    TemporaryDirectory dir_{"k47c1-stop-parts"};
    int dirFd_ = -1;
    pid_t holder_ = -1;
};

TEST_F(ControllerStopTest, TheHolderOfTheLockIsStoppedByTheStopSignal) {
    startHolder();
    std::string error;
    EXPECT_EQ(remote::findController(dirFd_, error), holder_) << error;
    remote::StopResult result = remote::stopController(dirFd_);
    EXPECT_EQ(result.outcome, remote::StopOutcome::signalled) << result.message;
    EXPECT_EQ(result.pid, holder_);
    int status = 0;
    // Waiting here ensures that the holder is gone, and its lock with it, before the second
    // stopController.
    ASSERT_EQ(waitpid(holder_, &status, 0), holder_);
    holder_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
    // Its lock went with it.
    result = remote::stopController(dirFd_);
    EXPECT_EQ(result.outcome, remote::StopOutcome::noController);
    EXPECT_EQ(result.message, "no controller runs in this directory");
}

TEST_F(ControllerStopTest, ADirectoryWithoutTheLockFileHasNoController) {
    remote::StopResult result = remote::stopController(dirFd_);
    EXPECT_EQ(result.outcome, remote::StopOutcome::noController);
    EXPECT_NE(result.message.find("no .k47c1.lock"), std::string::npos) << result.message;
}

// A remote that runs as nobody may not stop root's controller: it says so, and the
// controller runs on.
TEST_F(ControllerStopTest, AControllerOfAnotherUserIsNotSignalledAndSaysWhy) {
    passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "skipped: needs root and nobody";
    // Lets the child enter the directory after it has become nobody.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    startHolder();
    pid_t remote = fork();
    ASSERT_GE(remote, 0);
    if (remote == 0) {
        // The group is changed first, since setgid would be refused once root is given up. Exit
        // code 3 tells a failed switch from a wrong result, which is 1.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
        remote::StopResult result = remote::stopController(dirFd_);
        bool said = result.message.find("runs as another user") != std::string::npos;
        _exit(result.outcome == remote::StopOutcome::notPermitted && result.pid == holder_ && said
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(remote, &status, 0), remote);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // With WNOHANG, 0 means that the child has not ended; TearDown then kills it.
    EXPECT_EQ(waitpid(holder_, &status, WNOHANG), 0) << "the controller was stopped";
}

}  // namespace
