// Traces for the trace tool's tests: what the controller does on a fresh simulated board in
// virtual time, and small traces written by hand, as the records that the tool reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "board_channels.h"
#include "board_trace.h"
#include "command_decoding.h"
#include "sim_board.h"
#include "sim_fixture.h"

// Parses trace lines as the tool reads them; a line that does not parse fails the test.
inline std::vector<boardtrace::Record> parseTrace(const std::vector<std::string>& lines) {
    std::vector<boardtrace::Record> records;
    for (const std::string& line : lines) {
        boardtrace::Record record;
        std::string error;
        EXPECT_TRUE(boardtrace::parseLine(line, record, error)) << line << ": " << error;
        record.lineNumber = int(records.size()) + 1;
        records.push_back(record);
    }
    return records;
}

// Opens a fresh board as at start-up, runs work on it and returns the whole trace. With
// callUs above 0 every board call takes that long, so that the controller's calls fall
// between the PWM periods.
inline std::vector<boardtrace::Record> simulatedTrace(
    const std::function<void(const BoardChannels&)>& work, int64_t callUs = 0) {
    SimSettings settings = virtualBoard();
    settings.callUs = callUs;
    simConfigure(settings);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    BoardChannels channels = openBoardChannels();
    work(channels);
    fflush(stdout);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    for (const SimTraceLine& line : simTrace()) {
        lines.push_back(std::to_string(line.timeUs) + " " + line.call);
    }
    return parseTrace(lines);
}

// Carries out a command line as the intake does: decoded and run, then the busy indicator
// lowered. Its shell commands run in the current directory.
inline void runCommandLine(const BoardChannels& channels, const char* line) {
    executeCommandLine(channels, line);
    mraa_gpio_write(channels.busyIndicator, 0);
}
