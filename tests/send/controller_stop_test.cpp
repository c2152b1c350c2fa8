// The vehicle's Stop against the controller on the simulated board: the kernel's table of
// locks read right; the controller verified before it is signalled, and a holder of the lock
// that is not the controller left alone; a ShutDown's blinking stopped; the low-battery halt
// never put off; the stop mark that tells every source.
#include "controller_stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "command_handover.h"
#include "command_queue.h"
#include "program_harness.h"
#include "test_support.h"

namespace {

namespace cs = commandsource;

constexpr const char* longForward = "xxxxxx099xxxxx";  // 49.5 s forward

TEST(ControllerLockTableTest, TheLockHolderIsReadFromTheKernelsTable) {
    const std::string table =
        "1: POSIX  ADVISORY  WRITE 700 fe:00:42 0 EOF\n"
        "2: FLOCK  ADVISORY  WRITE 701 fe:01:42 0 EOF\n"
        "3: OFDLCK ADVISORY  WRITE -1 fe:00:42 0 EOF\n"
        "4: FLOCK  ADVISORY  READ  702 fe:00:42 0 EOF\n"
        "5: FLOCK  ADVISORY  WRITE 812 fe:00:42 0 EOF\n"
        "5: -> FLOCK  ADVISORY  WRITE 813 fe:00:42 0 EOF\n";
    struct Case {
        const char* name;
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
        EXPECT_EQ(cs::lockHolderIn(table, testCase.major, testCase.minor, testCase.inode),
                  testCase.holder);
    }
    EXPECT_EQ(cs::lockHolderIn("garbage\n1: FLOCK\n\n", 0xfe, 0, 42), -1);
}

int openDirectory(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Whether the wheels were last set to these widths.
bool wheelsAt(const ProgramRun& program, int leftUs, int rightUs) {
    int left = -1, right = -1;
    for (const TraceLine& line : program.trace()) {
        sscanf(line.call.c_str(), "mraa_pwm_pulsewidth_us 6 %d", &left);
        sscanf(line.call.c_str(), "mraa_pwm_pulsewidth_us 5 %d", &right);
    }
    return left == leftUs && right == rightUs;
}

bool headlightBlinks(const ProgramRun& program) {
    return program.countCalls("mraa_pwm_pulsewidth_us 10 20000") > 0;
}

class VehicleStopTest : public testing::Test {
  public:
    void TearDown() override {
        if (holder_ > 0) {
            kill(-holder_, SIGKILL);  // with what it started, which shares our output
            waitpid(holder_, nullptr, 0);
        }
        if (dirFd_ >= 0) close(dirFd_);
    }

    ProgramRun& startController(std::map<std::string, std::string> env = {}) {
        program_.reset(new ProgramRun(simProgram(env)));
        program_->start();
        EXPECT_TRUE(program_->waitUntilReady());
        dirFd_ = openDirectory(program_->workDir());
        EXPECT_GE(dirFd_, 0);
        return *program_;
    }

    void startLongForward() {
        program_->dropCommand(longForward);
        ASSERT_TRUE(program_->waitFor([&] { return wheelsAt(*program_, 2000, 1000); }));
    }

    // Runs argv in the working directory, as another process of the same user.
    void startHolder(const std::vector<std::string>& argv) {
        holder_ = fork();
        ASSERT_GE(holder_, 0);
        if (holder_ == 0) {
            setpgid(0, 0);
            if (chdir(program_->workDir().c_str()) != 0) _exit(127);
            std::vector<char*> args;
            for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        ASSERT_TRUE(program_->waitFor([&] { return lockIsHeld(program_->path(".k47c1.lock")); }))
            << "the holder did not take the lock";
    }

    std::unique_ptr<ProgramRun> program_;
    int dirFd_ = -1;
    pid_t holder_ = -1;
};

TEST_F(VehicleStopTest, ACommandUnderWayIsStoppedAndTheMarkTellsWhoAndWhat) {
    ProgramRun& program = startController();
    // It records that it is idle once its start-up is through.
    cs::FoundController idle;
    EXPECT_TRUE(program.waitFor([&] {
        idle = cs::findController(dirFd_);
        return idle.activity == cs::Activity::idle;
    })) << cs::activityName(idle.activity);
    EXPECT_EQ(idle.finding, cs::Finding::controller) << idle.message;
    EXPECT_EQ(idle.pid, program.pid());
    // Idle, nothing is stopped and no mark is left.
    EXPECT_EQ(cs::stopVehicle(dirFd_, "a test").outcome, cs::StopOutcome::nothingUnderWay);
    EXPECT_TRUE(program.running());
    EXPECT_FALSE(cs::stopMarkId(dirFd_).present);

    startLongForward();
    EXPECT_EQ(cs::findController(dirFd_).activity, cs::Activity::command);
    cs::StopResult result = cs::stopVehicle(dirFd_, "a test");
    EXPECT_EQ(result.outcome, cs::StopOutcome::signalled) << result.message;
    EXPECT_EQ(result.pid, program.pid());
    EXPECT_EQ(result.line, longForward);
    EXPECT_TRUE(endedBySignal(program.waitForExit(), cs::stopSignal));
    EXPECT_TRUE(endsAtOnceWith(program.trace(), safeStopCalls));

    cs::StopMark mark;
    ASSERT_TRUE(cs::readStopMark(dirFd_, mark));
    EXPECT_EQ(mark.pid, program.pid());
    EXPECT_EQ(mark.by, "a test");
    EXPECT_EQ(mark.line, longForward);
    // No controller is ready again: every source holds its commands, and a second Stop says so.
    EXPECT_TRUE(cs::stoppedBy(dirFd_, mark));
    EXPECT_EQ(cs::stopVehicle(dirFd_, "a test").outcome, cs::StopOutcome::stoppedAlready);
}

// A source begun while the vehicle is stopped (the remote or the bridge started again) holds
// its commands and shows the stopped one, and takes commands again, with no further step,
// once the controller that is started again is through its start-up.
TEST_F(VehicleStopTest, AQueueBegunWhileStoppedHoldsUntilTheControllerIsBack) {
    ProgramRun& first = startController();
    startLongForward();
    ASSERT_EQ(cs::stopVehicle(dirFd_, "a test").outcome, cs::StopOutcome::signalled);
    first.waitForExit();
    cs::CommandQueue queue(first.workDir(), [] {});
    cs::QueueSnapshot held = queue.snapshot();
    EXPECT_TRUE(held.held);
    EXPECT_EQ(held.stoppedBy, "a Stop from a test");
    ASSERT_EQ(held.history.size(), 1u);
    EXPECT_EQ(held.history[0].line, longForward);
    EXPECT_EQ(held.history[0].state, cs::CommandState::stopped);
    uint64_t id = 0;
    EXPECT_EQ(queue.add("xxxxxxxxxxxxx1", 0, id), cs::Admission::stopped);

    ProgramRun::Options again = simProgramIn(first.workDir());
    ProgramRun second(again);
    second.start();
    ASSERT_TRUE(second.waitUntilReady());
    ASSERT_TRUE(second.waitFor([&] { return !queue.snapshot().held; }));
    ASSERT_EQ(queue.add("xxxxxxxxxxxxx1", 500000, id), cs::Admission::queued);
    EXPECT_TRUE(second.waitFor([&] {
        cs::QueueSnapshot now = queue.snapshot();
        return !now.history.empty() && now.history[0].id == id &&
               now.history[0].state == cs::CommandState::done;
    }));
    // The stopped command was removed by the start-up, not run again.
    EXPECT_EQ(countOf(second.stdoutText(), longForward), 0);
}

TEST_F(VehicleStopTest, AShutDownIsStoppedInItsBlinkingAndTheBoardIsNotHalted) {
    ProgramRun& program = startController();
    program.dropCommand("ShutDown");
    ASSERT_TRUE(program.waitFor([&] { return headlightBlinks(program); }));
    // The command file is gone before the blinking; the controller's record says what it does.
    ASSERT_FALSE(fileExists(program.path("Commands.txt")));
    EXPECT_EQ(cs::findController(dirFd_).activity, cs::Activity::shutdown);
    cs::StopResult result = cs::stopVehicle(dirFd_, "a test");
    EXPECT_EQ(result.outcome, cs::StopOutcome::signalled) << result.message;
    EXPECT_EQ(result.line, "ShutDown");
    EXPECT_TRUE(endedBySignal(program.waitForExit(), cs::stopSignal));
    EXPECT_EQ(program.countCalls("init 0"), 0);
}

// The wheels are at 0 in the low-battery blinking: a Stop leaves the halt to come, and
// holds every source's commands until then.
TEST_F(VehicleStopTest, AStopInTheLowBatteryBlinkingLetsTheHaltCome) {
    ProgramRun& program = startController({{"K47_SIM_BATTERY", "400"}, {"K47_SIM_SPEED", "20"}});
    ASSERT_TRUE(
        program.waitFor([&] { return headlightBlinks(program); }, std::chrono::seconds(30)));
    cs::StopResult result = cs::stopVehicle(dirFd_, "a test");
    EXPECT_EQ(result.outcome, cs::StopOutcome::lowBattery) << result.message;
    cs::StopMark mark;
    ASSERT_TRUE(cs::readStopMark(dirFd_, mark));
    EXPECT_TRUE(cs::stoppedBy(dirFd_, mark));
    // Sent meanwhile: a queue refuses it, and a sender's hand-over waits for a controller
    // that is ready, which never comes before the halt.
    cs::CommandQueue queue(program.workDir(), [] {});
    uint64_t id = 0;
    EXPECT_EQ(queue.add("xxxxxx002xxxxx", 1000000, id), cs::Admission::stopped);
    cs::HandOverResult sent = cs::handOverCommand(
        program.workDir(), "xxxxxx002xxxxx",
        {std::chrono::seconds(3), std::chrono::seconds(3), std::chrono::seconds(3)});
    EXPECT_EQ(sent.outcome, cs::HandOverOutcome::notTaken) << sent.message;
    EXPECT_TRUE(program.waitFor([&] { return program.countCalls("init 0") == 1; },
                                std::chrono::seconds(30)));
    // Never by the Stop's signal (the simulated poweroff after the halt ends it by SIGTERM).
    EXPECT_EQ(countOf(program.stdoutText(), "Stopped by signal " + std::to_string(cs::stopSignal)),
              0);
    EXPECT_EQ(countOf(program.stdoutText(), "xxxxxx002xxxxx"), 0);
}

// Whoever may write the directory can make another process hold a lock on a file of that
// name, or take the file away: the Stop names that process and leaves it alone, and still
// stops the controller, found by what it is: its program, its working directory and the
// record in the file it holds the lock on, wherever that file went.
TEST_F(VehicleStopTest, AHolderOfTheLockThatIsNotTheControllerIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(VehicleStopTest&)> arrange;
        // A holder that passes for the controller in every way that can be looked at: it is
        // stopped as well, and the controller must be too.
        bool passesForController = false;
    };
    const Case cases[] = {
        {"the lock file moved aside, another process holding a new one",
         [](VehicleStopTest& test) {
             const std::string dir = test.program_->workDir();
             ASSERT_EQ(rename((dir + "/.k47c1.lock").c_str(), (dir + "/.k47c1.lock.old").c_str()),
                       0);
             test.startHolder({"/usr/bin/flock", "-n", ".k47c1.lock", "sleep", "60"});
         }},
        {"that process recording its own pid as the controller does",
         [](VehicleStopTest& test) {
             const std::string dir = test.program_->workDir();
             ASSERT_EQ(unlink((dir + "/.k47c1.lock").c_str()), 0);
             test.startHolder({"/bin/sh", "-c",
                               "printf '%128s%10d command \\n' '' $$ >.k47c1.lock && "
                               "exec /usr/bin/flock -n .k47c1.lock -c 'sleep 60'"});
         }},
        {"the lock file removed",
         [](VehicleStopTest& test) {
             ASSERT_EQ(unlink((test.program_->workDir() + "/.k47c1.lock").c_str()), 0);
         }},
        {"a process under the controller's name recording its own pid in a new lock file",
         [](VehicleStopTest& test) {
             const std::string dir = test.program_->workDir();
             const std::string named = test.program_->rootDir() + "/k47c1";
             ASSERT_EQ(rename((dir + "/.k47c1.lock").c_str(), (dir + "/.k47c1.lock.old").c_str()),
                       0);
             ASSERT_EQ(system(("cp /usr/bin/flock '" + named + "'").c_str()), 0);
             test.startHolder({"/bin/sh", "-c",
                               "printf '%128s%10d command \\n' '' $$ >.k47c1.lock && "
                               "exec '" +
                                   named + "' -n .k47c1.lock -c 'sleep 60'"});
         },
         true},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ProgramRun& program = startController();
        startLongForward();
        testCase.arrange(*this);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wheelsAt(program, 2000, 1000));
        cs::StopResult result = cs::stopVehicle(dirFd_, "a test");
        EXPECT_EQ(result.outcome, cs::StopOutcome::signalled) << result.message;
        if (!testCase.passesForController) {
            EXPECT_EQ(result.pid, program.pid()) << result.message;
        }
        EXPECT_EQ(result.line, longForward);
        if (holder_ > 0 && !testCase.passesForController) {
            EXPECT_NE(result.message.find("pid " + std::to_string(holder_)), std::string::npos)
                << result.message;
            EXPECT_EQ(waitpid(holder_, nullptr, WNOHANG), 0) << "the holder was signalled";
        }
        EXPECT_TRUE(endedBySignal(program.waitForExit(), cs::stopSignal));
        EXPECT_TRUE(wheelsAt(program, 0, 0));
        EXPECT_TRUE(cs::stopMarkId(dirFd_).present);
        TearDown();
        holder_ = -1;
        dirFd_ = -1;
        program_.reset();
    }
}

// A Stop's mark is spent once a controller other than the stopped one got through its
// start-up, also after that one has ended (its service stopped): a program started then
// neither takes the vehicle for stopped nor says that the controller starts again.
TEST_F(VehicleStopTest, AMarkIsSpentOnceAnotherControllerWasReadyAlsoAfterItEnded) {
    ProgramRun& first = startController();
    startLongForward();
    ASSERT_EQ(cs::stopVehicle(dirFd_, "a test").outcome, cs::StopOutcome::signalled);
    first.waitForExit();
    ProgramRun::Options again = simProgramIn(first.workDir());
    ProgramRun second(again);
    second.start();
    ASSERT_TRUE(
        second.waitFor([&] { return cs::findController(dirFd_).activity == cs::Activity::idle; }));
    ASSERT_EQ(kill(second.pid(), SIGTERM), 0);
    second.waitForExit();
    cs::StopMark mark;
    EXPECT_FALSE(cs::stoppedNow(dirFd_, mark));
    cs::StopResult result = cs::stopVehicle(dirFd_, "a test");
    EXPECT_EQ(result.outcome, cs::StopOutcome::nothingUnderWay) << result.message;
    // A command left in place with no controller: said so, not "stopped already".
    writeFile(first.path("Commands.txt"), longForward + std::string("\n"));
    result = cs::stopVehicle(dirFd_, "a test");
    EXPECT_EQ(result.outcome, cs::StopOutcome::noController) << result.message;
}

// A program that runs as nobody may not stop root's controller: it says so, and the
// controller runs on.
TEST_F(VehicleStopTest, AControllerOfAnotherUserIsNotSignalledAndSaysWhy) {
    passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "skipped: needs root and nobody";
    ProgramRun& program = startController();
    ASSERT_EQ(chmod(program.workDir().c_str(), 0755), 0);
    startLongForward();
    pid_t stopper = fork();
    ASSERT_GE(stopper, 0);
    if (stopper == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
        cs::StopResult result = cs::stopVehicle(dirFd_, "a test");
        bool said = result.message.find("runs as another user") != std::string::npos;
        _exit(result.outcome == cs::StopOutcome::notPermitted && result.pid == program.pid() && said
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(stopper, &status, 0), stopper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(program.running());
}

// A sender of another user, which may not look at root's controller nor read its record,
// started while the vehicle is stopped, waits for the controller that is started again and is
// carried out once that one has removed the stopped command.
TEST_F(VehicleStopTest, ASenderOfAnotherUserWaitsForTheControllerStartedAgain) {
    passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "skipped: needs root and nobody";
    ProgramRun& first = startController();
    ASSERT_EQ(chmod(first.workDir().c_str(), 0777), 0);
    ASSERT_EQ(chmod(first.rootDir().c_str(), 0755), 0);
    startLongForward();
    ASSERT_EQ(cs::stopVehicle(dirFd_, "a test").outcome, cs::StopOutcome::signalled);
    first.waitForExit();
    pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
        cs::HandOverResult result = cs::handOverCommand(
            first.workDir(), "xxxxxxxxxxxxx2",
            {std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(20)});
        _exit(result.outcome == cs::HandOverOutcome::done ? 0 : 1);
    }
    // It waits meanwhile: nothing is put in place.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fileExists(first.path("Commands.txt")));  // the stopped one, still there
    ProgramRun::Options again = simProgramIn(first.workDir());
    ProgramRun second(again);
    second.start();
    int status = 0;
    ASSERT_EQ(waitpid(sender, &status, 0), sender);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(commandOutput(second.stdoutText()),
              "commandsLine='xxxxxxxxxxxxx2\n'\nSet headlight to 2\n");
}

// A controller that ends while it runs a command (its service stopped or restarted, a
// crash) leaves that command to whoever sent it: once another controller is ready, the
// hand-over says it was stopped, well within its limits, and the next command is taken.
TEST_F(VehicleStopTest, ACommandWhoseControllerEndedUnderItIsReportedStopped) {
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        ProgramRun& first = startController();
        const std::string dir = first.workDir();
        // Without a word from the controller, a hand-over would say at the end of its 20 s
        // that the command was carried out and the controller did not signal free.
        const cs::HandOverLimits limits{std::chrono::seconds(20), std::chrono::seconds(20)};
        cs::HandOverResult stopped{cs::HandOverOutcome::done, ""};
        std::thread sender([&] { stopped = cs::handOverCommand(dir, longForward, limits); });
        ASSERT_TRUE(first.waitFor([&] { return wheelsAt(first, 2000, 1000); }));
        const pid_t ended = first.pid();
        first.sendSignal(signal);
        first.waitForExit();
        ProgramRun::Options again = simProgramIn(dir);
        ProgramRun second(again);
        second.start();
        sender.join();
        EXPECT_EQ(stopped.outcome, cs::HandOverOutcome::stopped) << stopped.message;
        EXPECT_EQ(stopped.message,
                  std::string("'") + longForward + "' was stopped: the controller (pid " +
                      std::to_string(ended) + ") ended while it ran; it will not run again");
        cs::HandOverResult next = cs::handOverCommand(dir, "xxxxxxxxxxxxx2", limits);
        EXPECT_EQ(next.outcome, cs::HandOverOutcome::done) << next.message;
        // The new controller ran the next command alone, not the one that was under way.
        EXPECT_EQ(commandOutput(second.stdoutText()),
                  "commandsLine='xxxxxxxxxxxxx2\n'\nSet headlight to 2\n");
        second.sendSignal(SIGTERM);
        second.waitForExit();
        close(dirFd_);
        dirFd_ = -1;
    }
}

// The same in a source's queue: the command under way is reported stopped, what waited
// behind it is cancelled as after a Stop, and the queue takes commands again at once.
TEST_F(VehicleStopTest, AQueueWhoseControllerEndedUnderACommandCancelsWhatWaited) {
    ProgramRun& first = startController();
    std::vector<cs::CommandEntry> finished;
    std::mutex finishedMutex;
    cs::CommandQueue queue(
        first.workDir(), [] {},
        [&](const cs::CommandEntry& entry) {
            std::lock_guard<std::mutex> lock(finishedMutex);
            finished.push_back(entry);
        });
    uint64_t forward = 0, waiting1 = 0, waiting2 = 0;
    ASSERT_EQ(queue.add(longForward, 49500000, forward), cs::Admission::queued);
    ASSERT_EQ(queue.add("xxxxxxxxxxxxx1", 500000, waiting1), cs::Admission::queued);
    ASSERT_EQ(queue.add("xxxxxxxxxxxxx3", 500000, waiting2), cs::Admission::queued);
    ASSERT_TRUE(first.waitFor([&] { return wheelsAt(first, 2000, 1000); }));
    first.sendSignal(SIGKILL);
    first.waitForExit();
    ProgramRun::Options again = simProgramIn(first.workDir());
    ProgramRun second(again);
    second.start();
    auto stateOf = [&](uint64_t id) {
        for (const cs::CommandEntry& entry : queue.snapshot().history) {
            if (entry.id == id) return entry.state;
        }
        return cs::CommandState::queued;
    };
    ASSERT_TRUE(second.waitFor([&] { return stateOf(forward) == cs::CommandState::stopped; }));
    EXPECT_EQ(stateOf(waiting1), cs::CommandState::cancelled);
    EXPECT_EQ(stateOf(waiting2), cs::CommandState::cancelled);
    {
        std::lock_guard<std::mutex> lock(finishedMutex);
        ASSERT_EQ(finished.size(), 3u);
        for (const cs::CommandEntry& entry : finished) {
            if (entry.id == forward) {
                EXPECT_NE(entry.note.find("ended while it ran"), std::string::npos) << entry.note;
            } else {
                EXPECT_EQ(entry.note, "cancelled by the controller's end");
            }
        }
    }
    EXPECT_FALSE(queue.snapshot().held);
    uint64_t next = 0;
    ASSERT_EQ(queue.add("xxxxxxxxxxxxx2", 500000, next), cs::Admission::queued);
    EXPECT_TRUE(second.waitFor([&] { return stateOf(next) == cs::CommandState::done; }));
    EXPECT_EQ(commandOutput(second.stdoutText()),
              "commandsLine='xxxxxxxxxxxxx2\n'\nSet headlight to 2\n");
}

}  // namespace
