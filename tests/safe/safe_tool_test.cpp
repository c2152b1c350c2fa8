// The safe-state tool: from outside the controller, the wheels and the camera servo get
// pulse width 0 and are switched off and the busy indicator goes low, whatever could not be
// opened; the headlight is never touched.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>

#include "program_harness.h"

namespace {

// Runs the tool as its own process and compares its exit code, both output streams and the board
// calls in its trace with expectations built from one table. The tests walk toolChannels from
// front to back and join its entries into the expected calls and error lines, so the table's order
// must be the tool's own order: swapping two rows fails them even if the same outputs are set.
// runTool gathers the results of a finished run, and safeTool supplies the options that each test
// then adapts.
struct ChannelCalls {
    int pin;
    std::string name;
    std::string failedOpen;          // the trace line of an init that fails
    std::vector<std::string> calls;  // what the tool does with it, in order
};

// In the tool's order: the wheels first.
const ChannelCalls toolChannels[] = {
    {6,
     "left wheel (pin 6)",
     "mraa_pwm_init 6 failed",
     {"mraa_pwm_init 6", "mraa_pwm_pulsewidth_us 6 0", "mraa_pwm_enable 6 0"}},
    {5,
     "right wheel (pin 5)",
     "mraa_pwm_init 5 failed",
     {"mraa_pwm_init 5", "mraa_pwm_pulsewidth_us 5 0", "mraa_pwm_enable 5 0"}},
    {3,
     "camera servo (pin 3)",
     "mraa_pwm_init 3 failed",
     {"mraa_pwm_init 3", "mraa_pwm_pulsewidth_us 3 0", "mraa_pwm_enable 3 0"}},
    {13,
     "busy indicator (pin 13)",
     "mraa_gpio_init 13 failed",
     {"mraa_gpio_init 13", "mraa_gpio_dir 13 0", "mraa_gpio_write 13 0"}},
};

// Compared with the whole of stdout, so wording, channel order and the closing newline must match
// exactly.
const char allSetLine[] =
    "Safe state: left wheel (pin 6) 0 and off, right wheel (pin 5) 0 and off, camera servo "
    "(pin 3) 0 and off, busy indicator (pin 13) low; headlight left as it was\n";

// What one finished run left behind. calls holds the trace lines without their times, so
// comparisons don't depend on when a call was made.
struct ToolRun {
    int exitCode;
    std::string out;
    std::string err;
    std::vector<std::string> calls;
};

// Reads the outputs and the trace after the exit, when they are complete. It checks with EXPECT
// because gtest's ASSERT macros can't be used in a function that returns a value; a run that
// didn't exit normally therefore still returns, with exit code -1.
ToolRun runTool(ProgramRun::Options options) {
    ProgramRun tool(std::move(options));
    tool.start();
    int status = tool.waitForExit();
    EXPECT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
    ToolRun run{
        WIFEXITED(status) ? WEXITSTATUS(status) : -1, tool.stdoutText(), tool.stderrText(), {}};
    for (const auto& line : tool.trace()) run.calls.push_back(line.call);
    return run;
}

// With no env given, no pin is told to fail.
ProgramRun::Options safeTool(std::map<std::string, std::string> env = {}) {
    ProgramRun::Options options;
    options.program = K47C1_SAFE_SIM_PATH;
    options.env = std::move(env);
    options.withPicture = false;
    return options;
}

TEST(SafeToolTest, SetsEveryOutputOfTheControllersSafeStopAndLeavesTheHeadlight) {
    ToolRun run = runTool(safeTool());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, allSetLine);
    std::vector<std::string> expected;
    for (const ChannelCalls& channel : toolChannels) {
        expected.insert(expected.end(), channel.calls.begin(), channel.calls.end());
    }
    // Equality, not mere presence: four channels with three calls each make 12, and one extra
    // call, such as one on the headlight, would fail here.
    EXPECT_EQ(run.calls, expected);
    // Whatever the controller's own stop sets, the tool sets too.
    for (const std::string& call : safeStopCalls) {
        // Each call is looked for by itself, so the controller's stop may use another order than
        // the tool.
        EXPECT_NE(std::find(run.calls.begin(), run.calls.end(), call), run.calls.end()) << call;
    }
}

TEST(SafeToolTest, AChannelThatCannotBeOpenedIsNamedAndTheOthersAreStillSet) {
    // One wheel, then a PWM channel together with the GPIO one, then all four.
    const std::vector<int> cases[] = {{6}, {3, 13}, {6, 5, 3, 13}};
    for (const std::vector<int>& failing : cases) {
        std::string failPins;
        // Joins the pins with commas and no trailing one: {3, 13} becomes "3,13".
        for (int pin : failing) failPins += (failPins.empty() ? "" : ",") + std::to_string(pin);
        SCOPED_TRACE("K47_SIM_FAIL_PINS=" + failPins);

        ToolRun run = runTool(safeTool({{"K47_SIM_FAIL_PINS", failPins}}));
        EXPECT_EQ(run.exitCode, 1);
        std::string expectedErr;
        std::vector<std::string> expectedCalls;
        // Walks the table rather than failing, so the expected order stays the tool's, however the
        // pins are listed in a case.
        for (const ChannelCalls& channel : toolChannels) {
            if (std::find(failing.begin(), failing.end(), channel.pin) != failing.end()) {
                expectedErr += "k47c1-safe: the " + channel.name + " could not be opened\n";
                // A failed channel leaves one trace line in place of three: for {3, 13} the
                // expected trace has 3 + 3 + 1 + 1 = 8 lines.
                expectedCalls.push_back(channel.failedOpen);
                EXPECT_NE(run.out.find(channel.name + " NOT SET"), std::string::npos) << run.out;
            } else {
                expectedCalls.insert(expectedCalls.end(), channel.calls.begin(),
                                     channel.calls.end());
                EXPECT_EQ(run.out.find(channel.name + " NOT SET"), std::string::npos) << run.out;
            }
        }
        EXPECT_EQ(run.err, expectedErr);
        EXPECT_EQ(run.calls, expectedCalls);
        // The report stays a single line even when several channels fail.
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    }
}

TEST(SafeToolTest, AddsToTheControllersTraceOnlyWhenAskedTo) {
    // As a killed controller leaves it: the left wheel running.
    const std::string earlier = "2500000 mraa_pwm_pulsewidth_us 6 2000\n";
    for (const char* append : {"0", "1"}) {
        SCOPED_TRACE(std::string("K47_SIM_TRACE_APPEND=") + append);
        ProgramRun::Options options = safeTool({{"K47_SIM_TRACE_APPEND", append}});
        // Plants the earlier line where the tool's trace goes, beside the work directory. It must
        // be there before the tool opens the trace, or there would be nothing to keep or replace.
        options.prepare = [&earlier](const std::string& workDir) {
            writeFile(workDir + "/../trace", earlier);
        };
        ProgramRun tool(options);
        tool.start();
        ASSERT_NE(tool.waitForExit(), -1);
        std::vector<TraceLine> trace = tool.trace();
        // Must stop the test here, since front() and back() on an empty vector are undefined.
        ASSERT_FALSE(trace.empty());
        bool kept = trace.front().call == "mraa_pwm_pulsewidth_us 6 2000";
        EXPECT_EQ(kept, std::string(append) == "1");
        EXPECT_EQ(trace.back().call, "mraa_gpio_write 13 0");
        // The tool's own 12 calls, plus the planted line when appending.
        EXPECT_EQ(trace.size(), kept ? 13u : 12u);
    }
}

#ifdef K47C1_SAFE_BOARD_PATH
// libmraa finds no supported platform on this host: every channel fails to open, which
// shows that the board's tool calls the real library and still reports on every channel.
TEST(SafeToolTest, OnRealLibmraaWithoutABoardEveryChannelIsNamed) {
    ProgramRun::Options options = safeTool();
    options.program = K47C1_SAFE_BOARD_PATH;
    ToolRun run = runTool(options);
    EXPECT_EQ(run.exitCode, 1);
    std::string expectedErr;
    for (const ChannelCalls& channel : toolChannels) {
        expectedErr += "k47c1-safe: the " + channel.name + " could not be opened\n";
    }
    EXPECT_EQ(run.err, expectedErr);
    EXPECT_EQ(run.out,
              "Safe state: left wheel (pin 6) NOT SET, right wheel (pin 5) NOT SET, camera "
              "servo (pin 3) NOT SET, busy indicator (pin 13) NOT SET; headlight left as it "
              "was\n");
    // The real library writes no simulator trace, so the evidence here is the exit code and the
    // two outputs.
    EXPECT_TRUE(run.calls.empty());
}
#endif

}  // namespace
