// A termination signal in the middle of any wait stops the vehicle at once and ends the
// program by that same signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "program_harness.h"

namespace {

// One row for each kind of wait. The test lets the controller reach waitStartCall, sends the
// signal, and then uses waitUs and neverCall to show that the wait was cut short rather than
// completed. A waitUs of 0 turns off the check of the length, and an empty neverCall matches no
// trace line.
struct StopCase {
    const char* name;
    int signal;
    std::map<std::string, std::string> env;
    std::string command;        // empty: the controller is polling
    std::string waitStartCall;  // the call after which the interrupted wait begins
    long long waitUs;           // how long that wait would last
    std::string neverCall;      // a call that only a finished wait would lead to
};

TEST(SafeStopTest, ATerminationSignalStopsTheVehicleInTheMiddleOfAnyWait) {
    // The speed of each row leaves real time for the signal to arrive within the wait. Digits 099
    // mean 99 half seconds, 49500000 us, which at speed 10 last 4.95 s; the arc's 160000 us are
    // stretched to 0.32 s at speed 0.5; and the 100 s after a low battery shrink to 0.5 s at speed
    // 200.
    const StopCase cases[] = {
        {"steady manoeuvre",
         SIGTERM,
         {{"K47_SIM_SPEED", "10"}},
         "xxxxxx099xxxx3\n",
         "mraa_pwm_pulsewidth_us 5 1000",
         49500000,
         "mraa_pwm_pulsewidth_us 10 15000"},
        {"arc",
         SIGINT,
         {{"K47_SIM_SPEED", "0.5"}},
         "xxxxxx199xxxxx\n",
         "mraa_pwm_pulsewidth_us 6 0",
         160000,
         "mraa_pwm_pulsewidth_us 6 2000"},
        {"camera move",
         SIGHUP,
         {{"K47_SIM_SPEED", "1"}},
         "xxxxxx099xx04x\n",
         "mraa_pwm_pulsewidth_us 3 1700",
         1500000,
         "mraa_pwm_pulsewidth_us 6 2000"},
        {"busy pause",
         SIGTERM,
         {{"K47_SIM_SPEED", "1"}},
         "xxxxxx099xx04x\n",
         "mraa_gpio_write 13 1",
         500000,
         "mraa_pwm_pulsewidth_us 3 1700"},
        {"warning blink",
         SIGINT,
         {{"K47_SIM_SPEED", "1"}},
         "ShutDownxxxxxx\n",
         "mraa_pwm_pulsewidth_us 10 20000",
         500000,
         "init 0"},
        {"waiting for the halt after a low battery",
         SIGTERM,
         {{"K47_SIM_SPEED", "200"}, {"K47_SIM_BATTERY", "400"}, {"K47_SIM_HALT_AFTER", "never"}},
         "",
         "init 0",
         100000000,
         "mraa_aio_read 2 400"},
        {"polling", SIGHUP, {{"K47_SIM_SPEED", "1"}}, "", "mraa_aio_init 2", 0, ""},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ProgramRun program(simProgram(testCase.env));
        program.start();
        ASSERT_TRUE(program.waitUntilReady());
        // Marks where the start-up ends in the trace, so that its calls are not held against
        // neverCall below.
        size_t startUpCalls = program.trace().size();
        if (!testCase.command.empty()) program.dropCommand(testCase.command);
        long long waitStartUs = -1;
        ASSERT_TRUE(program.waitFor(
            [&] {
                // The whole trace is searched and the last match wins. The polling row names a
                // start-up call, so its condition holds at once.
                for (const auto& line : program.trace()) {
                    if (line.call == testCase.waitStartCall) waitStartUs = line.timeUs;
                }
                return waitStartUs >= 0;
            },
            std::chrono::seconds(30)));
        program.sendSignal(testCase.signal);

        int status = program.waitForExit();
        ASSERT_TRUE(endedBySignal(status, testCase.signal)) << "status " << status;
        std::string out = program.stdoutText();
        std::string stopLine = "Stopped by signal " + std::to_string(testCase.signal) + "\n";
        ASSERT_GE(out.size(), stopLine.size());
        EXPECT_EQ(out.substr(out.size() - stopLine.size()), stopLine);

        std::vector<TraceLine> trace = program.trace();
        // Besides checking that the stop's calls can be there, this keeps the unsigned subtraction
        // in the loop below from wrapping round.
        ASSERT_GE(trace.size(), startUpCalls + safeStopCalls.size());
        EXPECT_TRUE(endsAtOnceWith(trace, safeStopCalls));
        long long stopUs = trace.back().timeUs;
        // Both times are virtual ones from the trace, so the comparison with waitUs does not
        // depend on the speed of the row.
        if (testCase.waitUs > 0) {
            EXPECT_LT(stopUs - waitStartUs, testCase.waitUs) << "the wait ran to its end";
        }
        // Looks only between the start-up and the stop's own calls, and there only from the start
        // of the wait, since the same call may rightly have come earlier.
        for (size_t i = startUpCalls; i < trace.size() - safeStopCalls.size(); ++i) {
            if (trace[i].timeUs >= waitStartUs) {
                EXPECT_NE(trace[i].call, testCase.neverCall);
            }
        }
    }
}

TEST(SafeStopTest, TheHeadlightKeepsItsLevel) {
    ProgramRun program(simProgram());
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    ASSERT_TRUE(program.runCommand("xxxxxxxxxxxxx3\n"));
    program.sendSignal(SIGTERM);
    int status = program.waitForExit();
    ASSERT_TRUE(endedBySignal(status, SIGTERM)) << "status " << status;
    std::vector<TraceLine> trace = program.trace();
    std::string lastHeadlightCall;
    for (const auto& line : trace) {
        // The blank after 10 keeps other channel numbers that begin with 10 from matching. The
        // last match is the level the headlight is left with; without any match the string stays
        // empty and the comparison fails.
        if (line.call.rfind("mraa_pwm_pulsewidth_us 10 ", 0) == 0) lastHeadlightCall = line.call;
    }
    // Level 3 is a pulse width of 15000 us. Had the stop switched the light off, a later call with
    // another width would stand here.
    EXPECT_EQ(lastHeadlightCall, "mraa_pwm_pulsewidth_us 10 15000");
    EXPECT_EQ(trace.back().call, "mraa_gpio_write 13 0");
    EXPECT_EQ(program.stdoutText(),
              "commandsLine='xxxxxxxxxxxxx3\n'\nSet headlight to 3\nStopped by signal 15\n");
}

}  // namespace

namespace {

// Every other signal whose default would end the process gets the same safe stop.
TEST(SafeStopTest, EverySignalThatWouldEndTheProcessStopsTheVehicleFirst) {
    // SIGTERM, SIGINT and SIGHUP have their rows in the test above. The real-time signals are
    // sampled at both ends of their range and once in between.
    for (int signal : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
                       SIGPOLL, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMIN + 3, SIGRTMAX}) {
        SCOPED_TRACE(strsignal(signal));
        ProgramRun program(simProgram({{"K47_SIM_SPEED", "10"}}));
        program.start();
        ASSERT_TRUE(program.waitUntilReady());
        program.dropCommand("xxxxxx099xxxxx\n");
        // Waits until the motor is really driven: a signal sent before that would not show that a
        // moving vehicle is stopped.
        ASSERT_TRUE(program.waitFor(
            [&] { return program.countCalls("mraa_pwm_pulsewidth_us 5 1000") > 0; }));
        program.sendSignal(signal);
        int status = program.waitForExit();
        ASSERT_TRUE(endedBySignal(status, signal)) << "status " << status;
        EXPECT_TRUE(endsAtOnceWith(program.trace(), safeStopCalls));
        EXPECT_EQ(program.stdoutText(),
                  "commandsLine='xxxxxx099xxxxx\n'\n"
                  "Driving forward for 49500000us\nStopped by signal " +
                      std::to_string(signal) + "\n");
    }
}

// Fills the pipe that is the program's standard output, shrunk to one page, from its own
// end, so that its next line blocks.
void fillOutputPipe(ProgramRun& program) {
    // The call returns the new capacity, or -1 on failure. A small pipe is full after very few
    // writes.
    ASSERT_GE(fcntl(program.outputReader(), F_SETPIPE_SZ, 4096), 0);
    std::string end = "/proc/" + std::to_string(program.pid()) + "/fd/1";
    // Opening the pipe through /proc gives a new file description, so O_NONBLOCK applies to this
    // writer alone and the program's own writes to standard output still block.
    int writer = open(end.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << end;
    std::string page(4096, '#');
    while (write(writer, page.data(), page.size()) > 0) {
    }
    // Tells a full pipe from any other reason for the write to fail.
    EXPECT_EQ(errno, EAGAIN);
    close(writer);
}

// Where the kernel has it waiting: "pipe_write", or "anon_pipe_write" on newer kernels.
bool blockedInPipeWrite(const ProgramRun& program) {
    // The file names the kernel function in which the process sleeps and holds no such name while
    // it runs, so callers poll this until the block sets in.
    return readFile("/proc/" + std::to_string(program.pid()) + "/wchan").find("pipe_write") !=
           std::string::npos;
}

// Standard output that nobody reads, as a stalled log reader or journal leaves it, may block
// a line for ever; the stop comes all the same.
TEST(SafeStopTest, AFullStandardOutputDoesNotKeepTheVehicleFromStopping) {
    struct FullOutputCase {
        const char* name;
        std::function<void(ProgramRun&)> provoke;  // fills the pipe at some point
    };
    // The order of the steps makes the two cases differ. Filling the pipe first blocks the
    // controller at its next line, before it can drive; filling it once the motor runs lets the
    // earlier lines out and leaves only the line of the stop to meet a full pipe.
    const FullOutputCase cases[] = {
        {"blocked in writing a line",
         [](ProgramRun& program) {
             fillOutputPipe(program);
             program.dropCommand("xxxxxx099xxxxx\n");
             ASSERT_TRUE(program.waitFor([&] { return blockedInPipeWrite(program); }));
         }},
        {"in a manoeuvre, with the line of the stop to come",
         [](ProgramRun& program) {
             program.dropCommand("xxxxxx099xxxxx\n");
             ASSERT_TRUE(program.waitFor(
                 [&] { return program.countCalls("mraa_pwm_pulsewidth_us 5 1000") > 0; }));
             fillOutputPipe(program);
         }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ProgramRun::Options options = simProgram({{"K47_SIM_SPEED", "10"}});
        options.output = ProgramRun::Options::Output::pipe;
        ProgramRun program(options);
        program.start();
        ASSERT_TRUE(program.waitUntilReady());
        testCase.provoke(program);
        program.sendSignal(SIGTERM);
        int status = program.waitForExit(std::chrono::seconds(5));
        ASSERT_TRUE(endedBySignal(status, SIGTERM)) << "status " << status;
        // The output is not compared, as the pipe is stuffed with filler. The trace is kept apart
        // from it and still shows the stop.
        EXPECT_TRUE(endsAtOnceWith(program.trace(), safeStopCalls));
    }
}

// A wait ends at its deadline: the time the process spent stopped counts towards it.
TEST(SafeStopTest, AWaitThatWasStoppedAndContinuedEndsAtItsDeadline) {
    // Speed 1 makes the simulated 3 s comparable with the real clock used below.
    ProgramRun program(simProgram({{"K47_SIM_SPEED", "1"}}));
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    auto sawCall = [&](const std::string& call) { return program.countCalls(call) > 0; };
    program.dropCommand("xxxxxx006xxxxx\n");  // 3 s forward
    ASSERT_TRUE(program.waitFor([&] { return sawCall("mraa_pwm_pulsewidth_us 5 1000"); }));
    auto started = std::chrono::steady_clock::now();
    program.sendSignal(SIGSTOP);
    // Longer than the 3 s of driving, so the deadline passes while the process is stopped and the
    // wait has to end as soon as it continues, after about 4 s in all.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    program.sendSignal(SIGCONT);
    ASSERT_TRUE(program.waitFor([&] { return sawCall("mraa_pwm_pulsewidth_us 5 0"); }));
    double elapsedS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Its rest started again after the stop would make it 7 s.
    EXPECT_LT(elapsedS, 5.0);
    // Being stopped and continued must not count as a termination: the controller takes a further
    // command and still answers SIGTERM with its own end.
    EXPECT_TRUE(program.running());
    ASSERT_TRUE(program.runCommand("xxxxxxxxxxxxx2\n"));
    program.sendSignal(SIGTERM);
    int status = program.waitForExit(std::chrono::seconds(5));
    EXPECT_TRUE(endedBySignal(status, SIGTERM)) << "status " << status;
}

}  // namespace
