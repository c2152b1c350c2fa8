// k47c1-trace as users run it: on traces of k47c1-sim, with sigrok-cli reading its dump, the
// pictures it writes, and its answers to bad traces and bad usage.
#include <cairo.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "program_harness.h"
#include "temporary_directory.h"

// Runs k47c1-trace as a separate process and checks its exit status, its standard output, its
// messages and the files it leaves. The tests go through runTool and runProgram, which spawn a
// program, wait for it with a time limit and return a ToolResult. One test takes its trace from a
// simulator run and gives the dump to sigrok-cli; the others write small traces, mostly
// sampleTrace, into a fixture directory of their own. Exit status 0 stands for success, 1 for a
// trace that cannot be used or an output that cannot be written, and 2 for bad usage.
extern char** environ;

namespace {

// A program ended by a signal keeps status -1, so a crash cannot pass for one of the exit statuses
// that the tests expect.
struct ToolResult {
    int status = -1;  // exit status; -1 when it did not exit by itself in time
    std::string out;
    std::string err;
};

// Runs program with arguments, its output captured, for at most a minute.
ToolResult runProgram(const std::string& program, const std::vector<std::string>& arguments) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/k47c1-trace-run-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    const std::string outPath = std::string(dir) + "/out";
    const std::string errPath = std::string(dir) + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so a program that reads it meets the end at once instead of waiting
    // for the terminal of the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files and not to pipes: a pipe that nobody empties would fill up on a large
    // dump and block the program until the deadline.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0644);
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings of words, so words must be complete before this loop and stay
    // unchanged until the spawn; adding to it later could move the strings.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ToolResult result;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the program still runs, which leaves room to look at the
    // deadline between polls.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The killed program still has to be waited for, or it would stay as a zombie. This
            // wait may block, since SIGKILL cannot be ignored.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << program << " did not end within a minute";
            // Replaces the wait status of the kill by a mark that the check after the loop leaves
            // alone.
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // waitpid's status packs the exit code together with how the program ended, so it is unpacked
    // only after a normal exit.
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    // rmdir removes only an empty directory, so both files have to go first.
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    rmdir(dir);
    return result;
}

ToolResult runTool(const std::vector<std::string>& arguments) {
    return runProgram(K47C1_TRACE_PATH, arguments);
}

// A fresh directory for the test's files, removed afterwards.
class TraceDirectoryTest : public testing::Test {
  protected:
    TemporaryDirectory directory_{"k47c1-trace-test"};
    // Initialised from directory_, which must stay declared above it: members are constructed in
    // the order of their declaration.
    const std::string dir_ = directory_.path();

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Names of all entries, subdirectories included. Being a set, the result does not depend on
    // the order in which readdir gives them, and tests can compare it whole to find stray files.
    std::set<std::string> files() const {
        std::set<std::string> names;
        DIR* dir = opendir(dir_.c_str());
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        closedir(dir);
        return names;
    }
};

// A short run: start-up, a command that goes forward and turns, the headlight on.
const char sampleTrace[] =
    "0 mraa_pwm_init 6\n0 mraa_pwm_enable 6 1\n0 mraa_pwm_init 5\n0 mraa_pwm_enable 5 1\n"
    "0 mraa_pwm_init 10\n0 mraa_pwm_enable 10 1\n0 mraa_gpio_init 13\n"
    "100000 mraa_gpio_write 13 1\n"
    "600000 mraa_pwm_pulsewidth_us 6 2000\n600000 mraa_pwm_pulsewidth_us 5 1000\n"
    "1600000 mraa_pwm_pulsewidth_us 6 1000\n2100000 mraa_pwm_pulsewidth_us 6 0\n"
    "2100000 mraa_pwm_pulsewidth_us 5 0\n2100000 mraa_pwm_pulsewidth_us 10 5000\n"
    "2100000 mraa_gpio_write 13 0\n31000000 mraa_aio_read 2 700\n";

TEST(TraceProgramTest, SigrokReadsTheDutyCyclesOfThePulseWidths) {
    ASSERT_EQ(access("/usr/bin/sigrok-cli", X_OK), 0)
        << "sigrok-cli is missing: scripts/test.sh installs it";
    ProgramRun run(simProgram({{"K47_SIM_SPEED", "20"}}));
    run.start();
    ASSERT_TRUE(run.waitUntilReady());
    // Camera position 5, forward for a second, headlight level 3; then a command that only
    // pauses, so that the headlight's pulses run for half a second more.
    ASSERT_TRUE(run.runCommand("xxxxxx002xx053"));
    ASSERT_TRUE(run.runCommand("xxxxxx9xxxxxxx"));
    run.sendSignal(SIGTERM);
    // The trace is converted only once the simulator has ended, so that nothing is still being
    // written to it.
    ASSERT_NE(run.waitForExit(), -1);
    const std::string dump = run.rootDir() + "/trace.vcd";
    ToolResult converted = runTool({"vcd", run.rootDir() + "/trace", "-o", dump});
    ASSERT_EQ(converted.status, 0) << converted.err;

    const struct {
        const char* wire;
        const char* dutyCycle;  // of every whole period
        // One less than the pulses sent, as a period is whole only when the next pulse begins: 1 s
        // holds 50 periods of 20 ms and gives 49, the camera's 1.5 s holds 75 and gives 74.
        size_t periods;         // at least this many with the headlight, which stays on
    } cases[] = {
        {"left_wheel_pin6", "10.000000%", 49},  // 2000 us of 20000, 50 pulses
        {"right_wheel_pin5", "5.000000%", 49},
        {"camera_pin3", "7.000000%", 74},  // 1400 us for 1.5 s
        {"headlight_pin10", "75.000000%", 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        ToolResult decoded = runProgram(
            "/usr/bin/sigrok-cli", {"-I", "vcd", "-i", dump, "-P",
                                    std::string("pwm:data=") + c.wire, "-A", "pwm=duty-cycle"});
        ASSERT_EQ(decoded.status, 0) << decoded.err;
        std::istringstream lines(decoded.out);
        size_t periods = 0;
        // The decoder prints one line for each period, so counting lines counts periods. The count
        // is checked below because a decoder that printed nothing would pass this loop.
        for (std::string line; std::getline(lines, line); ++periods) {
            EXPECT_EQ(line, std::string("pwm-1: ") + c.dutyCycle);
        }
        // The std::string makes this compare the text; == on two const char* would compare
        // addresses.
        if (std::string(c.wire) == "headlight_pin10") {
            EXPECT_GE(periods, c.periods);
        } else {
            EXPECT_EQ(periods, c.periods);
        }
    }
}

TEST_F(TraceDirectoryTest, WritesTheSameDumpAndTableToAFileAsToStandardOutput) {
    writeFile(path("trace"), sampleTrace);
    const struct {
        const char* command;
        const char* start;
    } cases[] = {{"vcd", "$version k47c1-trace $end\n"},
                 {"csv", "time_s,left_wheel_pin6_us,"},
                 {"html", "<!doctype html>\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string output = path(std::string("out.") + c.command);
        ToolResult toFile = runTool({c.command, path("trace"), "-o", output});
        ToolResult toStdout = runTool({c.command, path("trace")});
        ASSERT_EQ(toFile.status, 0) << toFile.err;
        ASSERT_EQ(toStdout.status, 0) << toStdout.err;
        EXPECT_EQ(toFile.out, "");
        EXPECT_EQ(toFile.err, "");
        // rfind with position 0 can match only at the very start, so this asks whether the output
        // begins with the text.
        EXPECT_EQ(readFile(output).rfind(c.start, 0), 0u);
        EXPECT_EQ(readFile(output), toStdout.out);
        // Written through a private temporary, but with the mode of any new file.
        struct stat status {};
        ASSERT_EQ(stat(output.c_str(), &status), 0);
        // umask can be read only by setting it, so it is set to 0 and put back at once. With a
        // mask of 022 the expected mode is 0666 & ~022 = 0644.
        mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
    }
    // An exact list, so a temporary file left beside the outputs would fail here.
    EXPECT_EQ(files(), (std::set<std::string>{"trace", "out.vcd", "out.csv", "out.html"}));
}

TEST_F(TraceDirectoryTest, PlotsAPngAndAnSvgThatAreWhatTheyClaim) {
    writeFile(path("trace"), sampleTrace);
    ToolResult png = runTool({"plot", path("trace"), "-o", path("run.png")});
    ASSERT_EQ(png.status, 0) << png.err;
    // On failure cairo returns a surface in an error state and not a null pointer, hence the check
    // of its status before its size.
    cairo_surface_t* image = cairo_image_surface_create_from_png(path("run.png").c_str());
    EXPECT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(image), 1200);
    EXPECT_GT(cairo_image_surface_get_height(image), 800);
    cairo_surface_destroy(image);

    // The ending in capitals checks that the picture's format is chosen whatever the case of the
    // ending.
    ToolResult svg = runTool({"plot", path("trace"), "-o", path("run.SVG"), "--full-speed", "0.3",
                              "--track-width", "0.2"});
    ASSERT_EQ(svg.status, 0) << svg.err;
    std::string text = readFile(path("run.SVG"));
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_NE(text.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_NE(text.find("width=\"1200pt\""), std::string::npos);
    // The last character that is no newline should be the '>' of the closing tag; five before it
    // is the '<', and six characters from there are the whole tag.
    EXPECT_EQ(text.substr(text.find_last_not_of('\n') - 5, 6), "</svg>");
}

TEST_F(TraceDirectoryTest, RefusesABadTraceNamingItsLineAndLeavesNoOutput) {
    const struct {
        const char* content;  // nullptr: no trace file at all
        const char* message;  // after "k47c1-trace: " and the trace's path
    } traces[] = {
        {nullptr, ": cannot be read"},
        {"", ": the trace is empty"},
        {"0 mraa_pwm_init 6\n5 mraa_pwm_enable 6 1\n9 mraa_pwm_pulsewidth_us 6 two\n",
         ":3: bad value 'two'"},
        {"0 mraa_pwm_init 6\n5 hello\n",
         ":2: expected '<time> <mraa function> <pin> [<value>]', "
         "'init 0', 'poweroff' or 'lost <count>'"},
        {"5 mraa_pwm_init 6\n3 mraa_pwm_init 5\n", ":2: time goes backwards"},
    };
    const char* outputs[] = {"out.vcd", "out.csv", "out.png", "out.svg"};
    for (const auto& trace : traces) {
        SCOPED_TRACE(trace.content == nullptr ? "missing" : trace.content);
        // Removes the trace of the case before, so that the nullptr case really finds no file. In
        // the first round there is nothing to remove, and the failure does not matter.
        unlink(path("trace").c_str());
        if (trace.content != nullptr) writeFile(path("trace"), trace.content);
        // out.svg is also one of the outputs below, so the tool is told to write over a file that
        // exists and must still leave its content alone.
        writeFile(path("out.svg"), "earlier picture");
        for (const char* output : outputs) {
            SCOPED_TRACE(output);
            // Drops the four characters of "out.", leaving the ending: "vcd" and "csv" are
            // commands by themselves, while both picture endings belong to plot.
            std::string command = std::string(output).substr(4);
            if (command == "png" || command == "svg") command = "plot";
            ToolResult result = runTool({command, path("trace"), "-o", path(output)});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "k47c1-trace: " + path("trace") + trace.message + "\n");
            EXPECT_EQ(result.out, "");
        }
        // Nothing new, and what was there before is untouched.
        std::set<std::string> expected = {"out.svg"};
        if (trace.content != nullptr) expected.insert("trace");
        EXPECT_EQ(files(), expected);
        EXPECT_EQ(readFile(path("out.svg")), "earlier picture");
    }
}

// A recorder's TRACE.1 and TRACE, read in order, are the run that one file would hold;
// an empty TRACE just after the rename is no part of it.
TEST_F(TraceDirectoryTest, ReadsSeveralFilesInOrderAsOneRun) {
    const std::string whole = sampleTrace;
    // The cut falls while both wheels are being driven, and the second half has no init or enable
    // lines, so it gives the same output only if the pins' state carries over from the first.
    const size_t split = whole.find("1600000 ");
    mkdir(path("one").c_str(), 0755);
    // Has a directory of its own so that it can share the name "run" with the last part; an output
    // that showed the file's name would otherwise differ.
    writeFile(path("one/run"), whole);
    writeFile(path("run.1"), whole.substr(0, split));
    writeFile(path("run"), whole.substr(split));
    writeFile(path("empty"), "");
    const struct {
        const char* name;
        std::vector<std::string> files;
    } cases[] = {
        {"two halves", {path("run.1"), path("run")}},
        {"an empty file among them", {path("run.1"), path("empty"), path("run")}},
    };
    for (const char* command : {"vcd", "csv", "html"}) {
        ToolResult one = runTool({command, path("one/run")});
        ASSERT_EQ(one.status, 0) << one.err;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + ", " + c.name);
            std::vector<std::string> arguments = {command};
            arguments.insert(arguments.end(), c.files.begin(), c.files.end());
            ToolResult several = runTool(arguments);
            EXPECT_EQ(several.status, 0) << several.err;
            EXPECT_EQ(several.out, one.out);
        }
    }
    // In the wrong order, or from another boot, the second file's time goes back.
    ToolResult reversed = runTool({"csv", path("run"), path("run.1")});
    EXPECT_EQ(reversed.status, 1);
    EXPECT_EQ(reversed.err, "k47c1-trace: " + path("run.1") +
                                ":1: time goes backwards from the file before (a run of another "
                                "boot?)\n");
    // One empty file among others is passed over, but when all are empty there is no run, and the
    // message speaks of several traces.
    ToolResult empty = runTool({"csv", path("empty"), path("empty")});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "k47c1-trace: the traces are empty\n");
}

// After a power cut a trace may end in a line cut short, at any byte, or in NUL bytes:
// every command takes the whole lines, draws them as it would a trace without the rest,
// and says once what it left out. A recorder's FILE.1 that ends so, then FILE, reads on.
TEST_F(TraceDirectoryTest, ReadsATraceThatEndsInACutLineOrNulBytes) {
    const std::string whole = sampleTrace;
    // The search starts before the final newline and so finds the one that ends the line before;
    // one further is where the last line begins.
    const size_t lastLine = whole.rfind('\n', whole.size() - 2) + 1;
    const std::string before = whole.substr(0, lastLine);
    const std::string lastLineNumber =
        std::to_string(std::count(before.begin(), before.end(), '\n') + 1);
    const std::vector<std::vector<std::string>> commands = {
        {"csv"}, {"vcd"}, {"html"}, {"plot", "-o", path("out.svg")}};
    // Puts the files between the command and its options, as in "plot trace -o out.svg". A plot
    // goes to a file, so its picture is read back into out and can be compared like the other
    // commands' output.
    auto run = [&](const std::vector<std::string>& command, const std::vector<std::string>& files) {
        std::vector<std::string> arguments = {command.front()};
        arguments.insert(arguments.end(), files.begin(), files.end());
        arguments.insert(arguments.end(), command.begin() + 1, command.end());
        ToolResult result = runTool(arguments);
        if (command.front() == "plot") result.out = readFile(path("out.svg"));
        return result;
    };
    writeFile(path("trace"), before);
    std::vector<std::string> expected;
    for (const auto& command : commands) {
        ToolResult result = run(command, {path("trace")});
        ASSERT_EQ(result.status, 0) << result.err;
        // The reference must come from a run without any warning, or the cut traces would be
        // compared with another cut one.
        ASSERT_EQ(result.err, "");
        expected.push_back(result.out);
    }
    struct Cut {
        std::string content;
        const char* what;
    };
    std::vector<Cut> cuts;
    // Runs from one byte of the last line up to all of it but its newline. Even that last case
    // counts as cut, since without the newline nothing shows that "700" was the whole number.
    for (size_t end = lastLine + 1; end < whole.size(); ++end) {
        cuts.push_back({whole.substr(0, end), "a line cut short"});
    }
    cuts.push_back({before + std::string(4096, '\0'), "NUL bytes"});
    // Four bytes of the line, "3100", then NUL bytes: the message names the NUL bytes and not the
    // cut line.
    cuts.push_back({whole.substr(0, lastLine + 4) + std::string(300, '\0'), "NUL bytes"});
    // The newline among the NUL bytes starts one more line, yet the message must give the number
    // of the first damaged one.
    cuts.push_back({before + std::string(10, '\0') + "\n" + std::string(10, '\0'), "NUL bytes"});
    for (const Cut& cut : cuts) {
        // PrintToString escapes the NUL bytes, so a failure shows which cut it was.
        SCOPED_TRACE(testing::PrintToString(cut.content.substr(lastLine)));
        writeFile(path("trace"), cut.content);
        for (size_t i = 0; i < commands.size(); ++i) {
            SCOPED_TRACE(commands[i].front());
            ToolResult result = run(commands[i], {path("trace")});
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "k47c1-trace: " + path("trace") + ":" + lastLineNumber + ": " +
                                      cut.what +
                                      " at the end (a power cut?): left out, the lines before it "
                                      "read\n");
            EXPECT_EQ(result.out, expected[i]);
        }
    }
    // FILE.1 cut, and the run going on in FILE: both read, in order.
    writeFile(path("trace.1"), whole.substr(0, lastLine + 7));
    writeFile(path("trace"), "40000000 mraa_gpio_write 13 1\n");
    ToolResult both = runTool({"csv", path("trace.1"), path("trace")});
    EXPECT_EQ(both.status, 0);
    EXPECT_EQ(countOf(both.err, "left out"), 1) << both.err;
    EXPECT_EQ(both.err.find("k47c1-trace: " + path("trace.1") + ":" + lastLineNumber + ": "), 0u)
        << both.err;
    // The 5000 was set on pin 10 in trace.1 and the 1 after it comes from trace, so this row shows
    // that the outputs' state outlives the cut.
    EXPECT_NE(both.out.find("\n40.000000,0,0,0,5000,1,,0,0,0\n"), std::string::npos) << both.out;
}

TEST_F(TraceDirectoryTest, SaysWhenItCannotWriteTheOutput) {
    writeFile(path("trace"), sampleTrace);
    // missing-dir is never created, so the output cannot be opened there.
    const std::string output = path("missing-dir/out.vcd");
    ToolResult result = runTool({"vcd", path("trace"), "-o", output});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("k47c1-trace: " + output + ": cannot be written", 0), 0u)
        << result.err;
}

TEST_F(TraceDirectoryTest, AnswersBadUsageWithTheUsageAndStatus2) {
    writeFile(path("trace"), sampleTrace);
    const std::string trace = path("trace");
    // A good output name, so that in the cases using it only the option's value is wrong.
    const std::string png = path("out.png");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"draw", trace},
        {"vcd"},
        {"vcd", trace, "-x"},
        {"csv", trace, "--colour"},
        {"vcd", trace, "-o"},
        {"vcd", trace, "--full-speed", "0.3"},  // plot's option only
        {"plot", trace},
        {"plot", trace, "-o", path("out.gif")},
        {"plot", trace, "-o", png, "--track-width", "0"},
        {"plot", trace, "-o", png, "--full-speed", "fast"},
        {"html", trace, "--track-width", "-1"},
    };
    for (const auto& arguments : cases) {
        std::string shown;
        for (const std::string& argument : arguments) shown += argument + " ";
        SCOPED_TRACE(shown);
        ToolResult result = runTool(arguments);
        EXPECT_EQ(result.status, 2);
        // The newline before "Usage" means that a line saying what was wrong comes first. With
        // --help the usage stands at the very start, and on standard output.
        EXPECT_NE(result.err.find("\nUsage: k47c1-trace vcd TRACE"), std::string::npos)
            << result.err;
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(files(), std::set<std::string>{"trace"});
    ToolResult help = runTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: k47c1-trace vcd TRACE", 0), 0u);
}

}  // namespace
