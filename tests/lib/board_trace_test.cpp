// Reading the board trace: every kind of line the simulated board writes, the errors a
// reader must name, and the board state folded from a trace the real simulator wrote.
#include "board_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "board_channels.h"
#include "manoeuvres.h"
#include "sim_board.h"

namespace {

using boardtrace::Event;
using boardtrace::Record;

// The fields after parses are compared only for a line that parses; in the other rows they are
// fillers. A pin of -1 stands for none.
struct LineCase {
    const char* line;
    bool parses;
    Event event;
    const char* function;
    int pin;
    bool hasValue;
    long long value;
    bool failed;
};

// The rows separate cases that look alike: "mraa_pwm_pulsewidth_us 3 0" has a value of 0, while
// "mraa_pwm_init 6" has none, which only hasValue tells apart. In "mraa_aio_read - -1" the dash is
// the missing pin and -1 is the value.
TEST(BoardTraceLineTest, ParsesEveryKindOfLineAndRejectsOthers) {
    const LineCase cases[] = {
        {"1500000 mraa_pwm_pulsewidth_us 3 0", true, Event::call, "mraa_pwm_pulsewidth_us", 3, true,
         0, false},
        {"0 mraa_pwm_init 6", true, Event::call, "mraa_pwm_init", 6, false, 0, false},
        {"0 mraa_gpio_init 13 failed", true, Event::call, "mraa_gpio_init", 13, false, 0, true},
        {"12 mraa_aio_read - -1", true, Event::call, "mraa_aio_read", -1, true, -1, false},
        {"5 init 0", true, Event::halt, "", -1, false, 0, false},
        {"5000005 poweroff", true, Event::poweroff, "", -1, false, 0, false},
        {"", false, Event::call, "", -1, false, 0, false},
        {"abc mraa_pwm_init 6", false, Event::call, "", -1, false, 0, false},
        {"-1 mraa_pwm_init 6", false, Event::call, "", -1, false, 0, false},
        {"10 mraa_pwm_enable x 1", false, Event::call, "", -1, false, 0, false},
        {"10 mraa_pwm_enable 6 1 2", false, Event::call, "", -1, false, 0, false},
        {"10 mraa_pwm_enable 6 on", false, Event::call, "", -1, false, 0, false},
        {"10 mraa_pwm_enable", false, Event::call, "", -1, false, 0, false},
        {"10 printf hello", false, Event::call, "", -1, false, 0, false},
        {"10 init 6", false, Event::call, "", -1, false, 0, false},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        // A new record for each line, so a field that the parser leaves alone cannot carry over
        // from the row before.
        Record record;
        std::string error;
        ASSERT_EQ(boardtrace::parseLine(c.line, record, error), c.parses);
        if (!c.parses) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(record.event, c.event);
        EXPECT_EQ(record.function, c.function);
        EXPECT_EQ(record.pin, c.pin);
        EXPECT_EQ(record.hasValue, c.hasValue);
        EXPECT_EQ(record.value, c.value);
        EXPECT_EQ(record.failed, c.failed);
    }
}

class TraceFileTest : public testing::Test {
  protected:
    // mkstemp creates the file and fills in the X's of the array, which is why path cannot be a
    // constant. Only the name is needed, so the descriptor is closed at once.
    void SetUp() override {
        char path[] = "/tmp/k47c1-trace-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = path;
    }
    void TearDown() override { unlink(path_.c_str()); }
    // Replaces the former content. The stream is a temporary that closes at the end of the
    // statement, so a read that follows finds everything written.
    void write(const std::string& content) { std::ofstream(path_) << content; }
    // The simulated board on virtual time, tracing into path_, with its channels open.
    BoardChannels openSimulatedBoard() {
        SimSettings settings;
        settings.followRealTime = false;
        settings.haltAfterUs = simHaltNever;
        settings.tracePath = path_;
        // Has to come before openBoardChannels, so that the set-up calls are in the trace as well.
        simConfigure(settings);
        return openBoardChannels();
    }
    std::string path_;
};

TEST_F(TraceFileTest, NamesTheFileAndLineOfWhatItCannotRead) {
    struct {
        const char* content;
        const char* expectedError;  // after the path
    } cases[] = {
        {"", ": the trace is empty"},
        {"0 mraa_pwm_init 6\n0 mraa_pwm_enable 6 zero\n", ":2: bad value 'zero'"},
        {"10 mraa_pwm_init 6\n9 mraa_pwm_enable 6 0\n", ":2: time goes backwards"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write(c.content);
        std::vector<Record> records;
        std::string error;
        EXPECT_FALSE(boardtrace::readFile(path_, records, error));
        EXPECT_EQ(error, path_ + c.expectedError);
    }
    std::vector<Record> records;
    std::string error;
    EXPECT_FALSE(boardtrace::readFile(path_ + ".missing", records, error));
    EXPECT_EQ(error, path_ + ".missing: cannot be read");
}

// The state follows what the simulator writes: a forward manoeuvre of one second.
TEST_F(TraceFileTest, FoldsARealTraceIntoTheBoardState) {
    BoardChannels board = openSimulatedBoard();
    mraa_gpio_write(board.busyIndicator, 1);
    mraa_aio_read(board.batterySense);
    // Moves the virtual clock from 0 to 1000000, so the wheels' starting widths are traced at 0
    // and their stop at 1000000.
    runManoeuvre(board, '0', 1000000);
    mraa_pwm_pulsewidth_us(board.headlight, 15000);

    std::vector<Record> records;
    std::string error;
    // The simulator still has its trace configured here, so the test also relies on the lines
    // having reached the file by now.
    ASSERT_TRUE(boardtrace::readFile(path_, records, error)) << error;
    boardtrace::BoardState state;
    boardtrace::BoardState duringManoeuvre;
    bool stopped = false;
    for (const Record& record : records) {
        // The copy is taken before the first record of the stop is applied, and stopped keeps the
        // later records of the same time, such as the headlight's, from replacing it.
        if (record.timeUs == 1000000 && !stopped) {
            duringManoeuvre = state;
            stopped = true;
        }
        boardtrace::apply(state, record);
    }
    EXPECT_EQ(duringManoeuvre.effectivePulseWidthUs(boardtrace::pwmIndexOfPin(6)), 2000);
    EXPECT_EQ(duringManoeuvre.effectivePulseWidthUs(boardtrace::pwmIndexOfPin(5)), 1000);
    EXPECT_EQ(state.effectivePulseWidthUs(boardtrace::pwmIndexOfPin(6)), 0);
    EXPECT_EQ(state.effectivePulseWidthUs(boardtrace::pwmIndexOfPin(10)), 15000);
    EXPECT_EQ(state.pwm[boardtrace::pwmIndexOfPin(3)].periodMs, 20);
    EXPECT_TRUE(state.pwm[boardtrace::pwmIndexOfPin(3)].enabled);
    EXPECT_EQ(state.busyLevel, 1);
    EXPECT_TRUE(state.batteryRead);
    EXPECT_EQ(state.batteryReading, 700);
    // The headlight is written straight after the manoeuvre, and that call takes no virtual time.
    EXPECT_EQ(records.back().timeUs, 1000000);
}

TEST(BoardStateTest, ReportsOnlyRealChanges) {
    // The result of apply tells whether the record changed the state, not whether it was
    // understood: the same width counts the first time and not the second, and pin 7 is not among
    // the outputs followed.
    boardtrace::BoardState state;
    Record width;
    std::string error;
    Record disable;
    ASSERT_TRUE(boardtrace::parseLine("0 mraa_pwm_enable 6 0", disable, error));
    EXPECT_FALSE(boardtrace::apply(state, disable));  // never enabled
    ASSERT_TRUE(boardtrace::parseLine("1 mraa_pwm_pulsewidth_us 6 2000", width, error));
    EXPECT_TRUE(boardtrace::apply(state, width));
    EXPECT_FALSE(boardtrace::apply(state, width));
    Record otherPin;
    ASSERT_TRUE(boardtrace::parseLine("3 mraa_pwm_pulsewidth_us 7 2000", otherPin, error));
    EXPECT_FALSE(boardtrace::apply(state, otherPin));
}

// A recorder's file once the one before it has been dropped begins in the middle of the
// run: the outputs were set up before its first line, and its widths reach the pins.
TEST_F(TraceFileTest, ATraceThatBeginsAfterTheSetUpShowsTheWidthsOnThePins) {
    BoardChannels board = openSimulatedBoard();
    // Puts a minute between the set-up at 0 and the run, so that the two can be told apart by time
    // alone.
    simAdvanceClock(60000000);
    mraa_gpio_write(board.busyIndicator, 1);
    runManoeuvre(board, '0', 1000000);
    mraa_pwm_pulsewidth_us(board.headlight, 15000);
    simConfigure(SimSettings{});  // closes the trace

    // The set-up, all at 0, is cut away.
    std::ifstream whole(path_);
    std::string rest;
    for (std::string line; std::getline(whole, line);) {
        // The blank is part of the comparison: it picks out time 0 and nothing else that might
        // begin with the digit 0.
        if (line.compare(0, 2, "0 ") != 0) rest += line + "\n";
    }
    // The 29 characters are the whole text compared with, so this shows that the cut left the
    // first call of the run as the first line.
    ASSERT_EQ(rest.compare(0, 29, "60000000 mraa_gpio_write 13 1"), 0) << rest;
    write(rest);
    std::vector<Record> records;
    std::string error;
    ASSERT_TRUE(boardtrace::readFile(path_, records, error)) << error;
    boardtrace::BoardState state;
    boardtrace::BoardState duringManoeuvre;
    for (const Record& record : records) {
        boardtrace::apply(state, record);
        // Copied after each record of that time, so the last copy holds both wheels' widths. The
        // stop comes at 60000000 + 1000000 = 61000000 and no longer reaches it.
        if (record.timeUs == 60000000) duringManoeuvre = state;
    }
    // No enable line is left in the trace, and still the width must count as effective and not as
    // 0.
    EXPECT_EQ(duringManoeuvre.effectivePulseWidthUs(boardtrace::leftWheelPwm), 2000);
    EXPECT_EQ(duringManoeuvre.effectivePulseWidthUs(boardtrace::rightWheelPwm), 1000);
    EXPECT_EQ(state.effectivePulseWidthUs(boardtrace::leftWheelPwm), 0);
    EXPECT_EQ(state.effectivePulseWidthUs(boardtrace::headlightPwm), 15000);
}

}  // namespace
