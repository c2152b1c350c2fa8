// Idling between commands as a whole program: the spin or, with K47C1_IDLE=wait, a sleep in
// the kernel, and the way back to the spin where the working directory cannot be watched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "program_harness.h"

namespace {

// Clock ticks of CPU time that the process has taken so far.
long long cpuTicks(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long userTicks = 0;
    long long systemTicks = 0;
    // The state is field 3, the user and system times fields 14 and 15.
    for (int index = 3; index <= 13; ++index) fields >> field;
    fields >> userTicks >> systemTicks;
    return userTicks + systemTicks;
}

// R, S, T, ...: what the process does now.
char processState(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// The share of one core that the program takes while idle for a second, in percent.
double idleCpuPercent(ProgramRun& program) {
    long long startTicks = cpuTicks(program.pid());
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 100.0 * double(cpuTicks(program.pid()) - startTicks) / double(sysconf(_SC_CLK_TCK)) /
           seconds;
}

ProgramRun::Options waitingProgram() {
    // In real time: a command missed until the next battery check would wait 31 s.
    ProgramRun::Options options = simProgram({{"K47_SIM_SPEED", "1"}});
    options.env["K47C1_IDLE"] = "wait";
    return options;
}

TEST(IdleWaitProgramTest, WaitingTakesNoCpuWhileIdleAndEachCommandAtOnce) {
    ProgramRun program(waitingProgram());
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    // A spinning controller takes the whole core, or what the scheduler leaves it.
    EXPECT_LT(idleCpuPercent(program), 5.0);
    for (const char* line : {"xxxxxxxxxxxxx1\n", "xxxxxxxxxxxxx2\n", "xxxxxxxxxxxxx3\n"}) {
        ASSERT_TRUE(program.runCommand(line, std::chrono::seconds(10))) << line;
    }
    EXPECT_EQ(commandOutput(program.stdoutText()),
              "commandsLine='xxxxxxxxxxxxx1\n'\nSet headlight to 1\n"
              "commandsLine='xxxxxxxxxxxxx2\n'\nSet headlight to 2\n"
              "commandsLine='xxxxxxxxxxxxx3\n'\nSet headlight to 3\n");
    EXPECT_LT(idleCpuPercent(program), 5.0);
    EXPECT_EQ(program.stderrText(),
              "rm: cannot remove 'Commands.txt': No such file or directory\n");
}

TEST(IdleWaitProgramTest, AnUnknownModeStopsTheStartWithStatusTwo) {
    for (const char* value : {"sleep", "Wait", "wait "}) {
        SCOPED_TRACE(value);
        ProgramRun::Options options = simProgram();
        options.env["K47C1_IDLE"] = value;
        ProgramRun program(options);
        program.start();
        int status = program.waitForExit();
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(program.stderrText(),
                  "K47C1_IDLE='" + std::string(value) + "' is not spin or wait\n");
        // Before any channel or the directory's lock.
        EXPECT_TRUE(program.trace().empty());
        EXPECT_FALSE(fileExists(program.path(".k47c1.lock")));
    }
}

// Where the watch cannot be had, or is lost, the controller goes back to the spin, says so
// once, and takes every command at once as before.
struct FallbackCase {
    const char* name;
    bool unprivileged;
    std::function<void(const std::string& workDir)> prepare;  // before the start
    std::function<void(ProgramRun&)> provoke;                 // once it is ready
    std::string message;
};

// Changes in the directory while the controller cannot read them, more than the kernel keeps.
void overflowTheWatch(ProgramRun& program) {
    // Ready for commands before it watches: the first look comes after the watch is set.
    ASSERT_TRUE(program.waitFor([&] { return holdsAFileWatch(program.pid()); }));
    int queued = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    ASSERT_GT(queued, 0);
    ASSERT_LT(queued, 200000) << "too many changes to make";
    program.sendSignal(SIGSTOP);
    ASSERT_TRUE(program.waitFor([&] { return processState(program.pid()) == 'T'; }));
    for (int file = 0; file <= queued; ++file) {
        std::ofstream{program.path("f" + std::to_string(file))};
    }
    program.sendSignal(SIGCONT);
}

TEST(IdleWaitProgramTest, WithoutAWatchItPollsAsBeforeAndSaysSoOnce) {
    const FallbackCase cases[] = {
        {"a directory that it may not read", true,
         [](const std::string& workDir) { ASSERT_EQ(chmod(workDir.c_str(), 0300), 0); }, nullptr,
         "The working directory cannot be watched for Commands.txt (Permission denied); it is "
         "polled instead\n"},
        {"more changes than the watch keeps", false, nullptr, overflowTheWatch,
         "More changes came in the working directory than its watch keeps; Commands.txt is "
         "polled from now on\n"},
    };
    for (const FallbackCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::string reason;
        if (testCase.unprivileged && !canRunUnprivileged(reason)) {
            printf("skipped row '%s': %s\n", testCase.name, reason.c_str());
            continue;
        }
        ProgramRun::Options options = waitingProgram();
        options.unprivileged = testCase.unprivileged;
        options.prepare = testCase.prepare;
        ProgramRun program(options);
        program.start();
        ASSERT_TRUE(program.waitUntilReady()) << program.stderrText();
        if (testCase.provoke) testCase.provoke(program);
        ASSERT_TRUE(program.waitFor([&] {
            return program.stderrText().find(testCase.message) != std::string::npos;
        })) << program.stderrText();
        EXPECT_FALSE(holdsAFileWatch(program.pid()));
        // Long before the battery check, 31 s away.
        for (const char* line : {"xxxxxxxxxxxxx1\n", "xxxxxxxxxxxxx2\n"}) {
            ASSERT_TRUE(program.runCommand(line, std::chrono::seconds(10))) << line;
        }
        EXPECT_EQ(countOf(commandOutput(program.stdoutText()), "commandsLine="), 2);
        EXPECT_EQ(countOf(program.stderrText(), testCase.message), 1);
        EXPECT_TRUE(program.running());
        program.sendSignal(SIGTERM);
        int status = program.waitForExit(std::chrono::seconds(5));
        EXPECT_TRUE(endedBySignal(status, SIGTERM)) << "status " << status;
        EXPECT_TRUE(endsAtOnceWith(program.trace(), safeStopCalls));
    }
}

// At its own speed the board keeps real time in either mode: the first battery check comes
// 31 s after the start, however short each pass of the spin is. Slow by nature; both modes
// run side by side.
TEST(IdleRealTimeProgramTest, TheFirstBatteryCheckComesAfter31SecondsOfRealTimeInBothModes) {
    struct Run {
        const char* mode;
        std::unique_ptr<ProgramRun> program;
        std::chrono::steady_clock::time_point startedAt;
        double checkedAfterS = -1;  // real seconds from the start to batteryStatus=
    };
    Run runs[] = {{"spin", nullptr, {}}, {"wait", nullptr, {}}};
    for (Run& run : runs) {
        ProgramRun::Options options = simProgram({{"K47_SIM_SPEED", "1"}});
        options.env["K47C1_IDLE"] = run.mode;
        run.program = std::make_unique<ProgramRun>(options);
        run.startedAt = std::chrono::steady_clock::now();
        run.program->start();
    }
    auto checked = [](Run& run) {
        if (run.checkedAfterS < 0 &&
            run.program->stdoutText().find("batteryStatus=") != std::string::npos) {
            run.checkedAfterS =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - run.startedAt)
                    .count();
        }
        return run.checkedAfterS >= 0;
    };
    // Generous beyond the 31 s for a loaded host; the clock itself does not lag under load.
    pollUntil(
        [&] {
            bool spinChecked = checked(runs[0]);
            return checked(runs[1]) && spinChecked;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    for (Run& run : runs) {
        SCOPED_TRACE(run.mode);
        EXPECT_GE(run.checkedAfterS, 31.0) << run.program->stdoutText();
        EXPECT_LT(run.checkedAfterS, 45.0) << run.program->stdoutText();
        EXPECT_EQ(countOf(run.program->stdoutText(), "batteryStatus="), 1);
        EXPECT_TRUE(run.program->running());
    }
}

}  // namespace
