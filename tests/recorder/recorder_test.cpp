// The board's recorder (K47C1_TRACE), linked in front of the simulated board: it writes
// the trace that the simulated board writes of the same run, keeps two files at most at
// its size limit without losing a line at the rename, and on a full disk loses trace
// lines only, never a command, and writes again once there is room.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "program_harness.h"

namespace {

// A bit of everything: camera, headlight, each kind of motion, a pause-only command.
const char* const commands[] = {
    "xxxxxx002xx053\n", "xxxxxx301xx041\n", "xxxxxx601xx064\n",
    "xxxxxx701xx050\n", "xxxxxx101xx052\n", "xxxxxx201xx043\n",
    "xxxxxx401xx061\n", "xxxxxx501xx050\n", "xxxxxx9xxxxxxx\n",
};

std::vector<std::string> linesOf(const std::string& path) {
    std::istringstream text(readFile(path));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// The simulated board's own trace, as the recorder cannot see the machine go down.
std::vector<std::string> boardLines(const ProgramRun& program) {
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(program.rootDir() + "/trace")) {
        if (line.find(" poweroff") == std::string::npos) lines.push_back(line);
    }
    return lines;
}

// Every line is a whole line of a board trace.
testing::AssertionResult wholeLines(const std::string& path) {
    std::string text = readFile(path);
    if (!text.empty() && text.back() != '\n') {
        return testing::AssertionFailure() << path << " ends in a cut line";
    }
    const std::regex traceLine(R"(\d+ (mraa_[a-z_]+ (\d+|-)( -?\d+| failed)?|init 0|lost \d+))");
    for (const std::string& line : linesOf(path)) {
        if (!std::regex_match(line, traceLine)) {
            return testing::AssertionFailure() << path << ": not a trace line: '" << line << "'";
        }
    }
    return testing::AssertionSuccess();
}

void stop(ProgramRun& program) {
    program.sendSignal(SIGTERM);
    EXPECT_TRUE(endedBySignal(program.waitForExit(), SIGTERM));
}

TEST(BoardRecorderTest, RecordsWhatTheSimulatedBoardTracesOfTheSameRun) {
    // The board call time makes the recorder's time of a call its start, as the board's.
    for (const char* callUs : {"0", "250"}) {
        SCOPED_TRACE(std::string("K47_SIM_CALL_US=") + callUs);
        TemporaryDirectory recordings;
        ProgramRun program(simProgram({{"K47_SIM_SPEED", "50"},
                                       {"K47_SIM_CALL_US", callUs},
                                       {"K47_SIM_HALT_AFTER", "1"},
                                       {"K47C1_TRACE", recordings.path("trace")}}));
        program.start();
        ASSERT_TRUE(program.waitUntilReady());
        for (const char* command : commands) ASSERT_TRUE(program.runCommand(command)) << command;
        // The battery's reading, and the halt.
        program.dropCommand("ShutDown\n");
        EXPECT_TRUE(endedBySignal(program.waitForExit(std::chrono::seconds(30)), SIGTERM));

        std::vector<std::string> board = boardLines(program);
        EXPECT_EQ(linesOf(recordings.path("trace")), board);
        EXPECT_EQ(countOf(readFile(program.rootDir() + "/trace"), " init 0\n"), 1);
        EXPECT_EQ(countOf(readFile(program.rootDir() + "/trace"), " mraa_aio_read 2 "), 1);
        EXPECT_EQ(filesIn(recordings.path()), std::set<std::string>{"trace"});
        EXPECT_EQ(countOf(program.stderrText(), "trace"), 0) << program.stderrText();
    }
}

TEST(BoardRecorderTest, WithoutTheSettingWritesNothing) {
    ProgramRun program(simProgram({{"K47_SIM_SPEED", "50"}}));
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    ASSERT_TRUE(program.runCommand(commands[0]));
    stop(program);
    EXPECT_EQ(filesIn(program.rootDir()),
              (std::set<std::string>{"stderr", "stdout", "trace", "work"}));
    EXPECT_EQ(filesIn(program.workDir()).count("trace"), 0u);
}

TEST(BoardRecorderTest, KeepsTwoFilesAtItsLimitAndLosesNoLineAtTheRename) {
    TemporaryDirectory recordings;
    const size_t maxBytes = 1200;
    const std::string path = recordings.path("run.trace");
    ProgramRun program(simProgram({{"K47_SIM_SPEED", "50"},
                                   {"K47C1_TRACE", path},
                                   {"K47C1_TRACE_MAX", std::to_string(maxBytes)}}));
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    for (int round = 0; round < 3; ++round) {
        for (const char* command : commands) ASSERT_TRUE(program.runCommand(command));
    }
    stop(program);

    EXPECT_EQ(filesIn(recordings.path()), (std::set<std::string>{"run.trace", "run.trace.1"}));
    std::vector<std::string> previous = linesOf(path + ".1");
    std::vector<std::string> current = linesOf(path);
    ASSERT_FALSE(previous.empty());
    ASSERT_FALSE(current.empty());
    for (const std::string& file : {path, path + ".1"}) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(wholeLines(file));
        EXPECT_LE(readFile(file).size(), maxBytes);
    }
    // Renamed only when the next line would not fit.
    EXPECT_GT(readFile(path + ".1").size() + current.front().size() + 1, maxBytes);

    // The two files, read in order, are the end of the run, with nothing missing between.
    std::vector<std::string> recorded = previous;
    recorded.insert(recorded.end(), current.begin(), current.end());
    std::vector<std::string> board = boardLines(program);
    ASSERT_GE(board.size(), recorded.size());
    EXPECT_EQ(recorded, std::vector<std::string>(board.end() - long(recorded.size()), board.end()));
}

TEST(BoardRecorderTest, AddsToATraceThatItsClockContinuesAndKeepsAnyOtherAsTheOldOne) {
    struct Case {
        const char* name;
        const char* before;  // the trace as an earlier run left it
        bool continued;      // added to, or moved to FILE.1
    };
    const Case cases[] = {
        {"a restart on the same clock", "0 mraa_pwm_init 6\n", true},
        {"another boot's clock, further on", "90000000000 mraa_pwm_init 6\n", false},
        {"a cut last line", "0 mraa_pwm_init 6\n0 mraa_pw", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory recordings;
        const std::string path = recordings.path("trace");
        writeFile(path, c.before);
        ProgramRun program(simProgram({{"K47_SIM_SPEED", "50"}, {"K47C1_TRACE", path}}));
        program.start();
        ASSERT_TRUE(program.waitUntilReady());
        ASSERT_TRUE(program.runCommand(commands[0]));
        stop(program);

        EXPECT_TRUE(wholeLines(path));
        std::string run;
        for (const std::string& line : boardLines(program)) run += line + "\n";
        if (c.continued) {
            EXPECT_EQ(readFile(path), c.before + run);
            EXPECT_FALSE(fileExists(path + ".1"));
        } else {
            EXPECT_EQ(readFile(path), run);
            EXPECT_EQ(readFile(path + ".1"), c.before);
        }
    }
}

// A small file system of its own, in a mount namespace of this test's process only.
class FullDiskTest : public testing::Test {
  protected:
    void SetUp() override {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "skipped: no mount namespace of our own here: " << strerror(errno);
        }
        ASSERT_EQ(mount("tmpfs", disk_.path().c_str(), "tmpfs", 0, "size=64k"), 0)
            << strerror(errno);
    }
    void TearDown() override { umount2(disk_.path().c_str(), MNT_DETACH); }

    // Fills the disk, all but room bytes.
    void fill(size_t room) {
        std::ofstream filler(disk_.path("filler"), std::ios::binary);
        std::string block(4096, 'x');
        while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
        }
        filler.close();
        struct stat status;
        ASSERT_EQ(stat(disk_.path("filler").c_str(), &status), 0);
        ASSERT_EQ(truncate(disk_.path("filler").c_str(), status.st_size - off_t(room)), 0);
    }

    TemporaryDirectory disk_{"k47c1-disk"};
};

TEST_F(FullDiskTest, LosesTraceLinesOnlyAndWritesAgainOnceThereIsRoom) {
    fill(4096);
    const std::string path = disk_.path("trace");
    ProgramRun program(simProgram({{"K47_SIM_SPEED", "50"}, {"K47C1_TRACE", path}}));
    program.start();
    ASSERT_TRUE(program.waitUntilReady());
    // Until the disk is full, and two commands beyond.
    int beyond = 0;
    for (int i = 0; beyond < 2; ++i) {
        ASSERT_LT(i, 60) << "the disk did not fill";
        ASSERT_TRUE(program.runCommand(commands[i % std::size(commands)]));
        if (program.stderrText().find("cannot write the trace") != std::string::npos) ++beyond;
    }
    EXPECT_TRUE(wholeLines(path));
    EXPECT_LT(linesOf(path).size(), boardLines(program).size());

    ASSERT_EQ(unlink(disk_.path("filler").c_str()), 0);
    // Tried again after 10 s of the board's clock: 0.2 s here.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(program.runCommand(commands[0]));
    ASSERT_TRUE(program.runCommand(commands[1]));
    stop(program);

    // Every command ran as before: the simulated board saw all of them.
    std::vector<std::string> board = boardLines(program);
    std::vector<std::string> recorded = linesOf(path);
    EXPECT_TRUE(wholeLines(path));
    // What was recorded is the run with one gap, marked where it began with how many calls
    // it lost: the lines before it and after it as the board has them.
    std::vector<std::string> kept;
    std::string gap;
    for (const std::string& line : recorded) {
        if (line.find(" lost ") != std::string::npos) {
            EXPECT_EQ(gap, "") << "a second gap: " << line;
            gap = line;
        } else {
            kept.push_back(line);
        }
    }
    ASSERT_NE(gap, "") << "no mark of the lost calls";
    const size_t before =
        size_t(std::find(recorded.begin(), recorded.end(), gap) - recorded.begin());
    ASSERT_GT(before, 0u);
    ASSERT_LT(before, kept.size());
    EXPECT_EQ(std::vector<std::string>(kept.begin(), kept.begin() + long(before)),
              std::vector<std::string>(board.begin(), board.begin() + long(before)));
    const size_t after = kept.size() - before;
    ASSERT_LT(kept.size(), board.size());
    EXPECT_EQ(std::vector<std::string>(kept.begin() + long(before), kept.end()),
              std::vector<std::string>(board.end() - long(after), board.end()));
    const size_t lost = board.size() - kept.size();
    const std::string firstLost = board[before];
    EXPECT_EQ(gap, firstLost.substr(0, firstLost.find(' ')) + " lost " + std::to_string(lost));
#ifdef K47C1_TRACE_PATH
    const std::string command = std::string(K47C1_TRACE_PATH) + " csv '" + path + "' -o '" +
                                program.rootDir() + "/gap.csv'";
    ASSERT_EQ(system(command.c_str()), 0);
    // From the gap on the outputs are unknown: empty cells, not their last values.
    const long long gapUs = std::stoll(gap);
    char row[64];
    snprintf(row, sizeof row, "\n%lld.%06lld,,,,,,,0,0,%zu\n", gapUs / 1000000, gapUs % 1000000,
             lost);
    const std::string table = readFile(program.rootDir() + "/gap.csv");
    EXPECT_NE(table.find(row), std::string::npos) << row << table;
#endif
    // From the busy indicator going high for the first of the two on.
    size_t lastCommandLines = 0;
    for (int highs = 0; highs < 2 && lastCommandLines < board.size();) {
        ++lastCommandLines;
        if (board[board.size() - lastCommandLines].find(" mraa_gpio_write 13 1") !=
            std::string::npos) {
            ++highs;
        }
    }
    ASSERT_GT(recorded.size(), lastCommandLines);
    EXPECT_EQ(std::vector<std::string>(recorded.end() - long(lastCommandLines), recorded.end()),
              std::vector<std::string>(board.end() - long(lastCommandLines), board.end()));
    EXPECT_EQ(countOf(program.stderrText(), "cannot write the trace"), 1) << program.stderrText();
}

}  // namespace
